#pragma once

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrix::testsupport {

// Exit codes of runInChild besides the body's own.
constexpr int kChildCouldNotDropPrivileges = 100;
constexpr int kChildDied = 101;
constexpr int kChildBlocked = 102;

// Runs body in a forked child process and returns its exit code. asNobody: the child first becomes
// the unprivileged user "nobody" (when the tests run as root), so file permissions apply to it.
// A child still running after timeoutSeconds is stopped: a body that blocks fails fast.
inline int runInChild(const std::function<int()>& body, bool asNobody = false, unsigned timeoutSeconds = 20)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(timeoutSeconds);
        if (asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(kChildCouldNotDropPrivileges);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        return kChildBlocked;
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildDied;
}

} // namespace ombrix::testsupport

// Linked into the test programs of a ThreadSanitizer build only. Qt starts child processes with
// clone(CLONE_VM | CLONE_VFORK): the child runs on the parent's memory, ThreadSanitizer's record
// of the calling thread included, and leaves it changed, so that the sanitizer no longer sees
// that thread's locks and reports races on data always used under one lock. Here such a clone
// becomes the sanitizer's own fork: the child gets its own copy, and the parent still gets the
// process descriptor it asked for.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    int* parentTid = va_arg(rest, int*);
    void* tls = va_arg(rest, void*);
    int* childTid = va_arg(rest, int*);
    va_end(rest);

    constexpr int vforkLike = CLONE_VM | CLONE_VFORK;
    if ((flags & vforkLike) != vforkLike || (flags & CLONE_THREAD)) {
        using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
        static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
        return next(fn, stack, flags, arg, parentTid, tls, childTid);
    }
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn(arg));
    if (pid > 0 && (flags & CLONE_PIDFD)) {
        const long pidfd = syscall(SYS_pidfd_open, pid, 0);
        if (pidfd < 0)
            return -1;
        *parentTid = static_cast<int>(pidfd);
    }
    return pid;
}

#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ombrix::testsupport {

// A folder on a disk that can be made full and freed again, for tests of what the program does
// when writes fail half way. Where the test may mount (as root), it is a tiny tmpfs in a private
// mount namespace of the test process (gone with it, whatever happens); elsewhere a file-size
// limit (RLIMIT_FSIZE) stands for the full disk and writes fail with EFBIG instead of ENOSPC.
class FullDisk {
public:
    explicit FullDisk(const QString& folder) : folder_(folder)
    {
        QDir().mkpath(folder_);
        tmpfs_ = privateMountNamespace() &&
                 ::mount("tmpfs", QFile::encodeName(folder_).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                         "size=64k,mode=0755") == 0;
    }
    ~FullDisk()
    {
        release();
        if (tmpfs_)
            ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool isTmpfs() const { return tmpfs_; }
    // The errno a write gets once the disk is full.
    int fullError() const { return tmpfs_ ? ENOSPC : EFBIG; }
    QString description() const
    {
        return tmpfs_ ? QStringLiteral("a 64 KiB tmpfs") : QStringLiteral("a file-size limit (no mount allowed here)");
    }

    // Leaves no room: the tmpfs is filled with a filler file; without one, files in this process
    // may grow by at most `slack` bytes past the size of `growing`.
    bool fill(const QString& growing, qint64 slack = 40)
    {
        if (!tmpfs_) {
            ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &saved_);
            rlimit limited = saved_;
            limited.rlim_cur = static_cast<rlim_t>(QFile(growing).size() + slack);
            limited_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
            return limited_;
        }
        QFile filler(folder_ + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return false;
        const QByteArray block(512, 'f');
        while (filler.write(block) == block.size()) {
        }
        return true;
    }
    // Makes room again.
    void release()
    {
        if (limited_) {
            ::setrlimit(RLIMIT_FSIZE, &saved_);
            limited_ = false;
        }
        if (tmpfs_)
            QFile::remove(folder_ + QStringLiteral("/filler"));
    }

private:
    static bool privateMountNamespace()
    {
        static const bool done = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        return done;
    }

    QString folder_;
    bool tmpfs_ = false;
    bool limited_ = false;
    rlimit saved_{};
};

} // namespace ombrix::testsupport

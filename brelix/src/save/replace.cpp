// Whole-file replacement through a complete temporary file renamed over the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "brelix/replace_file.hpp"

namespace brelix {

namespace {

// The path a save writes to: symbolic links followed, so the link stays and its target is
// replaced. A dangling link names the file to create.
std::string resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return path;
        target.resize(static_cast<std::size_t>(n));
        if (!target.empty() && target[0] != '/') {
            const auto slash = path.rfind('/');
            if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
        }
        path = std::move(target);
    }
    return path;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

int open_anonymous(const std::string& dir) {
#ifdef O_TMPFILE
    // The finished file is named through /proc; without it the named path is taken.
    if (::access("/proc/self/fd", F_OK) != 0) return -1;
    // Unnamed until it is complete, so a save killed half-way leaves nothing behind.
    return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// A fresh name next to the target for a temporary file.
std::string temporary_name(const std::string& path, std::random_device& rd) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", rd());
    return dir + "." + base + suffix;
}

bool fsync_retry(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Devices and pipes cannot be synced; that is no write failure.
        return errno == EINVAL || errno == EROFS;
    }
    return true;
}

}  // namespace

ReplaceOutcome replace_file(const std::string& given, const std::function<bool(int fd)>& write) {
    auto outcome = [](ReplaceOutcome::Status s, int err) { return ReplaceOutcome{s, err}; };
    if (given.empty() || given.find('\0') != std::string::npos)
        return outcome(ReplaceOutcome::CannotOpen, given.empty() ? ENOENT : EINVAL);

    const std::string path = resolve_links(given);
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Only a missing file is created; a link loop (or any other failing lookup) must not be
    // renamed over, which would replace the link by a regular file.
    if (!exists && errno != ENOENT) return outcome(ReplaceOutcome::CannotOpen, errno);
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, FIFO or socket is written in place, as opening it for writing would.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return outcome(ReplaceOutcome::CannotOpen, errno);
        bool ok = write(fd);
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        return ok ? ReplaceOutcome{} : outcome(ReplaceOutcome::WriteFailed, err);
    }
    if (exists) {
        // Renaming would replace even a file the caller may not write: probe it first.
        const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) return outcome(ReplaceOutcome::CannotOpen, errno);
        ::close(probe);
    }

    const std::string dir = directory_of(path);
    std::random_device rd;
    std::string tmp;
    int fd = open_anonymous(dir);
    const bool anonymous = fd >= 0;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = temporary_name(path, rd);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return outcome(ReplaceOutcome::CannotOpen, errno);
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    bool ok = write(fd) && fsync_retry(fd);
    int err = ok ? 0 : errno;
    if (ok && anonymous) {
        // Give the finished file a name, then move it over the target.
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        ok = false;
        for (int attempt = 0; attempt < 16 && !ok; ++attempt) {
            tmp = temporary_name(path, rd);
            if (::linkat(AT_FDCWD, proc, AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) ok = true;
            else if (errno != EEXIST) break;
        }
        if (!ok) {
            err = errno;
            tmp.clear();
        }
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (!tmp.empty()) ::unlink(tmp.c_str());
        return outcome(ReplaceOutcome::WriteFailed, err);
    }
    return {};
}

}  // namespace brelix

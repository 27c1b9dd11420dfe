// Replacing a file so that a reader (a server starting, a graceful restart) sees the old
// file or the new one, never half of one, and so that the new one survives a power loss.
//
// The bytes go to a new temporary file beside the target, which is synced, then renamed
// over the target; the folder is synced last, so that the new name is on disk too. The
// temporary file is created with mode 0666 and the process's umask applies, as for any
// file a command-line tool writes. On every failure the temporary file is removed and the
// target is left as it was. While the temporary file exists, the signals that end a tool
// (an interrupt, a hang-up, a termination, a file size limit) wait: one that arrives then
// takes effect once the temporary file is gone, so it never leaves one behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/orvane_writer.h"

namespace {

bool fail(std::string *error, const std::string &message, int error_number) {
    if (error != nullptr) *error = message + ": " + std::strerror(error_number);
    return false;
}

// Sends all of bytes, through as many calls as it takes; a call interrupted by a signal
// is repeated. False with errno set.
bool write_all(int fd, const std::vector<uint8_t> &bytes, OrvaneWriteCall write_call) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write_call(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {  // no progress and no error: the device takes no more
            errno = ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

int fsync_retrying(int fd) {
    int r;
    while ((r = fsync(fd)) != 0 && errno == EINTR) {
    }
    return r;
}

// A new file named path.tmp.XXXXXXXX that did not exist before (O_EXCL), or -1.
int create_temporary(const std::string &path, std::string *temporary) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint32_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random) {
            random = uint32_t(getpid()) * 2654435761u + uint32_t(attempt);
        }
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp.%08x", unsigned(random));
        *temporary = path + suffix;
        int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || (errno != EEXIST && errno != EINTR)) return fd;
    }
    errno = EEXIST;
    return -1;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the folder's entries durable. A file system that cannot sync a folder says EINVAL;
// there is nothing more to do on it.
bool sync_folder(const std::string &folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync_retrying(fd) == 0 || errno == EINVAL;
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// Holds back the ending signals for the calling thread as long as it lives.
struct EndingSignalsHeld {
    sigset_t previous;
    EndingSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ}) sigaddset(&held, s);
        pthread_sigmask(SIG_BLOCK, &held, &previous);
    }
    ~EndingSignalsHeld() {
        // A write past the file size limit has already failed with EFBIG and been reported:
        // its SIGXFSZ is taken here rather than ending the process without a word.
        if (!sigismember(&previous, SIGXFSZ)) {
            sigset_t limit;
            sigemptyset(&limit);
            sigaddset(&limit, SIGXFSZ);
            const timespec now{0, 0};
            while (sigtimedwait(&limit, nullptr, &now) == SIGXFSZ) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
};

}  // namespace

bool Orvane_write_file_atomically(const char *path, const std::vector<uint8_t> &bytes,
                                  std::string *error, OrvaneWriteCall write_call) {
    EndingSignalsHeld held;
    std::string temporary;
    int fd = create_temporary(path, &temporary);
    if (fd < 0) return fail(error, std::string("cannot create a file beside ") + path, errno);

    bool ok = write_all(fd, bytes, write_call) && fsync_retrying(fd) == 0;
    int saved = errno;
    // close reports a failed delayed write on some file systems; it is not retried (on
    // Linux the descriptor is gone even when close says EINTR).
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && std::rename(temporary.c_str(), path) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        return fail(error, std::string("cannot write ") + path, saved);
    }
    if (!sync_folder(folder_of(path))) {
        return fail(error, std::string("wrote ") + path + " but cannot sync its folder", errno);
    }
    return true;
}

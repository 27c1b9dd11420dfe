// Replacing a file so that a reader (a server starting, a graceful restart) sees the old
// file or the new one, never half of one, and so that the new one survives a power loss.
//
// The bytes go to a new temporary file beside the target, which is synced, then renamed
// over the target; the folder is synced last, so that the new name is on disk too. The
// temporary file is created with mode 0666 and the process's umask applies, as for any
// file a command-line tool writes. On every failure the temporary file is removed and the
// target is left as it was. While the temporary file exists, the signals that end a tool
// (an interrupt, a hang-up, a termination, a file size limit) are held: one that arrives
// stops the write at the next chunk, the temporary file is removed, the target stays as it
// was, and the signal then takes effect. So an interrupted build changes nothing and never
// leaves a temporary file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvane/orvane_writer.h"

namespace {

bool fail(std::string *error, const std::string &message, int error_number) {
    if (error != nullptr) *error = message + ": " + std::strerror(error_number);
    return false;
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

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Has an ending signal arrived while held?
bool ending_signal_pending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int s : ending_signals) {
        if (sigismember(&pending, s) == 1) return true;
    }
    return false;
}

// Holds back the ending signals (and the file size limit's) for the calling thread as
// long as it lives; the held ones take effect when it ends.
struct EndingSignalsHeld {
    sigset_t previous;
    EndingSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int s : ending_signals) sigaddset(&held, s);
        sigaddset(&held, SIGXFSZ);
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

struct BytesFill {
    const std::vector<uint8_t> *bytes;
    OrvaneWriteCall write_call;
};

bool fill_bytes(void *context, int fd) {
    const auto *fill = static_cast<const BytesFill *>(context);
    return Orvane_write_all(fd, fill->bytes->data(), fill->bytes->size(), fill->write_call);
}

}  // namespace

bool Orvane_write_all(int fd, const uint8_t *bytes, size_t size, OrvaneWriteCall write_call) {
    size_t done = 0;
    while (done < size) {
        // Asked to end while the signal is held (see EndingSignalsHeld): stop here.
        if (ending_signal_pending()) {
            errno = EINTR;
            return false;
        }
        ssize_t n = write_call(fd, bytes + done, size - done);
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

bool Orvane_write_file_atomically(const char *path, const std::vector<uint8_t> &bytes,
                                  std::string *error, OrvaneWriteCall write_call) {
    BytesFill fill{&bytes, write_call};
    return Orvane_write_file_atomically_with(path, fill_bytes, &fill, error);
}

bool Orvane_write_file_atomically_with(const char *path, bool (*fill)(void *context, int fd),
                                       void *context, std::string *error) {
    EndingSignalsHeld held;
    std::string temporary;
    int fd = create_temporary(path, &temporary);
    if (fd < 0) return fail(error, std::string("cannot create a file beside ") + path, errno);

    bool ok = fill(context, fd) && fsync_retrying(fd) == 0;
    int saved = errno;
    // close reports a failed delayed write on some file systems; it is not retried (on
    // Linux the descriptor is gone even when close says EINTR).
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // An ending signal held during the last chunk: the target is not replaced either.
    if (ok && ending_signal_pending()) {
        ok = false;
        saved = EINTR;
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

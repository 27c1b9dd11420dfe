// The segment folder: /dev/shm/orvane.KEY.PID.RANDOM, where KEY stands for the server's
// configuration (its ServerRoot and PidFile, which no two running servers share) and PID is
// the parent's process id.
//
// /dev/shm is writable by everyone, so nothing there may be trusted by its name alone: code
// running as the children's user (a CGI script without suexec, a page of an in-process
// interpreter) could create a name first. The folder gets a name nobody can guess; mkdir
// refuses a name that exists, so a planted one is skipped. It belongs to the parent's user
// with mode 0711: the children open the segments whose names they are told, and may neither
// list, create, link nor remove anything in it. Segments in it are read-only for everyone
// (engine/shared_image.cpp).
//
// The name is chosen before the children are forked. When /dev/shm has no room for the folder
// then, the parent's checks make it later under that name, which the children know.
//
// A server killed with SIGKILL cannot remove its folder. The next server started with the
// same configuration file removes the folders of that configuration whose parent is gone:
// only folders of its own user that nobody else may write, and in them only what is there.
#include "module/segment_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off
#include "http_config.h"
#include "http_main.h"
#include "mpm_common.h"
#include "apr_pools.h"
#include "apr_strings.h"
#include "apr_time.h"
// clang-format on

namespace {

constexpr const char *PARENT = "/dev/shm";

// The configuration's key: FNV-1a of ServerRoot and PidFile.
uint64_t configuration_key(apr_pool_t *temporary) {
    const char *text = apr_pstrcat(temporary, ap_server_root != nullptr ? ap_server_root : "", "\n",
                                   ap_pid_fname != nullptr ? ap_pid_fname : "", nullptr);
    uint64_t hash = 14695981039346656037ull;
    for (const char *c = text; *c != '\0'; ++c) {
        hash = (hash ^ uint8_t(*c)) * 1099511628211ull;
    }
    return hash;
}

// Removes what the folder at name (in parent) holds, then the folder.
void remove_folder_at(int parent, const char *name) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (DIR *dir = fdopendir(fd)) {
        while (struct dirent *entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                unlinkat(dirfd(dir), entry->d_name, 0);
            }
        }
        closedir(dir);
    } else {
        close(fd);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

bool process_gone(pid_t pid) {
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

void remove_leftovers(const char *prefix) {
    DIR *dir = opendir(PARENT);
    if (dir == nullptr) return;
    size_t prefix_length = std::strlen(prefix);
    while (struct dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix, prefix_length) != 0) continue;
        char *end = nullptr;
        long pid = std::strtol(entry->d_name + prefix_length, &end, 10);
        if (end == entry->d_name + prefix_length || *end != '.' || pid == long(getpid()) ||
            !process_gone(pid_t(pid))) {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
            continue;
        }
        remove_folder_at(dirfd(dir), entry->d_name);
    }
    closedir(dir);
}

apr_status_t remove_folder(void *data) {
    auto *folder = static_cast<OrvaneSegmentFolder *>(data);
    // Children inherit the pool; only the parent that made the folder removes it.
    if (getpid() != folder->maker || !folder->made) return APR_SUCCESS;
    int parent = open(PARENT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return APR_SUCCESS;
    remove_folder_at(parent, std::strrchr(folder->path, '/') + 1);
    close(parent);
    folder->made = false;
    return APR_SUCCESS;
}

// A name nobody can guess: the prefix, the parent's id, then 128 random bits; false with
// *error set.
bool choose_name(OrvaneSegmentFolder *folder, int *error) {
    uint64_t random[2];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
        *error = errno != 0 ? errno : EIO;
        return false;
    }
    std::snprintf(folder->path, sizeof folder->path, "%s/%s%ld.%016" PRIx64 "%016" PRIx64, PARENT,
                  folder->prefix, long(getpid()), random[0], random[1]);
    return true;
}

}  // namespace

OrvaneSegmentFolder *Orvane_name_segment_folder(apr_pool_t *pconf, apr_pool_t *temporary) {
    const char *prefix =
        apr_psprintf(temporary, "orvane.%016" PRIx64 ".", configuration_key(temporary));
    remove_leftovers(prefix);
    auto *folder =
        static_cast<OrvaneSegmentFolder *>(apr_pcalloc(pconf, sizeof(OrvaneSegmentFolder)));
    folder->maker = getpid();
    std::snprintf(folder->prefix, sizeof folder->prefix, "%s", prefix);
    int error = 0;
    // Without random bits, no name: making the folder fails as for a missing /dev/shm.
    if (!choose_name(folder, &error)) folder->path[0] = '\0';
    // On the configuration's pool, not the process's: the module's code is unloaded with
    // the configuration, before the process pool is cleaned up.
    apr_pool_cleanup_register(pconf, folder, remove_folder, apr_pool_cleanup_null);
    return folder;
}

bool Orvane_make_segment_folder(OrvaneSegmentFolder *folder, bool may_rename, int *error) {
    if (folder->made) return true;
    for (int attempt = 0; mkdir(folder->path, 0700) != 0; ++attempt) {
        // A name that exists was planted (or is very bad luck): another one, while no child
        // knows it yet. Later, a name read from a child's memory and planted is never used;
        // it is tried again, as the planter may remove it.
        *error = errno;
        if (*error != EEXIST || !may_rename || attempt == 16 || !choose_name(folder, error)) {
            return false;
        }
    }
    // The mode asked for passed through the umask; the one wanted is set outright.
    struct stat st;
    if (chmod(folder->path, 0711) != 0 || lstat(folder->path, &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
        *error = errno != 0 ? errno : EPERM;
        rmdir(folder->path);
        return false;
    }
    folder->made = true;
    return true;
}

void Orvane_segment_name(const OrvaneSegmentFolder *folder, int index, uint64_t number,
                         char *buffer, size_t size) {
    std::snprintf(buffer, size, "%s/%d.%" PRIu64, folder->path, index, number);
}

void Orvane_describe_identity(const OrvaneFileIdentity *id, char *buffer, size_t size) {
    char date[APR_RFC822_DATE_LEN];
    apr_rfc822_date(date, apr_time_t(id->modified_seconds) * APR_USEC_PER_SEC);
    std::snprintf(buffer, size, "%" PRIu64 " bytes, modified %s", id->size, date);
}

bool Orvane_machine_state(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case ENOMEM:
        case EMFILE:
        case ENFILE:
        case EAGAIN:
        case ENOBUFS:
            return true;
        default:
            return false;
    }
}

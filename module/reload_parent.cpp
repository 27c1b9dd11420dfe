// OrvaneAutoReload in the server's parent: a new version of a database file is picked up
// without a restart and handed to every server process (module/reload_child.cpp), one copy in
// memory for all of them.
//
// Once the configuration is read, the parent shares a word per file with the children it is
// about to fork, names its folder for the segments (module/segment_folder.cpp), and writes
// the database the configuration loaded to the first segment, letting go of its own copy, so
// from then on there is one copy per version, in the segment. It does so before any other
// module's post-configuration pass, so a daemon another module forks there (mod_cgid's) never
// holds a copy of its own.
//
// Then, in a thread of its own (module/reload_timer.cpp says why not the monitor hook nor a
// parent instance of mod_watchdog), once per interval it looks at each file's identity
// (device, inode, size, modification time). A version seen for the first time is only noted;
// one still the same at the next check has stopped changing, and is copied into a new
// segment, checked like opening checks a file (its size and header before anything is
// copied), verified whole, and published: its number goes into the word every process reads.
// The segment of the version before loses its name; the processes that still map it keep it
// until their requests on it end. Requests never wait for any of this.
//
// A version refused for a fault of its own is reported once and not tried again. The
// machine's state is not the file's fault: with no room in /dev/shm (space, inodes), memory or
// descriptors, the server answers from what it has, says why once, and tries again at each
// check. At start-up that means a private copy in each process, as without OrvaneAutoReload,
// until a new version can be published.
//
// A restart reads the configuration anew, and with it each file. When a file in place cannot
// be used then, the version the parent published last for that path serves on across the
// restart (module/reload_restart.cpp).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// clang-format off
#include "http_core.h"
#include "http_log.h"
#include "http_main.h"
#include "ap_mpm.h"
#include "apr_hash.h"
#include "apr_optional.h"
#include "apr_pools.h"
#include "apr_strings.h"
#include "mod_watchdog.h"
// clang-format on

#include "module/auto_reload.h"
#include "module/database_loading.h"
#include "module/reload_state.h"
#include "module/reload_timer.h"
#include "module/segment_folder.h"
#include "module/settings.h"

namespace {

// Seconds at most: a year.
constexpr int64_t LONGEST_INTERVAL = 365LL * 24 * 3600;
// How often a child looks for a version to take up or one to let go, at most.
constexpr int64_t CHILD_PERIOD = 1000000;

// The files of the configuration being served, in the order of their indexes.
OrvaneReload *watched = nullptr;

// ---- The checks ------------------------------------------------------------------------

void report_version(OrvaneReload *reload, const OrvaneFileIdentity &id,
                    const OrvaneSharedReport &report, const char *then) {
    char reason[512], version[128];
    Orvane_describe_shared_report(&report, reason, sizeof reason);
    Orvane_describe_identity(&id, version, sizeof version);
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, reload->server,
                 "OrvaneAutoReload: the new version of %s (%s) %s; the database loaded "
                 "before stays in use%s",
                 reload->path, version, reason, then);
}

// A version that cannot be used: said once, never tried again.
void report_refused(OrvaneReload *reload, const OrvaneFileIdentity &id,
                    const OrvaneSharedReport &report) {
    reload->refused_known = true;
    reload->refused = id;
    report_version(reload, id, report, "");
}

// A version the machine had no room for: said once, tried again at each check.
void report_no_room(OrvaneReload *reload, const OrvaneFileIdentity &id,
                    const OrvaneSharedReport &report) {
    if (reload->waiting_known && Orvane_same_identity(&reload->waiting, &id)) return;
    reload->waiting_known = true;
    reload->waiting = id;
    report_version(reload, id, report, ", and the new version is tried again at each check");
}

void report_unreadable(OrvaneReload *reload, int error) {
    reload->candidate_known = false;
    if (error == reload->unreadable) return;
    reload->unreadable = error;
    ap_log_error(APLOG_MARK, APLOG_ERR, error, reload->server,
                 "OrvaneAutoReload: %s cannot be read; the database loaded before stays in use",
                 reload->path);
}

// The parent's own record says which segment goes: the shared word may have been written
// by a child's user.
void publish(OrvaneReload *reload, uint64_t number, const OrvaneFileIdentity &id) {
    uint64_t before = reload->last_number;
    reload->last_number = number;
    reload->in_use = id;
    reload->published->number.store(number, std::memory_order_release);
    if (before != 0) {
        // New processes take the new version; those that map the old one keep it.
        char name[256];
        Orvane_reload_segment(reload, before, name, sizeof name);
        unlink(name);
    }
}

bool no_room(const OrvaneSharedReport &report) {
    return (report.status == OrvaneSharedNoSegment || report.status == OrvaneSharedCannotOpen) &&
           Orvane_machine_state(report.error_number);
}

void check(OrvaneReload *reload) {
    OrvaneFileIdentity seen;
    if (!Orvane_identity_of_path(reload->path, &seen)) {
        report_unreadable(reload, errno);
        return;
    }
    reload->unreadable = 0;
    if (Orvane_same_identity(&seen, &reload->in_use)) {
        reload->candidate_known = false;
        return;
    }
    if (reload->refused_known && Orvane_same_identity(&seen, &reload->refused)) return;

    // Only a version that has stayed the same for an interval is copied: a file still being
    // written would give a copy of two versions.
    if (!reload->candidate_known || !Orvane_same_identity(&seen, &reload->candidate)) {
        reload->candidate_known = true;
        reload->candidate = seen;
        return;
    }
    // A folder /dev/shm had no room for at start-up (said then) is made once it has.
    int error = 0;
    if (!Orvane_make_segment_folder(reload->folder, false, &error)) return;
    uint64_t number = reload->last_number + 1;
    char name[256];
    Orvane_reload_segment(reload, number, name, sizeof name);
    OrvaneSharedReport report;
    if (!Orvane_make_segment(reload->path, &seen, name, &report)) {
        // The candidate stays for the machine's state: tried again at the next check. A
        // version that changed while it was read is tried again once it stays the same.
        if (no_room(report)) {
            report_no_room(reload, seen, report);
            return;
        }
        reload->candidate_known = false;
        if (report.status != OrvaneSharedChanged) report_refused(reload, seen, report);
        return;
    }
    reload->candidate_known = false;
    reload->waiting_known = false;
    publish(reload, number, seen);
    char version[128];
    Orvane_describe_identity(&seen, version, sizeof version);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, reload->server,
                 "OrvaneAutoReload: published the new version of %s (%s), copied and verified "
                 "in %.1f ms",
                 reload->path, version, double(report.load_nanoseconds) / 1e6);
}

// ---- Setting up a configuration --------------------------------------------------------

// What the parent made for one configuration, undone with it (its folder goes with it too).
struct Generation {
    pid_t parent;
    apr_pool_t *process_pool;
    OrvaneReload *first;
    void *shared;
    size_t shared_length;
};

apr_status_t end_generation(void *data) {
    auto *generation = static_cast<Generation *>(data);
    if (watched == generation->first) watched = nullptr;
    // The children keep their own view of the shared word while they finish.
    if (getpid() != generation->parent) return APR_SUCCESS;
    Orvane_keep_versions(generation->process_pool, generation->first);
    munmap(generation->shared, generation->shared_length);
    return APR_SUCCESS;
}

OrvaneReload *new_reload(apr_pool_t *pool, server_rec *server, const char *path,
                         OrvaneDatabase *database) {
    // Pools align to 8 bytes; the counters want lines of their own.
    auto address = reinterpret_cast<uintptr_t>(apr_pcalloc(pool, sizeof(OrvaneReload) + 64));
    auto *reload = new (reinterpret_cast<void *>((address + 63) & ~uintptr_t(63))) OrvaneReload();
    reload->server = server;
    reload->path = path;
    reload->owner = geteuid();
    reload->slots[0].database = database;
    Orvane_identity_of_image(database, &reload->in_use);
    Orvane_note_kept_version(reload, server->process->pool);
    return reload;
}

// One record per file, for every server that names it.
OrvaneReload *gather_files(apr_pool_t *pconf, server_rec *main_server, int *count) {
    apr_hash_t *by_path = apr_hash_make(pconf);
    OrvaneReload *first = nullptr, **link = &first;
    *count = 0;
    for (server_rec *server = main_server; server != nullptr; server = server->next) {
        OrvaneServerSettings *settings = Orvane_settings_of(server);
        if (!settings->enabled || settings->database == nullptr || settings->reload != nullptr) {
            continue;
        }
        const char *path = Orvane_database_path(pconf, server, settings->db_file);
        auto *reload =
            static_cast<OrvaneReload *>(apr_hash_get(by_path, path, APR_HASH_KEY_STRING));
        if (reload == nullptr) {
            reload = new_reload(pconf, server, path, settings->database);
            reload->index = (*count)++;
            apr_hash_set(by_path, path, APR_HASH_KEY_STRING, reload);
            *link = reload;
            link = &reload->next;
        }
        settings->reload = reload;
    }
    return first;
}

// Requests read the configuration's own databases, as without OrvaneAutoReload.
void abandon(server_rec *main_server) {
    for (server_rec *server = main_server; server != nullptr; server = server->next) {
        Orvane_settings_of(server)->reload = nullptr;
    }
}

// The configuration's own database becomes the first segment, and the parent lets go of its
// copy. A file that cannot be written keeps the configuration's copy until the first reload.
void publish_startup_image(OrvaneReload *reload, server_rec *main_server) {
    char name[256];
    Orvane_reload_segment(reload, 1, name, sizeof name);
    if (!Orvane_write_segment(reload->slots[0].database, name)) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, errno, reload->server,
                     "OrvaneAutoReload: cannot copy %s into %s; until its first new version "
                     "each server process keeps its own view of the copy loaded at start-up",
                     reload->path, name);
        return;
    }
    reload->last_number = 1;
    reload->published->number.store(1, std::memory_order_release);
    for (server_rec *server = main_server; server != nullptr; server = server->next) {
        OrvaneServerSettings *settings = Orvane_settings_of(server);
        if (settings->reload == reload) Orvane_drop_image(settings->database);
    }
}

// A failure to set reloading up: for the machine's state the server answers without it (or,
// once the first segments are out, without new versions) and says so; anything else stops
// the configuration.
int set_up_failed(server_rec *main_server, int error, const char *what, const char *then) {
    if (!Orvane_machine_state(error)) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, error, main_server, "OrvaneAutoReload: %s", what);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    ap_log_error(APLOG_MARK, APLOG_WARNING, error, main_server, "OrvaneAutoReload: %s; %s", what,
                 then);
    return OK;
}

int set_up(apr_pool_t *pconf, apr_pool_t *ptemp, server_rec *main_server) {
    watched = nullptr;
    int64_t seconds = Orvane_settings_of(main_server)->auto_reload_seconds;
    // The first reading of the configuration only checks it: no child is started from it.
    if (seconds <= 0 || ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) {
        return OK;
    }
    auto get_instance = APR_RETRIEVE_OPTIONAL_FN(ap_watchdog_get_instance);
    auto register_callback = APR_RETRIEVE_OPTIONAL_FN(ap_watchdog_register_callback);
    if (get_instance == nullptr || register_callback == nullptr) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, 0, main_server,
                     "OrvaneAutoReload needs mod_watchdog, which this server lacks");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    int count = 0;
    OrvaneReload *first = gather_files(pconf, main_server, &count);
    if (first == nullptr) return OK;

    auto *generation = static_cast<Generation *>(apr_pcalloc(pconf, sizeof(Generation)));
    generation->parent = getpid();
    generation->process_pool = main_server->process->pool;
    generation->first = first;
    generation->shared_length = sizeof(OrvanePublished) * size_t(count);
    generation->shared = mmap(nullptr, generation->shared_length, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (generation->shared == MAP_FAILED) {
        abandon(main_server);
        return set_up_failed(main_server, errno, "cannot map memory shared with the children",
                             "the server answers as without it until its next restart");
    }
    // Each configuration has a folder of its own, removed with it: the processes of the one
    // before keep what they mapped.
    OrvaneSegmentFolder *folder = Orvane_name_segment_folder(pconf, ptemp);
    int error = 0;
    bool made = Orvane_make_segment_folder(folder, true, &error);
    if (!made) {
        int status =
            set_up_failed(main_server, error, "cannot make a folder for its copies in /dev/shm",
                          "each server process answers from the copy loaded at "
                          "start-up, and new versions are taken once the folder can "
                          "be made");
        if (status != OK) {
            munmap(generation->shared, generation->shared_length);
            return status;
        }
    }
    auto *published = new (generation->shared) OrvanePublished[count]();
    for (OrvaneReload *reload = first; reload != nullptr; reload = reload->next) {
        reload->published = &published[reload->index];
        reload->folder = folder;
        reload->interval = seconds * 1000000;
        if (made) publish_startup_image(reload, main_server);
    }
    // Registered after the folder's cleanup, so run before it: the segments in use are
    // still there to keep.
    apr_pool_cleanup_register(pconf, generation, end_generation, apr_pool_cleanup_null);

    // Started after the cleanup above is registered, so stopped before it runs.
    if (!Orvane_start_reload_timer(pconf, first, seconds * 1000000, &error) &&
        set_up_failed(main_server, error, "cannot start the thread that checks the files",
                      "new versions are taken only at a restart") != OK) {
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    ap_watchdog_t *children = nullptr;
    if (get_instance(&children, "orvane-children", 0, 0, pconf) != APR_SUCCESS ||
        register_callback(children,
                          apr_interval_time_t(seconds * 1000000 < CHILD_PERIOD ? seconds * 1000000
                                                                               : CHILD_PERIOD),
                          first, Orvane_child_reload_tick) != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, 0, main_server,
                     "OrvaneAutoReload: mod_watchdog refused its timers");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    watched = first;
    return OK;
}

int prepare(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *ptemp, server_rec *main_server) {
    int status = set_up(pconf, ptemp, main_server);
    // What the old configuration kept has been taken up or is of no use: its segments go
    // before any process is forked from this configuration.
    Orvane_forget_kept_versions(main_server->process->pool);
    return status;
}

// A child takes up the published versions before it serves its first request.
void child_start(apr_pool_t *, server_rec *) {
    Orvane_start_child_reloads(watched);
}

}  // namespace

const char *Orvane_set_auto_reload(cmd_parms *cmd, void *, const char *seconds) {
    if (const char *error = ap_check_cmd_context(cmd, GLOBAL_ONLY)) return error;
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(seconds, &end, 10);
    if (errno != 0 || end == seconds || *end != '\0' || value < 0 || value > LONGEST_INTERVAL) {
        return "OrvaneAutoReload takes a number of seconds from 0 (off) to 31536000";
    }
    Orvane_settings_of(cmd->server)->auto_reload_seconds = int32_t(value);
    return nullptr;
}

void Orvane_register_auto_reload(apr_pool_t *) {
    // First, before the post-configuration passes of other modules, some of which fork
    // daemons there (mod_cgid) that would otherwise keep the start-up copy for their whole
    // life; and before mod_watchdog's, which starts the timers asked for. Hosts that name
    // none of the module's directives still share the main server's record here, and so
    // are passed by as its own (see gather_files).
    static const char *const successors[] = {"mod_watchdog.c", nullptr};
    ap_hook_post_config(prepare, nullptr, successors, APR_HOOK_REALLY_FIRST);
    ap_hook_child_init(child_start, nullptr, nullptr, APR_HOOK_MIDDLE);
}

void Orvane_check_files(OrvaneReload *first) {
    for (OrvaneReload *reload = first; reload != nullptr; reload = reload->next) check(reload);
}

// OrvaneAutoReload: a new version of a database file, picked up by the server's parent and
// taken up by every server process without a restart, one copy in memory for all of them.
//
// The parent does the work, in a thread of its own (module/reload_timer.cpp says why not
// the monitor hook nor a parent instance of mod_watchdog) that runs the checks of
// module/reload_checks.cpp once per interval: it looks at each file, copies a new version
// into a segment, verifies it and publishes it by storing its number in a word of memory it
// shared with its children before forking them. In each child a mod_watchdog child
// instance (mod_watchdog is built into Debian's apache2) runs a thread that takes up new
// versions and lets go of old ones, so an idle child does not wait for a request to do so.
//
// Segments live in the parent's own folder (module/segment_folder.cpp), read-only, so code
// running as the children's user can neither plant nor change one; the word that tells which
// to use is reachable only by the parent and its children. The database a configuration
// loads at start-up is written to the first segment the same way, and the parent lets go of
// its own copy, so from then on there is one copy per version, in the segment.
//
// Each process keeps, per file, the database it uses now in one of a few slots. A request
// looks at the published word with one atomic load; when the parent published a version
// this process does not use yet, the request (or the child's watchdog thread, whichever
// comes first) maps the segment, which holds the search trees too, and swaps it in. A
// request then finds and holds the current slot with one atomic fetch_add on one word, which
// packs the slot number with the count of holds taken on it, and lets go in its pool's
// cleanup by counting up the slot's holds dropped. The swap exchanges the word for the new
// slot's (count 0) and so learns, in the old word, how many holds the old slot got; once as
// many have been dropped, nobody uses it, and the child's watchdog thread unmaps it within a
// second. A request never stats, copies or verifies a file.
#include "module/auto_reload.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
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

#include "module/database_loading.h"
#include "module/reload_state.h"
#include "module/reload_timer.h"
#include "module/segment_folder.h"
#include "module/settings.h"

namespace {

constexpr int SLOT_SHIFT = 56;
constexpr uint64_t HOLD_MASK = (uint64_t(1) << SLOT_SHIFT) - 1;

// Seconds at most: a year.
constexpr int64_t LONGEST_INTERVAL = 365LL * 24 * 3600;
// How often a child looks for a version to take up or one to let go, at most.
constexpr int64_t CHILD_PERIOD = 1000000;

// The files of the configuration being served, in the order of their indexes.
OrvaneReload *watched = nullptr;

apr_status_t drop_hold(void *slot) {
    static_cast<OrvaneReloadSlot *>(slot)->holds_dropped.fetch_add(1, std::memory_order_release);
    return APR_SUCCESS;
}

// Closes the databases of retired slots that no request holds any more. Under adopting.
void close_released(OrvaneReload *reload) {
    for (OrvaneReloadSlot &slot : reload->slots) {
        if (!slot.retired ||
            slot.holds_dropped.load(std::memory_order_acquire) != slot.holds_taken) {
            continue;
        }
        if (slot.owned) Orvane_close_database(slot.database);
        slot.database = nullptr;
        slot.retired = false;
        slot.holds_taken = 0;
        slot.holds_dropped.store(0, std::memory_order_relaxed);
    }
}

// A free slot, after closing released ones when may_close; -1 when there is none.
int free_slot(OrvaneReload *reload, bool may_close) {
    for (int pass = 0; pass < 1 + may_close; ++pass) {
        for (int i = 0; i < ORVANE_RELOAD_SLOTS; ++i) {
            if (reload->slots[i].database == nullptr) return i;
        }
        close_released(reload);
    }
    return -1;
}

void report_waiting(OrvaneReload *reload, uint64_t number) {
    if (reload->published->wait_reported.exchange(number, std::memory_order_relaxed) == number) {
        return;  // another process (or this one) has said so
    }
    int held = 0;
    for (const OrvaneReloadSlot &slot : reload->slots) held += slot.retired;
    char name[4096];
    Orvane_segment_name(reload, number, name, sizeof name);
    OrvaneDatabase *database = Orvane_map_segment(name, reload->owner);
    OrvaneFileIdentity id{};
    char version[160] = "";
    if (database != nullptr && Orvane_identity_of_image(database, &id)) {
        char described[128];
        Orvane_describe_identity(&id, described, sizeof described);
        apr_snprintf(version, sizeof version, " (%s)", described);
    }
    Orvane_close_database(database);
    ap_log_error(APLOG_MARK, APLOG_WARNING, 0, reload->server,
                 "OrvaneAutoReload: the new version of %s%s kept waiting: %d earlier versions "
                 "are still held by running requests",
                 reload->path, version, held);
}

// Takes up the version the parent published last, when this process uses another. Under
// adopting. A request (in_request) only maps: closing is left to the child's watchdog
// thread, since the process that unmaps a version last also frees its pages, which for a
// large file takes tens of milliseconds.
void adopt(OrvaneReload *reload, bool in_request) {
    uint64_t number = reload->published->number.load(std::memory_order_acquire);
    if (number == 0 || number == reload->adopted.load(std::memory_order_relaxed)) return;
    int free = free_slot(reload, !in_request);
    if (free < 0) {
        // The watchdog thread closes what it can first, and reports what it cannot.
        if (!in_request) report_waiting(reload, number);
        return;
    }
    char name[4096];
    Orvane_segment_name(reload, number, name, sizeof name);
    OrvaneDatabase *database = Orvane_map_segment(name, reload->owner);
    if (database == nullptr) {
        // Gone: the parent has published a newer one since, taken up next time.
        if (errno != ENOENT) {
            ap_log_error(APLOG_MARK, APLOG_ERR, errno, reload->server,
                         "OrvaneAutoReload: cannot map %s, the new version of %s; this "
                         "process answers from the version it used before",
                         name, reload->path);
        }
        return;
    }
    OrvaneReloadSlot &slot = reload->slots[free];
    slot.database = database;
    slot.owned = true;
    slot.number = number;
    uint64_t old = reload->current.exchange(uint64_t(free) << SLOT_SHIFT, std::memory_order_acq_rel);
    OrvaneReloadSlot &left = reload->slots[old >> SLOT_SHIFT];
    left.holds_taken = old & HOLD_MASK;
    left.retired = true;
    reload->adopted.store(number, std::memory_order_relaxed);
    if (!in_request) close_released(reload);
}

// Whoever finds a version to take up first does it; the others read on from the one in use.
void adopt_if_published(OrvaneReload *reload, bool in_request) {
    if (reload->published->number.load(std::memory_order_acquire) ==
            reload->adopted.load(std::memory_order_relaxed) ||
        reload->adopting.test_and_set(std::memory_order_acquire)) {
        return;
    }
    adopt(reload, in_request);
    reload->adopting.clear(std::memory_order_release);
}

OrvaneReloadSlot *hold(OrvaneReload *reload, request_rec *request) {
    adopt_if_published(reload, true);
    uint64_t word = reload->current.fetch_add(1, std::memory_order_acquire);
    OrvaneReloadSlot *slot = &reload->slots[word >> SLOT_SHIFT];
    apr_pool_cleanup_register(request->pool, slot, drop_hold, apr_pool_cleanup_null);
    return slot;
}

// mod_watchdog's thread in each child: idle children take up new versions and let go of
// old ones without waiting for a request.
apr_status_t child_tick(int state, void *data, apr_pool_t *) {
    if (state != AP_WATCHDOG_STATE_RUNNING) return APR_SUCCESS;
    for (auto *reload = static_cast<OrvaneReload *>(data); reload != nullptr;
         reload = reload->next) {
        if (reload->adopting.test_and_set(std::memory_order_acquire)) continue;
        adopt(reload, false);
        close_released(reload);
        reload->adopting.clear(std::memory_order_release);
    }
    return APR_SUCCESS;
}

// A child takes up the published versions before it serves its first request.
void child_start(apr_pool_t *, server_rec *) {
    for (OrvaneReload *reload = watched; reload != nullptr; reload = reload->next) {
        adopt_if_published(reload, false);
    }
}

// What the parent made for one configuration, undone with it (its folder goes with it too).
struct Generation {
    pid_t parent;
    OrvaneReload *first;
    void *shared;
    size_t shared_length;
};

apr_status_t end_generation(void *data) {
    auto *generation = static_cast<Generation *>(data);
    if (watched == generation->first) watched = nullptr;
    // The children keep their own view of the shared word while they finish.
    if (getpid() == generation->parent) munmap(generation->shared, generation->shared_length);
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
    return reload;
}

// One record per file, for every server that names it.
OrvaneReload *gather_files(apr_pool_t *pconf, server_rec *main_server, int *count) {
    apr_hash_t *by_path = apr_hash_make(pconf);
    OrvaneReload *first = nullptr, **link = &first;
    *count = 0;
    for (server_rec *server = main_server; server != nullptr; server = server->next) {
        OrvaneServerSettings *settings = settings_of(server);
        if (!settings->enabled || settings->database == nullptr || settings->reload != nullptr) {
            continue;
        }
        const char *path = Orvane_database_path(pconf, server, settings->db_file);
        auto *reload = static_cast<OrvaneReload *>(apr_hash_get(by_path, path, APR_HASH_KEY_STRING));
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

// The configuration's own database becomes the first segment, and the parent lets go of its
// copy. A file that cannot be written keeps the configuration's copy until the first reload.
void publish_startup_image(OrvaneReload *reload, server_rec *main_server) {
    char name[4096];
    Orvane_segment_name(reload, 1, name, sizeof name);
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
        OrvaneServerSettings *settings = settings_of(server);
        if (settings->reload == reload) Orvane_drop_image(settings->database);
    }
}

int prepare(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *ptemp, server_rec *main_server) {
    watched = nullptr;
    int64_t seconds = settings_of(main_server)->auto_reload_seconds;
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
    int error = 0;
    // Each configuration has a folder of its own, removed with it: the processes of the one
    // before keep what they mapped.
    const char *folder = Orvane_make_segment_folder(pconf, ptemp, &error);
    if (folder == nullptr) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, error, main_server,
                     "OrvaneAutoReload: cannot make a folder for its copies in /dev/shm");
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    auto *generation = static_cast<Generation *>(apr_pcalloc(pconf, sizeof(Generation)));
    generation->parent = getpid();
    generation->first = first;
    generation->shared_length = sizeof(OrvanePublished) * size_t(count);
    generation->shared = mmap(nullptr, generation->shared_length, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (generation->shared == MAP_FAILED) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, errno, main_server,
                     "OrvaneAutoReload: cannot map memory shared with the children");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    auto *published = new (generation->shared) OrvanePublished[count]();
    for (OrvaneReload *reload = first; reload != nullptr; reload = reload->next) {
        reload->published = &published[reload->index];
        reload->folder = folder;
        reload->interval = seconds * 1000000;
        publish_startup_image(reload, main_server);
    }
    apr_pool_cleanup_register(pconf, generation, end_generation, apr_pool_cleanup_null);

    // Started after the cleanup above is registered, so stopped before it runs.
    if (!Orvane_start_reload_timer(pconf, first, seconds * 1000000, &error)) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, error, main_server,
                     "OrvaneAutoReload: cannot start the thread that checks the files");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    ap_watchdog_t *children = nullptr;
    if (get_instance(&children, "orvane-children", 0, 0, pconf) != APR_SUCCESS ||
        register_callback(children,
                          apr_interval_time_t(seconds * 1000000 < CHILD_PERIOD ? seconds * 1000000
                                                                               : CHILD_PERIOD),
                          first, child_tick) != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, 0, main_server,
                     "OrvaneAutoReload: mod_watchdog refused its timers");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    watched = first;
    return OK;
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
    settings_of(cmd->server)->auto_reload_seconds = int32_t(value);
    return nullptr;
}

void Orvane_register_auto_reload(apr_pool_t *) {
    // Last: after the pass that gives unconfigured virtual hosts records of their own; and
    // before mod_watchdog's, which starts the timers asked for.
    static const char *const successors[] = {"mod_watchdog.c", nullptr};
    ap_hook_post_config(prepare, nullptr, successors, APR_HOOK_LAST);
    ap_hook_child_init(child_start, nullptr, nullptr, APR_HOOK_MIDDLE);
}

OrvaneDatabase *Orvane_hold_current_database(OrvaneReload *reload, request_rec *request) {
    return hold(reload, request)->database;
}

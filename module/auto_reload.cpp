// OrvaneAutoReload: a new version of a server's database file, picked up by every server
// process without a restart.
//
// Each process keeps, per server, the database it uses now in one of a few slots. A request
// finds and holds the current slot with one atomic fetch_add on one word, which packs the
// slot number with the count of holds taken on it, and lets go in its pool's cleanup by
// counting up the slot's holds dropped. That is the whole request-time cost: no lock, no
// loop, no system call. A plain load would find the slot as well, but could not tell the
// reloader that the request now uses it, and a request keeps its database to its end.
// The reload swaps the word for the new slot's (count 0) and so learns, in the old word,
// how many holds the old slot got; once as many have been dropped, nobody uses it, and the
// next check closes it.
//
// At most once per interval, one request of the process (whichever finds the check due and
// the others not checking) looks at the file's identity. A version seen for the first time
// is only noted; one still the same an interval later has stopped changing, and is loaded
// into the shared segment of engine/shared_image.cpp, verified and swapped in; a process
// that finds the segment already made by another maps it at once. A version that cannot be
// used is reported once (by the process that found it) and not tried again; the old
// database stays.
#include "module/auto_reload.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

// clang-format off
#include "http_log.h"
#include "apr_pools.h"
#include "apr_strings.h"
#include "apr_time.h"
// clang-format on

#include "engine/shared_image.h"
#include "module/database_loading.h"
#include "module/settings.h"

APLOG_USE_MODULE(Orvane);

namespace {

// Slots in use at once: the current one and those that requests still hold. A reload
// waits for a free one.
constexpr int SLOT_COUNT = 8;
constexpr int SLOT_SHIFT = 56;
constexpr uint64_t HOLD_MASK = (uint64_t(1) << SLOT_SHIFT) - 1;

// Where the shared segments of this server go (the parent's process id keeps the servers
// on one machine apart).
constexpr const char *SEGMENT_FOLDER = "/dev/shm";

// Seconds at most: a year.
constexpr int64_t LONGEST_INTERVAL = 365LL * 24 * 3600;

}  // namespace

struct OrvaneReloadSlot {
    // Written by the checking request before the slot is made current, read-only while it
    // is current or held.
    OrvaneDatabase *database;  // null: the slot is free
    bool owned;                // loaded by reloading (the configuration's own is not closed here)
    bool identity_known;
    OrvaneFileIdentity identity;
    // Set when the slot stops being current: how many holds requests took on it.
    bool retired;
    uint64_t holds_taken;
    alignas(64) std::atomic<uint64_t> holds_dropped;
};

struct OrvaneReload {
    alignas(64) std::atomic<uint64_t> current;    // slot number << SLOT_SHIFT | holds taken
    alignas(64) std::atomic<int64_t> next_check;  // monotonic microseconds
    std::atomic_flag checking;
    // The rest belongs to the request that holds checking.
    server_rec *server;
    const char *path;
    const char *prefix;
    int64_t interval;  // microseconds
    bool candidate_known;
    OrvaneFileIdentity candidate;  // a version seen, not yet loaded
    int64_t candidate_since;
    bool refused_known;
    OrvaneFileIdentity refused;  // a version that cannot be used: not tried again
    int unreadable;              // the errno last reported for the path, 0 when it is readable
    OrvaneReloadSlot slots[SLOT_COUNT];
};

namespace {

int64_t monotonic_microseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

OrvaneReloadSlot &current_slot(OrvaneReload *reload) {
    return reload->slots[reload->current.load(std::memory_order_relaxed) >> SLOT_SHIFT];
}

apr_status_t drop_hold(void *slot) {
    static_cast<OrvaneReloadSlot *>(slot)->holds_dropped.fetch_add(1, std::memory_order_release);
    return APR_SUCCESS;
}

// Closes the databases of retired slots that no request holds any more.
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

void describe_identity(char *buffer, size_t size, const OrvaneFileIdentity &id) {
    char date[APR_RFC822_DATE_LEN];
    apr_rfc822_date(date, apr_time_t(id.modified_seconds) * APR_USEC_PER_SEC);
    apr_snprintf(buffer, size, "%" PRIu64 " bytes, modified %s", id.size, date);
}

// Makes the new database current; false when every slot is still held.
bool swap_in(OrvaneReload *reload, OrvaneDatabase *database, const OrvaneFileIdentity &id) {
    close_released(reload);
    int free_slot = -1;
    for (int i = 0; i < SLOT_COUNT && free_slot < 0; ++i) {
        if (reload->slots[i].database == nullptr) free_slot = i;
    }
    if (free_slot < 0) return false;
    OrvaneReloadSlot &slot = reload->slots[free_slot];
    slot.database = database;
    slot.owned = true;
    slot.identity_known = true;
    slot.identity = id;
    uint64_t old =
        reload->current.exchange(uint64_t(free_slot) << SLOT_SHIFT, std::memory_order_acq_rel);
    OrvaneReloadSlot &left = reload->slots[old >> SLOT_SHIFT];
    left.holds_taken = old & HOLD_MASK;
    left.retired = true;
    // A process that starts later wants the version at the path, not this one.
    if (left.owned) Orvane_unlink_shared(reload->prefix, left.identity);
    close_released(reload);
    return true;
}

void report_refused(OrvaneReload *reload, const OrvaneFileIdentity &id,
                    const OrvaneSharedReport &report) {
    reload->refused_known = true;
    reload->refused = id;
    if (report.status == OrvaneSharedKnownBad || !report.first_to_find) return;
    char reason[512], version[128];
    Orvane_describe_shared_report(report, reason, sizeof reason);
    describe_identity(version, sizeof version, id);
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, reload->server,
                 "OrvaneAutoReload: the new version of %s (%s) %s; the database loaded "
                 "before stays in use",
                 reload->path, version, reason);
}

void report_unreadable(OrvaneReload *reload, int error) {
    reload->candidate_known = false;
    if (error == reload->unreadable) return;
    reload->unreadable = error;
    // Keyed by the version in use, so the processes on that version report it once.
    OrvaneReloadSlot &slot = current_slot(reload);
    char what[32];
    apr_snprintf(what, sizeof what, "unreadable-%d", error);
    if (slot.identity_known && !Orvane_first_to_report(reload->prefix, slot.identity, what)) {
        return;
    }
    ap_log_error(APLOG_MARK, APLOG_ERR, error, reload->server,
                 "OrvaneAutoReload: %s cannot be read; the database loaded before stays in use",
                 reload->path);
}

void check(OrvaneReload *reload, int64_t now) {
    close_released(reload);
    OrvaneFileIdentity seen;
    if (!Orvane_identity_of_path(reload->path, &seen)) {
        report_unreadable(reload, errno);
        return;
    }
    reload->unreadable = 0;
    OrvaneReloadSlot &in_use = current_slot(reload);
    if (in_use.identity_known && Orvane_same_identity(seen, in_use.identity)) {
        reload->candidate_known = false;
        return;
    }
    if (reload->refused_known && Orvane_same_identity(seen, reload->refused)) return;

    // Only a version that has stayed the same for an interval is copied: a file still being
    // written would give a copy of two versions.
    bool steady = reload->candidate_known && Orvane_same_identity(seen, reload->candidate) &&
                  now - reload->candidate_since >= reload->interval;
    if (!reload->candidate_known || !Orvane_same_identity(seen, reload->candidate)) {
        reload->candidate_known = true;
        reload->candidate = seen;
        reload->candidate_since = now;
    }
    OrvaneSharedReport report;
    apr_time_t started = apr_time_now();
    OrvaneDatabase *database =
        Orvane_open_shared(reload->path, seen, reload->prefix, steady, &report);
    if (database == nullptr) {
        switch (report.status) {
            case OrvaneSharedMissing:
            case OrvaneSharedBusy:
                return;  // at a later check
            case OrvaneSharedChanged:
                reload->candidate_known = false;
                return;
            default:
                report_refused(reload, seen, report);
                return;
        }
    }
    if (!swap_in(reload, database, seen)) {
        Orvane_close_database(database);
        return;
    }
    reload->candidate_known = false;
    char version[128];
    describe_identity(version, sizeof version, seen);
    ap_log_error(APLOG_MARK, APLOG_INFO, 0, reload->server,
                 "OrvaneAutoReload: now using the new version of %s (%s), %s in %.1f ms",
                 reload->path, version, report.made ? "loaded" : "mapped",
                 double(apr_time_now() - started) / 1000.0);
}

OrvaneReloadSlot *hold(OrvaneReload *reload, request_rec *request) {
    int64_t now = monotonic_microseconds();
    if (now >= reload->next_check.load(std::memory_order_relaxed) &&
        !reload->checking.test_and_set(std::memory_order_acquire)) {
        if (now >= reload->next_check.load(std::memory_order_relaxed)) {
            reload->next_check.store(now + reload->interval, std::memory_order_relaxed);
            check(reload, now);
        }
        reload->checking.clear(std::memory_order_release);
    }
    uint64_t word = reload->current.fetch_add(1, std::memory_order_acquire);
    OrvaneReloadSlot *slot = &reload->slots[word >> SLOT_SHIFT];
    apr_pool_cleanup_register(request->pool, slot, drop_hold, apr_pool_cleanup_null);
    return slot;
}

// The segments live as long as the configuration; the children of an earlier one keep
// what they have mapped.
struct SegmentOwner {
    pid_t maker;
    const char *prefix;
};

apr_status_t remove_segments(void *data) {
    auto *owner = static_cast<SegmentOwner *>(data);
    if (getpid() == owner->maker) Orvane_remove_shared(owner->prefix);
    return APR_SUCCESS;
}

OrvaneReload *new_reload(apr_pool_t *pool, server_rec *server, OrvaneServerSettings *settings,
                         const char *prefix, int64_t seconds) {
    // Pools align to 8 bytes; the counters want lines of their own.
    auto address = reinterpret_cast<uintptr_t>(apr_pcalloc(pool, sizeof(OrvaneReload) + 64));
    auto *reload = new (reinterpret_cast<void *>((address + 63) & ~uintptr_t(63))) OrvaneReload();
    reload->server = server;
    reload->path = Orvane_database_path(pool, server, settings->db_file);
    reload->prefix = prefix;
    reload->interval = seconds * 1000000;
    OrvaneReloadSlot &first = reload->slots[0];
    first.database = settings->database;
    first.identity_known = Orvane_identity_of_image(settings->database, &first.identity);
    return reload;
}

int prepare(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *main_server) {
    int64_t seconds = settings_of(main_server)->auto_reload_seconds;
    if (seconds <= 0) return OK;
    auto *owner = static_cast<SegmentOwner *>(apr_pcalloc(pconf, sizeof(SegmentOwner)));
    owner->maker = getpid();
    owner->prefix = apr_psprintf(pconf, "%s/orvane.%ld.", SEGMENT_FOLDER, long(owner->maker));
    // Left by an earlier server of the same process id that did not end cleanly.
    Orvane_remove_shared(owner->prefix);
    apr_pool_cleanup_register(pconf, owner, remove_segments, apr_pool_cleanup_null);
    for (server_rec *server = main_server; server != nullptr; server = server->next) {
        OrvaneServerSettings *settings = settings_of(server);
        if (settings->enabled && settings->database != nullptr && settings->reload == nullptr) {
            settings->reload = new_reload(pconf, server, settings, owner->prefix, seconds);
        }
    }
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
    // Last: after the pass that gives unconfigured virtual hosts records of their own.
    ap_hook_post_config(prepare, nullptr, nullptr, APR_HOOK_LAST);
}

OrvaneDatabase *Orvane_hold_current_database(OrvaneReload *reload, request_rec *request) {
    return hold(reload, request)->database;
}

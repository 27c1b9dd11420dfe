// OrvaneAutoReload in each child: the version a process answers from, taken up when the
// parent publishes a new one, and let go once no request holds it.
//
// Each process keeps, per file, the database it uses now in one of a few slots. A request
// looks at the published word with one atomic load; when the parent published a version
// this process does not use yet, the request (or the child's watchdog thread, whichever
// comes first) maps the segment, which holds the search trees too, and swaps it in.
//
// A connection holds the slot its requests read: its first request that reads the file takes
// the hold with one atomic fetch_add on one word, which packs the slot number with the count
// of holds taken on it, and the connection's pool's cleanup lets go by counting up the slot's
// holds dropped. Later requests of the connection read the hold they find as long as its slot
// is still current (one plain load); the first that finds another current takes a hold on that
// and lets the old one go. Only a request of its own swaps: a subrequest or an internal
// redirect reads on from what the request it belongs to read, whose answer it may take over.
// A request's reads of the database end with its handler, before the next request of its
// connection is read, so the old hold can go then. A keep-alive connection so costs no atomic
// read-modify-write nor cleanup per request, and an idle one keeps the version of its last
// request for at most KeepAliveTimeout.
//
// The swap of versions exchanges the word for the new slot's (count 0) and so learns, in the
// old word, how many holds the old slot got; once as many have been dropped, nobody uses it,
// and the child's watchdog thread unmaps it within a second. A request never stats, copies or
// verifies a file.
//
// The published word is only a name to look for: a segment is mapped from the parent's
// folder alone, and only when it is the parent's, read-only, and whole
// (engine/shared_image.cpp). A number with no segment under its name is passed by.
#include <cerrno>
#include <cstdint>

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "apr_pools.h"
#include "apr_strings.h"
#include "mod_watchdog.h"
// clang-format on

#include "module/auto_reload.h"
#include "module/reload_state.h"
#include "module/settings.h"

namespace {

constexpr int SLOT_SHIFT = 56;
constexpr uint64_t HOLD_MASK = (uint64_t(1) << SLOT_SHIFT) - 1;

// What one connection holds of one file; the connection's first is in its conn_config, the
// others follow it.
struct ConnectionHold {
    OrvaneReload *reload;
    int slot;
    ConnectionHold *next;
};

void drop_hold(OrvaneReloadSlot &slot) {
    slot.holds_dropped.fetch_add(1, std::memory_order_release);
}

// The connection's pool's cleanup, on its first hold.
apr_status_t drop_connection_holds(void *first) {
    for (auto *hold = static_cast<ConnectionHold *>(first); hold != nullptr; hold = hold->next) {
        drop_hold(hold->reload->slots[hold->slot]);
    }
    return APR_SUCCESS;
}

// A hold on the current slot; its number.
int take_hold(OrvaneReload *reload) {
    return int(reload->current.fetch_add(1, std::memory_order_acquire) >> SLOT_SHIFT);
}

// Closes the databases of retired slots that no request holds any more. Under adopting.
void close_released(OrvaneReload *reload) {
    for (OrvaneReloadSlot &slot : reload->slots) {
        if (!slot.retired ||
            slot.holds_dropped.load(std::memory_order_acquire) != slot.holds_taken) {
            continue;
        }
        // The configuration's own database stays open for the configuration, but its copy in
        // memory (one the parent could not put in a segment, or the segment it kept across
        // a restart) goes: this process answers from segments from now on.
        if (slot.owned) {
            Orvane_close_database(slot.database);
        } else {
            Orvane_drop_image(slot.database);
        }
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
    char name[256];
    Orvane_reload_segment(reload, number, name, sizeof name);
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
                 "are still held by open connections",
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
    char name[256];
    Orvane_reload_segment(reload, number, name, sizeof name);
    OrvaneDatabase *database = Orvane_map_segment(name, reload->owner);
    if (database == nullptr) {
        // ENOENT: replaced by a newer one since (taken up next time), or a number nobody
        // published. Anything else is said once per number.
        if (errno != ENOENT && reload->missing.load(std::memory_order_relaxed) != number) {
            ap_log_error(APLOG_MARK, APLOG_ERR, errno, reload->server,
                         "OrvaneAutoReload: cannot map %s, the new version of %s; this "
                         "process answers from the version it used before",
                         name, reload->path);
        }
        reload->missing.store(number, std::memory_order_relaxed);
        return;
    }
    OrvaneReloadSlot &slot = reload->slots[free];
    slot.database = database;
    slot.owned = true;
    slot.number = number;
    uint64_t old =
        reload->current.exchange(uint64_t(free) << SLOT_SHIFT, std::memory_order_acq_rel);
    OrvaneReloadSlot &left = reload->slots[old >> SLOT_SHIFT];
    left.holds_taken = old & HOLD_MASK;
    left.retired = true;
    reload->adopted.store(number, std::memory_order_relaxed);
    if (!in_request) close_released(reload);
}

// Whoever finds a version to take up first does it; the others read on from the one in use.
// A request passes by a number found missing before: the watchdog thread looks again.
void adopt_if_published(OrvaneReload *reload, bool in_request) {
    uint64_t number = reload->published->number.load(std::memory_order_acquire);
    if (number == reload->adopted.load(std::memory_order_relaxed) ||
        (in_request && number == reload->missing.load(std::memory_order_relaxed)) ||
        reload->adopting.test_and_set(std::memory_order_acquire)) {
        return;
    }
    adopt(reload, in_request);
    reload->adopting.clear(std::memory_order_release);
}

}  // namespace

apr_status_t Orvane_child_reload_tick(int state, void *data, apr_pool_t *) {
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

void Orvane_start_child_reloads(OrvaneReload *first) {
    for (OrvaneReload *reload = first; reload != nullptr; reload = reload->next) {
        adopt_if_published(reload, false);
    }
}

OrvaneDatabase *Orvane_hold_current_database(OrvaneReload *reload, request_rec *request) {
    adopt_if_published(reload, true);
    conn_rec *connection = request->connection;
    auto *first = static_cast<ConnectionHold *>(
        ap_get_module_config(connection->conn_config, &Orvane_module));
    ConnectionHold *hold = first;
    while (hold != nullptr && hold->reload != reload) hold = hold->next;
    if (hold != nullptr) {
        // The slot held cannot be freed and taken again meanwhile: the same number is the
        // same version.
        int current = int(reload->current.load(std::memory_order_relaxed) >> SLOT_SHIFT);
        if (current != hold->slot && request->main == nullptr && request->prev == nullptr) {
            int before = hold->slot;
            hold->slot = take_hold(reload);
            drop_hold(reload->slots[before]);
        }
        return reload->slots[hold->slot].database;
    }
    hold = static_cast<ConnectionHold *>(apr_palloc(connection->pool, sizeof(ConnectionHold)));
    hold->reload = reload;
    hold->slot = take_hold(reload);
    if (first == nullptr) {
        hold->next = nullptr;
        ap_set_module_config(connection->conn_config, &Orvane_module, hold);
        apr_pool_cleanup_register(connection->pool, hold, drop_connection_holds,
                                  apr_pool_cleanup_null);
    } else {
        hold->next = first->next;
        first->next = hold;
    }
    return reload->slots[hold->slot].database;
}

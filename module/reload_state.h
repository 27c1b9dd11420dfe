// What module/auto_reload.cpp (the processes' side) and module/reload_checks.cpp (the
// parent's checks) share about one database file that OrvaneAutoReload watches.
#ifndef ORVANE_MODULE_RELOAD_STATE_H
#define ORVANE_MODULE_RELOAD_STATE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>

// clang-format off
#include "httpd.h"
// clang-format on

#include "orvane/orvane.h"
#include "orvane/shared_image.h"

// Slots in use at once by one process: the current one and those that requests still hold.
constexpr int ORVANE_RELOAD_SLOTS = 8;

// In memory shared by the parent and its children, mapped before the first fork of the
// configuration: the parent writes it, every process reads it. Nothing else can reach it.
struct OrvanePublished {
    // The number of the version to use (its segment's name); 0 before the first.
    alignas(64) std::atomic<uint64_t> number;
    // The version a process last reported as kept waiting: the report is made once.
    alignas(64) std::atomic<uint64_t> wait_reported;
};

struct OrvaneReloadSlot {
    // Written under adopting before the slot is made current, read-only while it is
    // current or held.
    OrvaneDatabase *database;  // null: the slot is free
    bool owned;                // mapped by this process (the configuration's own is not closed here)
    uint64_t number;
    // Set when the slot stops being current: how many holds requests took on it.
    bool retired;
    uint64_t holds_taken;
    alignas(64) std::atomic<uint64_t> holds_dropped;
};

struct OrvaneReload {
    alignas(64) std::atomic<uint64_t> current;  // slot number << 56 | holds taken
    alignas(64) std::atomic<uint64_t> adopted;  // the number of the version this process uses
    std::atomic_flag adopting;                  // held by whoever takes up a version or closes
    OrvanePublished *published;
    server_rec *server;  // the first server that names the file, for the log
    const char *path;
    const char *folder;
    int index;   // of the file among those of the configuration
    uid_t owner;  // of the segments: the parent's user
    int64_t interval;  // microseconds
    OrvaneReload *next;

    // The parent's checks alone use these.
    uint64_t last_number;
    OrvaneFileIdentity in_use;  // the version published last
    bool candidate_known;
    OrvaneFileIdentity candidate;  // a version seen at the last check, not yet loaded
    bool refused_known;
    OrvaneFileIdentity refused;  // a version that cannot be used: not tried again
    int unreadable;              // the errno last reported for the path, 0 when it is readable

    OrvaneReloadSlot slots[ORVANE_RELOAD_SLOTS];
};

// The segment of version number of reload's file, into buffer.
void Orvane_segment_name(const OrvaneReload *reload, uint64_t number, char *buffer, size_t size);

// "N bytes, modified DATE" into buffer.
void Orvane_describe_identity(const OrvaneFileIdentity *id, char *buffer, size_t size);

// The parent's check of every watched file (mod_watchdog calls it in a thread of the parent,
// once per interval): a version that stayed unchanged since the last check is copied,
// verified and published.
void Orvane_check_files(OrvaneReload *first);

#endif

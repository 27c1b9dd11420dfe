// What module/reload_parent.cpp (the parent's side) and module/reload_child.cpp (each
// child's) share about one database file that OrvaneAutoReload watches.
#ifndef ORVANE_MODULE_RELOAD_STATE_H
#define ORVANE_MODULE_RELOAD_STATE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>

// clang-format off
#include "httpd.h"
// clang-format on

#include "module/segment_folder.h"
#include "orvane/orvane.h"
#include "orvane/shared_image.h"

// Slots in use at once by one process: the current one and those that requests still hold.
constexpr int ORVANE_RELOAD_SLOTS = 8;

// In memory shared by the parent and its children, mapped before the first fork of the
// configuration: the parent writes it, every process reads it. Where the children are
// dumpable (CoreDumpDirectory) their user can write it too, so nobody trusts it beyond a name
// to look for in the parent's folder: the parent acts on its own record alone.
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
    bool owned;  // mapped by this process (the configuration's own is not closed here)
    uint64_t number;
    // Set when the slot stops being current: how many holds requests took on it.
    bool retired;
    uint64_t holds_taken;
    alignas(64) std::atomic<uint64_t> holds_dropped;
};

struct OrvaneReload {
    alignas(64) std::atomic<uint64_t> current;  // slot number << 56 | holds taken
    alignas(64) std::atomic<uint64_t> adopted;  // the number of the version this process uses
    // A published number with no segment under its name (written over by a child's user,
    // or replaced meanwhile): requests pass it by, the child's watchdog thread looks again.
    std::atomic<uint64_t> missing;
    std::atomic_flag adopting;  // held by whoever takes up a version or closes
    OrvanePublished *published;
    server_rec *server;  // the first server that names the file, for the log
    const char *path;
    OrvaneSegmentFolder *folder;
    int index;         // of the file among those of the configuration
    uid_t owner;       // of the segments: the parent's user
    int64_t interval;  // microseconds
    OrvaneReload *next;

    // The parent's checks alone use these: its own record, never the shared word.
    uint64_t last_number;       // of the version published last, 0 before the first
    OrvaneFileIdentity in_use;  // the version published last
    bool candidate_known;
    OrvaneFileIdentity candidate;  // a version seen at the last check, not yet loaded
    bool refused_known;
    OrvaneFileIdentity refused;  // a version that cannot be used: not tried again
    int unreadable;              // the errno last reported for the path, 0 when it is readable
    bool waiting_known;
    OrvaneFileIdentity waiting;  // a version the machine had no room for, said once

    OrvaneReloadSlot slots[ORVANE_RELOAD_SLOTS];
};

// The segment of version number of reload's file, into buffer.
inline void Orvane_reload_segment(const OrvaneReload *reload, uint64_t number, char *buffer,
                                  size_t size) {
    Orvane_segment_name(reload->folder, reload->index, number, buffer, size);
}

// The child's start: takes up the versions published for the files from first on
// (module/reload_child.cpp).
void Orvane_start_child_reloads(OrvaneReload *first);

// mod_watchdog's callback in each child, data the first file: idle children take up new
// versions and let go of old ones without waiting for a request.
apr_status_t Orvane_child_reload_tick(int state, void *data, apr_pool_t *pool);

// Versions kept across a restart (module/reload_restart.cpp), in the process pool. At the end
// of a configuration in the parent, before its folder goes: the segment of each file's version
// in use, kept open for the next configuration.
void Orvane_keep_versions(apr_pool_t *process_pool, OrvaneReload *first);
// Closes what was kept; the next configuration's processes never inherit it.
void Orvane_forget_kept_versions(apr_pool_t *process_pool);
// When reload's file was taken up from a kept version, the file in place then (or why it
// could not be read) is noted as refused, so the checks do not report it again.
void Orvane_note_kept_version(OrvaneReload *reload, apr_pool_t *process_pool);

// The parent's check of every watched file (module/reload_timer.cpp calls it in a thread of
// the parent, once per interval): a version that stayed unchanged since the last check is copied,
// verified and published.
void Orvane_check_files(OrvaneReload *first);

#endif

// The parent's checks of the database files OrvaneAutoReload watches.
//
// Once per interval the parent looks at each file's identity (device, inode, size,
// modification time). A version seen for the first time is only noted; one still the same at
// the next check has stopped changing, and is copied into a new segment, checked like
// opening checks a file (its size and header before anything is copied), verified whole, and
// published: its number goes into the word every process reads. The segment of the version
// before loses its name; the processes that still map it keep it until their requests on it
// end. A version that cannot be used is reported here, once, and not tried again; the
// version in use stays. Requests never wait for any of this.
#include "module/reload_state.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>

// clang-format off
#include "http_log.h"
#include "apr_strings.h"
#include "apr_time.h"
// clang-format on

#include "module/settings.h"

namespace {

void report_refused(OrvaneReload *reload, const OrvaneFileIdentity &id,
                    const OrvaneSharedReport &report) {
    reload->refused_known = true;
    reload->refused = id;
    char reason[512], version[128];
    Orvane_describe_shared_report(&report, reason, sizeof reason);
    Orvane_describe_identity(&id, version, sizeof version);
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, reload->server,
                 "OrvaneAutoReload: the new version of %s (%s) %s; the database loaded "
                 "before stays in use",
                 reload->path, version, reason);
}

void report_unreadable(OrvaneReload *reload, int error) {
    reload->candidate_known = false;
    if (error == reload->unreadable) return;
    reload->unreadable = error;
    ap_log_error(APLOG_MARK, APLOG_ERR, error, reload->server,
                 "OrvaneAutoReload: %s cannot be read; the database loaded before stays in use",
                 reload->path);
}

void publish(OrvaneReload *reload, uint64_t number, const OrvaneFileIdentity &id) {
    uint64_t before = reload->published->number.exchange(number, std::memory_order_acq_rel);
    reload->in_use = id;
    if (before != 0) {
        // New processes take the new version; those that map the old one keep it.
        char name[4096];
        Orvane_segment_name(reload, before, name, sizeof name);
        unlink(name);
    }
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
    reload->candidate_known = false;
    uint64_t number = reload->last_number + 1;
    char name[4096];
    Orvane_segment_name(reload, number, name, sizeof name);
    OrvaneSharedReport report;
    if (!Orvane_make_segment(reload->path, &seen, name, &report)) {
        // A version that changed while it was read is tried again once it stays the same.
        if (report.status != OrvaneSharedChanged) report_refused(reload, seen, report);
        return;
    }
    reload->last_number = number;
    publish(reload, number, seen);
    char version[128];
    Orvane_describe_identity(&seen, version, sizeof version);
    ap_log_error(APLOG_MARK, APLOG_INFO, 0, reload->server,
                 "OrvaneAutoReload: published the new version of %s (%s), copied and verified "
                 "in %.1f ms",
                 reload->path, version, double(report.load_nanoseconds) / 1e6);
}

}  // namespace

void Orvane_segment_name(const OrvaneReload *reload, uint64_t number, char *buffer, size_t size) {
    apr_snprintf(buffer, size, "%s/%d.%" PRIu64, reload->folder, reload->index, number);
}

void Orvane_describe_identity(const OrvaneFileIdentity *id, char *buffer, size_t size) {
    char date[APR_RFC822_DATE_LEN];
    apr_rfc822_date(date, apr_time_t(id->modified_seconds) * APR_USEC_PER_SEC);
    apr_snprintf(buffer, size, "%" PRIu64 " bytes, modified %s", id->size, date);
}

void Orvane_check_files(OrvaneReload *first) {
    for (OrvaneReload *reload = first; reload != nullptr; reload = reload->next) check(reload);
}

/*
 * Merges the sorted range streams of one address family into a writer. Each source keeps one range
 * in hand, and the lowest start among them is taken next, checked against the range taken before
 * it, then either joined to a pending range or made the new pending one. A pending range reaches
 * the writer only when a range that cannot join it arrives or the sources end. The first error
 * stops the merge, and rows already added stay in the writer.
 */
#include "tools/range_merge.h"

#include <arpa/inet.h>

#include "tools/top_address.h"

namespace {

std::string address_text(int family, OrvaneU128 value) {
    char text[INET6_ADDRSTRLEN];
    uint8_t bytes[16];
    int n = family == 4 ? 4 : 16;
    // Fills from the last byte back, giving the network order inet_ntop expects: 0x01020304
    // becomes 1.2.3.4.
    for (int i = n - 1; i >= 0; --i, value >>= 8) bytes[i] = uint8_t(value);
    inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return text;
}

struct Head {
    OrvaneRangeSource *source;
    OrvaneSourceRange range;
    bool live;
};

// The end of a source also returns true, with live cleared; false means an error, with the
// source's name put before its message.
bool advance(Head *head, std::string *error) {
    std::string why;
    OrvaneSourceStatus status = head->source->next(head->source->state, &head->range, &why);
    head->live = status == OrvaneSourceNext;
    if (status == OrvaneSourceError) *error = head->source->name + ": " + why;
    return status != OrvaneSourceError;
}

void fill_ends(int family, const OrvaneSourceRange &r, OrvaneWriterRange *out) {
    out->family = family;
    if (family == 4) {
        out->ipv4_from = uint32_t(r.from);
        out->ipv4_to = uint32_t(r.to);
    } else {
        OrvaneU128 from = r.from, to = r.to;
        for (int i = 15; i >= 0; --i, from >>= 8, to >>= 8) {
            out->ipv6_from[size_t(i)] = uint8_t(from);
            out->ipv6_to[size_t(i)] = uint8_t(to);
        }
    }
}

}  // namespace

std::string Orvane_range_text(int family, const OrvaneSourceRange &range) {
    if (range.prefix >= 0) {
        return address_text(family, range.from) + "/" + std::to_string(range.prefix);
    }
    return address_text(family, range.from) + "-" + address_text(family, range.to);
}

bool Orvane_merge_sources(const std::vector<OrvaneRangeSource *> &sources, int family,
                          OrvaneWriter *writer, OrvaneMergeCounts *counts, std::string *error) {
    std::vector<Head> heads;
    for (OrvaneRangeSource *s : sources) {
        if (s->family != family) continue;
        heads.push_back(Head{s, {}, false});
        if (!advance(&heads.back(), error)) return false;
    }
    OrvaneWriterRange out{};
    OrvaneSourceRange pending{}, last{};
    const OrvaneRangeSource *last_source = nullptr, *pending_source = nullptr;
    bool have_pending = false;
    auto flush = [&]() {
        fill_ends(family, pending, &out);
        // A range starting at the top address is reported and skipped, so it counts as read but
        // not as written.
        if (Orvane_starts_at_top(out)) {
            Orvane_top_address_left_out(pending_source->name, family);
            return true;
        }
        std::string why;
        if (!Orvane_writer_add_row(writer, out, pending.value, &why)) {
            *error = Orvane_range_text(family, pending) + ": " + why;
            return false;
        }
        ++counts->written;
        return true;
    };
    for (;;) {
        Head *next = nullptr;
        for (Head &h : heads) {
            // On equal starts the earlier source wins, and the other's range is then refused as an
            // overlap.
            if (h.live && (next == nullptr || h.range.from < next->range.from)) next = &h;
        }
        if (next == nullptr) break;
        const OrvaneSourceRange &r = next->range;
        // Compares with the last range taken, not the joined one, so the message names a real
        // input range. It also stops a source that steps backwards.
        if (last_source != nullptr && r.from <= last.to) {
            *error = next->source->name + ": " + Orvane_range_text(family, r) + " overlaps " +
                     Orvane_range_text(family, last) + " of " + last_source->name;
            return false;
        }
        ++counts->read;
        // At the highest IPv6 address the addition wraps to 0, but no later range can pass the
        // overlap check to match it.
        if (have_pending && r.value == pending.value && r.from == pending.to + 1) {
            pending.to = r.to;
            pending.prefix = -1;
        } else {
            if (have_pending && !flush()) return false;
            pending = r;
            pending_source = next->source;
            have_pending = true;
        }
        // Copied before advance, which overwrites the range r refers to.
        last = r;
        last_source = next->source;
        if (!advance(next, error)) return false;
    }
    return !have_pending || flush();
}

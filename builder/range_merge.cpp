/*
 * Sweeps a position upward through the addresses of one family and gives the writer one row per
 * stretch of equal values. Each source has a Head with its current range; the heads that cover the
 * position make a piece, which ends at the nearest boundary, and a writer handle is found for its
 * values. Touching pieces with the same handle gather in a pending range, flushed when something
 * else follows. Handles are kept in OrvaneMergeInputs for reuse. A failure returns false with its
 * text in error.
 */
#include "builder/range_merge.h"

#include <arpa/inet.h>

#include <cstring>

#include "builder/top_address.h"

namespace {

std::string address_text(int family, OrvaneU128 value) {
    char text[INET6_ADDRSTRLEN];
    uint8_t bytes[16];
    int n = family == 4 ? 4 : 16;
    // Filled from the last byte to the first, as inet_ntop takes network order: 0x01020304 gives
    // 1.2.3.4.
    for (int i = n - 1; i >= 0; --i, value >>= 8) bytes[i] = uint8_t(value);
    inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return text;
}

// One source's place in the sweep. The range counts only while live is true; started tells advance
// that there is an earlier range to compare with.
struct Head {
    OrvaneRangeSource *source;
    OrvaneSourceRange range;
    bool live, started;
};

// Replaces the head's range with the source's next one. The end of a source is no failure: it
// returns true with live false, and the sweep then passes over that head.
bool advance(Head *head, std::string *error) {
    std::string why;
    // Saved first, because next writes into the same range.
    OrvaneU128 last_to = head->range.to;
    OrvaneSourceStatus status = head->source->next(head->source->state, &head->range, &why);
    head->live = status == OrvaneSourceNext;
    if (status == OrvaneSourceError) {
        *error = head->source->name + ": " + why;
        return false;
    }
    // Each source sorts its own ranges; one that does not is a fault of this program.
    if (head->live && head->started && head->range.from <= last_to) {
        *error = head->source->name + ": its ranges come out of order at " +
                 Orvane_range_text(head->source->family, head->range);
        return false;
    }
    head->started = head->started || head->live;
    return true;
}

void fill_ends(int family, OrvaneU128 from, OrvaneU128 to, OrvaneWriterRange *out) {
    out->family = family;
    if (family == 4) {
        out->ipv4_from = uint32_t(from);
        out->ipv4_to = uint32_t(to);
    } else {
        // Takes the low byte off both ends at each step; from and to are copies, so the caller's
        // values stay whole.
        for (int i = 15; i >= 0; --i, from >>= 8, to >>= 8) {
            out->ipv6_from[size_t(i)] = uint8_t(from);
            out->ipv6_to[size_t(i)] = uint8_t(to);
        }
    }
}

void fill_values(const OrvaneValues &v, OrvaneWriterRange *out) {
    for (int f = 0; f < OrvaneFieldCount; ++f) out->texts[f] = v.texts[f];
    out->latitude = v.latitude;
    out->longitude = v.longitude;
}

// The writer handle of one source's value, made the first time it is asked for.
bool handle_of(OrvaneMergeInputs *inputs, const Head &h, OrvaneWriter *writer, uint32_t *handle,
               std::string *error) {
    OrvaneValueSpace &space = inputs->spaces[size_t(h.source->space)];
    uint32_t id = h.range.value;
    if (id >= Orvane_value_count(*space.table)) {
        *error = h.source->name + ": no such value";
        return false;
    }
    // Sized to the table's present count, so a table that has grown since the last call is
    // covered; handles already made are kept.
    if (id >= space.handles.size()) {
        space.handles.resize(Orvane_value_count(*space.table), UINT32_MAX);
    }
    if (space.handles[id] != UINT32_MAX) {
        *handle = space.handles[id];
        return true;
    }
    // Only the value fields are filled here; the ends of a row are set later, by fill_ends in
    // flush.
    OrvaneWriterRange values{};
    fill_values(Orvane_value_get(*space.table, id), &values);
    if (!Orvane_writer_values(writer, values, handle, error)) return false;
    space.handles[id] = *handle;
    return true;
}

// True when the head's range holds no field of the type: every text "-", the numbers 0.
// A value id out of range counts as holding, so that handle_of reports it.
bool holds_no_field(const OrvaneMergeInputs &inputs, const Head &h) {
    const OrvaneValueSpace &space = inputs.spaces[size_t(h.source->space)];
    // The count is tested first, so that the table is not asked about an id it does not have.
    return h.range.value < Orvane_value_count(*space.table) &&
           Orvane_value_held(*space.table, h.range.value) == 0;
}

// Of two heads that meet, the one named first in messages: the later start, or the later
// input.
bool named_first(const Head &a, const Head &b) {
    if (a.range.from != b.range.from) return a.range.from > b.range.from;
    return a.source->input > b.source->input;
}

std::string overlap_text(int family, const Head &a, const Head &b) {
    const Head &first = named_first(a, b) ? a : b;
    const Head &second = &first == &a ? b : a;
    return first.source->name + ": " + Orvane_range_text(family, first.range) + " overlaps " +
           Orvane_range_text(family, second.range) + " of " + second.source->name;
}

// The writer handle of a piece that several sources cover: each field from the source that
// holds it there, the higher ranked one where two do.
bool joined_handle(OrvaneMergeInputs *inputs, const std::vector<Head *> &active, OrvaneU128 from,
                   OrvaneU128 to, OrvaneWriter *writer, uint32_t *handle, std::string *error) {
    int family = active[0]->source->family;
    // The key is the space and value id of each source, in the order of active. Heads are gathered
    // in the same order at each step, so the same ranges' values meeting again at other addresses
    // find the handle made before.
    std::string key;
    for (const Head *h : active) {
        uint32_t words[2] = {uint32_t(h->source->space), h->range.value};
        key.append(reinterpret_cast<const char *>(words), sizeof words);
    }
    auto found = inputs->joined.find(key);
    if (found != inputs->joined.end()) {
        *handle = found->second;
        return true;
    }
    std::vector<uint32_t> held(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        const OrvaneValueSpace &space = inputs->spaces[size_t(active[i]->source->space)];
        if (active[i]->range.value >= Orvane_value_count(*space.table)) {
            *error = active[i]->source->name + ": no such value";
            return false;
        }
        held[i] = Orvane_value_held(*space.table, active[i]->range.value);
    }
    // An index into active for each field, or -1 while no source holds it.
    int winner[OrvaneFieldCount];
    OrvaneFieldSet clash{};
    size_t clash_a = 0, clash_b = 0;
    bool any_clash = false;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        winner[f] = -1;
        for (size_t i = 0; i < active.size(); ++i) {
            if (!(held[i] >> f & 1)) continue;
            if (winner[f] < 0) {
                winner[f] = int(i);
                continue;
            }
            // The lower rank takes the field: with ranks 1 and 0 the second source replaces the
            // first. Equal ranks are a clash, and so are two unranked inputs, both at INT_MAX.
            int now = inputs->rank[size_t(active[size_t(winner[f])]->source->input)];
            int rank = inputs->rank[size_t(active[i]->source->input)];
            if (rank < now) {
                winner[f] = int(i);
            } else if (rank == now) {
                // The message names the first pair that clashed, while clash goes on gathering
                // fields.
                if (!any_clash) clash_a = size_t(winner[f]), clash_b = i;
                any_clash = true;
                clash[f] = true;
            }
        }
    }
    if (any_clash) {
        *error = overlap_text(family, *active[clash_a], *active[clash_b]) + ", and both give " +
                 Orvane_field_list(clash) + " for " + Orvane_span_text(family, from, to) +
                 " (--prefer FILE says which input wins)";
        return false;
    }
    std::vector<OrvaneValues> values(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        const OrvaneValueSpace &space = inputs->spaces[size_t(active[i]->source->space)];
        values[i] = Orvane_value_get(*space.table, active[i]->range.value);
    }
    OrvaneWriterRange out{};
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        out.texts[f] = winner[f] < 0 ? "-" : values[size_t(winner[f])].texts[f];
    }
    if (winner[OrvaneFieldLatitude] >= 0)
        out.latitude = values[size_t(winner[OrvaneFieldLatitude])].latitude;
    if (winner[OrvaneFieldLongitude] >= 0)
        out.longitude = values[size_t(winner[OrvaneFieldLongitude])].longitude;
    if (!Orvane_writer_values(writer, out, handle, error)) return false;
    // Stored only after the writer took the values, so a failure leaves no entry behind.
    inputs->joined.emplace(std::move(key), *handle);
    return true;
}

}  // namespace

std::string Orvane_range_text(int family, const OrvaneSourceRange &range) {
    if (range.prefix >= 0) {
        return address_text(family, range.from) + "/" + std::to_string(range.prefix);
    }
    return address_text(family, range.from) + "-" + address_text(family, range.to);
}

std::string Orvane_span_text(int family, OrvaneU128 from, OrvaneU128 to) {
    int bits = family == 4 ? 32 : 128;
    OrvaneU128 size = to - from;  // one less than the addresses it holds
    for (int host = 0; host <= bits; ++host) {
        // A shift by the full 128 bits is undefined in C++, so that mask is written out.
        OrvaneU128 mask = host == 128 ? ~OrvaneU128(0) : (OrvaneU128(1) << host) - 1;
        if (mask == size && (from & mask) == 0) {
            return address_text(family, from) + "/" + std::to_string(bits - host);
        }
        if (mask >= size) break;
    }
    return address_text(family, from) + "-" + address_text(family, to);
}

bool Orvane_merge_sources(const std::vector<OrvaneRangeSource *> &sources, int family,
                          OrvaneMergeInputs *inputs, OrvaneWriter *writer,
                          OrvaneMergeCounts *counts, std::string *error) {
    std::vector<Head> heads;
    heads.reserve(sources.size());
    for (OrvaneRangeSource *s : sources) {
        if (s->family != family) continue;
        heads.push_back(Head{s, {}, false, false});
        if (!advance(&heads.back(), error)) return false;
    }
    const OrvaneU128 top = family == 4 ? OrvaneU128(UINT32_MAX) : ~OrvaneU128(0);
    OrvaneWriterRange out{};
    OrvaneSourceRange pending{};
    bool have_pending = false;
    std::string top_names;  // the inputs of a piece of the top address alone
    // Gives the pending range to the writer. Only one that starts at the top address is left out,
    // with a message and without being counted as written; one that starts lower and ends there is
    // written like the others.
    auto flush = [&]() {
        if (pending.from == top) {
            Orvane_top_address_left_out(top_names, family);
            return true;
        }
        fill_ends(family, pending.from, pending.to, &out);
        std::string why;
        if (!Orvane_writer_add_row(writer, out, pending.value, &why)) {
            *error = Orvane_range_text(family, pending) + ": " + why;
            return false;
        }
        ++counts->written;
        return true;
    };
    // Pointers into heads, which must not grow from here on.
    std::vector<Head *> active, holding;
    OrvaneU128 at = 0;
    for (;;) {
        // The sources that cover at, and where the next change is: an end of one of them or
        // the start of another.
        active.clear();
        bool any_live = false;
        OrvaneU128 next_start = top, end = top;
        bool starts_later = false;
        for (Head &h : heads) {
            if (!h.live) continue;
            any_live = true;
            // The start alone decides: a piece never runs past the end of an active head, and
            // heads that end with it are advanced, so no live head lies wholly below at.
            if (h.range.from <= at) {
                active.push_back(&h);
                if (h.range.to < end) end = h.range.to;
            } else if (!starts_later || h.range.from < next_start) {
                next_start = h.range.from;
                starts_later = true;
            }
        }
        if (!any_live) break;
        if (active.empty()) {
            // A gap that no source covers is skipped in one step. The pending range may stay open,
            // as at no longer touches it and the next piece will flush it.
            at = next_start;
            continue;
        }
        // A later start is above at, so taking one off cannot wrap, and the piece holds at least
        // one address.
        if (starts_later && next_start - 1 < end) end = next_start - 1;

        uint32_t handle = 0;
        int prefix = -1;
        bool holds_nothing = false;
        if (active.size() == 1) {
            holds_nothing = holds_no_field(*inputs, *active[0]);
            if (!holds_nothing && !handle_of(inputs, *active[0], writer, &handle, error))
                return false;
            // The prefix is kept only when the piece is the source's whole range; a piece cut from
            // a network is not that network.
            if (active[0]->range.from == at && active[0]->range.to == end) {
                prefix = active[0]->range.prefix;
            }
        } else {
            // Checked before ranks or held fields are looked at, so neither can excuse an overlap
            // within one input.
            for (size_t i = 0; i < active.size(); ++i) {
                for (size_t j = i + 1; j < active.size(); ++j) {
                    if (active[i]->source->input == active[j]->source->input) {
                        *error = overlap_text(family, *active[i], *active[j]);
                        return false;
                    }
                }
            }
            // Sources whose range here holds no field (an ASN file under a type without
            // asn) only cut the others' ranges: left out, the pieces join up again.
            holding.clear();
            for (Head *h : active) {
                if (!holds_no_field(*inputs, *h)) holding.push_back(h);
            }
            holds_nothing = holding.empty();
            // With one holder left, its own handle is used, the same as where it stands alone,
            // which is what lets the pieces on both sides join.
            if (holding.size() == 1) {
                if (!handle_of(inputs, *holding[0], writer, &handle, error)) return false;
            } else if (!holds_nothing) {
                if (!joined_handle(inputs, holding, at, end, writer, &handle, error)) return false;
                ++counts->joined;
            }
        }
        if (holds_nothing) {
            // Answered as the gap row answers: left to the writer's gap, which then spans
            // the gaps on both sides of it as one range.
            if (have_pending && !flush()) return false;
            have_pending = false;
        } else if (have_pending && handle == pending.value && at == pending.to + 1) {
            pending.to = end;
            pending.prefix = -1;
        } else {
            if (have_pending && !flush()) return false;
            pending = {at, end, handle, prefix};
            have_pending = true;
            // Names are gathered only for a new range that starts at top; flush does not need them
            // for one that grew up to it.
            for (size_t i = 0; at == top && i < active.size(); ++i) {
                top_names += (i == 0 ? "" : " and ") + active[i]->source->name;
            }
        }
        // Heads that reach past end keep their range and cover the next position too. This runs
        // before the test for top, so a source whose range ends there is still asked for its end
        // or an error.
        for (Head *h : active) {
            if (h->range.to != end) continue;
            if (!advance(h, error)) return false;
        }
        // Leaves before adding one: past the IPv6 top address at would wrap to 0 and the sweep
        // would start again.
        if (end == top) break;
        at = end + 1;
    }
    // Added to what is there, so one counts can gather several calls, such as one per family.
    for (const Head &h : heads) counts->read += h.source->read;
    return !have_pending || flush();
}

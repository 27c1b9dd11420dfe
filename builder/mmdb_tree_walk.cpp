/*
 * Walks the search tree of an MMDB file and gives out its data records as address ranges with
 * value ids. Orvane_mmdb_sources makes one source for a 32-bit tree, and one for IPv4 and one for
 * IPv6 for a 128-bit tree, each with a cursor that holds a stack of frames still to visit. A
 * reader calls cursor_next, which gets a data record from next_data, works out its range and has
 * Orvane_mmdb_value_of decode it. Frames come in ascending address order, and the prefixes in the
 * cursor's skips are passed over. same_subtrees uses the same walk to compare two subtrees.
 */
#include "builder/mmdb_tree_walk.h"

#include <cstdio>

#include "builder/mmdb_record_values.h"
#include "builder/progress.h"

namespace {

using Cursor = OrvaneMmdbCursor;

bool read_node(Cursor *c, uint64_t record, MMDB_search_node_s *node, std::string *error) {
    // A healthy tree reaches each node of a part once; a damaged one may loop.
    if (++c->nodes_read > c->node_limit) {
        *error = "damaged search tree: it reaches nodes more than once";
        return false;
    }
    int status = MMDB_read_node(&c->input->mmdb, uint32_t(record), node);
    if (status != MMDB_SUCCESS) {
        *error = std::string("damaged search tree: ") + MMDB_strerror(status);
        return false;
    }
    if (node->left_record_type == MMDB_RECORD_TYPE_INVALID ||
        node->right_record_type == MMDB_RECORD_TYPE_INVALID) {
        *error = "damaged search tree: a record points outside the file";
        return false;
    }
    return true;
}

// Depth 0 is the top bit: bit 31 of a 32-bit tree, bit 127 of a 128-bit one. depth must be below
// tree_bits, or the shift count goes negative.
OrvaneU128 bit_at(int tree_bits, int depth) {
    return OrvaneU128(1) << (tree_bits - 1 - depth);
}

// Follows the path of prefix down to depth; the record found there (a leaf above depth
// stands for the whole prefix).
bool descend(Cursor *c, OrvaneU128 prefix, int depth, Cursor::Frame *found, std::string *error) {
    *found = {0, MMDB_RECORD_TYPE_SEARCH_NODE, depth, prefix, 0};
    int bits = c->input->tree_bits;
    // found keeps the full depth even when the loop ends early. A data leaf at ::/64 comes back as
    // a frame for ::/96, so the IPv4 source gives out that part of it and no more.
    for (int d = 0; d < depth && found->type == MMDB_RECORD_TYPE_SEARCH_NODE; ++d) {
        MMDB_search_node_s node;
        if (!read_node(c, found->record, &node, error)) return false;
        bool right = (prefix & bit_at(bits, d)) != 0;
        found->record = right ? node.right_record : node.left_record;
        found->type = right ? node.right_record_type : node.left_record_type;
        found->data_offset = right ? node.right_record_entry.offset : node.left_record_entry.offset;
    }
    return true;
}

// 1 when the subtree holds a data record, 0 when not, -1 on damage.
int subtree_has_data(Cursor *c, uint64_t record, uint8_t type, int depth, std::string *error) {
    std::vector<std::pair<uint64_t, int>> stack;
    if (type == MMDB_RECORD_TYPE_DATA) return 1;
    if (type == MMDB_RECORD_TYPE_SEARCH_NODE) stack.push_back({record, depth});
    while (!stack.empty()) {
        auto [r, d] = stack.back();
        stack.pop_back();
        if (d >= c->input->tree_bits) {
            *error = "damaged search tree: deeper than an address";
            return -1;
        }
        MMDB_search_node_s node;
        // Reads made here count against the same node_limit as the cursor's own walk.
        if (!read_node(c, r, &node, error)) return -1;
        if (node.left_record_type == MMDB_RECORD_TYPE_DATA ||
            node.right_record_type == MMDB_RECORD_TYPE_DATA) {
            return 1;
        }
        if (node.left_record_type == MMDB_RECORD_TYPE_SEARCH_NODE)
            stack.push_back({node.left_record, d + 1});
        if (node.right_record_type == MMDB_RECORD_TYPE_SEARCH_NODE)
            stack.push_back({node.right_record, d + 1});
    }
    return 0;
}

// The skipped prefix that frame is, or -1; covers: a skipped prefix lies inside frame.
int skip_at(const Cursor *c, const Cursor::Frame &f, bool *covers) {
    int bits = c->input->tree_bits;
    *covers = false;
    // Every skipped prefix starts with 0000, 2001 or 2002: most frames are ruled out here.
    if (c->skips.empty()) return -1;
    // The top 16 bits are complete only from depth 16 on, so shorter frames go on to the loop. So
    // does 2001:db8::/32, which the loop then turns down. The shift by 112 takes a 128-bit tree,
    // the only kind given skips.
    unsigned top = unsigned(f.prefix >> 112);
    if (f.depth >= 16 && top != 0 && top != 0x2001 && top != 0x2002) return -1;
    for (size_t i = 0; i < c->skips.size(); ++i) {
        const Cursor::Skip &s = c->skips[i];
        // A skip shorter than the frame needs no test: the walk comes down from the root bit by
        // bit and has dropped the skip's own frame before it could get below it.
        if (s.depth < f.depth) continue;
        // Depth 0 is set apart because a shift by all 128 bits is undefined.
        OrvaneU128 mask = f.depth == 0 ? 0 : ~OrvaneU128(0) << (bits - f.depth);
        if ((s.prefix & mask) != f.prefix) continue;
        if (s.depth == f.depth) return int(i);
        *covers = true;
    }
    return -1;
}

// Gives the message at most once for the shared state, and returns false only on damage. A part
// that leads to the IPv4 subtree itself holds no data of its own and passes in silence.
bool skip_notice(Cursor *c, const Cursor::Frame &f, const Cursor::Skip &s, std::string *error) {
    OrvaneMmdbShared *shared = c->input->shared;
    if (!s.notice || shared->notice_given) return true;
    if (f.type == MMDB_RECORD_TYPE_SEARCH_NODE && f.record == c->ipv4_root) return true;
    int has_data = subtree_has_data(c, f.record, f.type, f.depth, error);
    if (has_data <= 0) return has_data == 0;
    shared->notice_given = true;
    Orvane_message(
        "%s: the 6to4 (2002::/16) or Teredo (2001::/32) part holds data "
        "of its own; it is left out, as lookups of those addresses are answered from "
        "the IPv4 table",
        c->input->path.c_str());
    return true;
}

// The walk's next data record, as a frame; OrvaneSourceEnd after the last.
OrvaneSourceStatus next_data(Cursor *c, Cursor::Frame *data, std::string *error) {
    int bits = c->input->tree_bits;
    while (!c->stack.empty()) {
        Cursor::Frame f = c->stack.back();
        c->stack.pop_back();
        if (f.type == MMDB_RECORD_TYPE_EMPTY) continue;
        bool covers;
        int skip = skip_at(c, f, &covers);
        if (skip >= 0) {
            if (!skip_notice(c, f, c->skips[size_t(skip)], error)) return OrvaneSourceError;
            continue;
        }
        if (f.type == MMDB_RECORD_TYPE_SEARCH_NODE || covers) {
            if (f.depth >= bits) {
                *error = "damaged search tree: deeper than an address";
                return OrvaneSourceError;
            }
            // A data record that covers a skipped prefix is cut in two like a node, and both
            // halves keep its data. A record at 2002::/15 becomes 2002::/16, which is skipped, and
            // 2003::/16, which is given out.
            Cursor::Frame left = f, right = f;
            if (f.type == MMDB_RECORD_TYPE_SEARCH_NODE) {
                MMDB_search_node_s node;
                if (!read_node(c, f.record, &node, error)) return OrvaneSourceError;
                left = {node.left_record, node.left_record_type, 0, 0,
                        node.left_record_entry.offset};
                right = {node.right_record, node.right_record_type, 0, 0,
                         node.right_record_entry.offset};
            }
            left.depth = right.depth = f.depth + 1;
            left.prefix = f.prefix;
            right.prefix = f.prefix | bit_at(bits, f.depth);
            // The left half is pushed last and so popped first. This gives the ascending addresses
            // that next_run needs to find neighbours.
            c->stack.push_back(right);
            c->stack.push_back(left);
            continue;
        }
        *data = f;
        return OrvaneSourceNext;
    }
    return OrvaneSourceEnd;
}

// The first and last address of a data record's network, in tree bits.
void network_of(const Cursor *c, const Cursor::Frame &f, OrvaneU128 *from, OrvaneU128 *to) {
    int host_bits = c->input->tree_bits - f.depth;
    // A /24 in a 32-bit tree has 8 host bits, so host is 255. At depth 0 of a 128-bit tree the
    // shift would be by 128, which is undefined, so all ones are written directly.
    OrvaneU128 host = host_bits == 128 ? ~OrvaneU128(0) : (OrvaneU128(1) << host_bits) - 1;
    *from = f.prefix;
    *to = f.prefix | host;
}

OrvaneSourceStatus cursor_next(void *state, OrvaneSourceRange *range, std::string *error) {
    Cursor *c = static_cast<Cursor *>(state);
    Cursor::Frame f;
    OrvaneSourceStatus status = next_data(c, &f, error);
    if (status != OrvaneSourceNext) return status;
    // A data record: one network.
    int bits = c->input->tree_bits;
    MMDB_entry_s entry{&c->input->mmdb, f.data_offset};
    network_of(c, f, &range->from, &range->to);
    // The IPv4 root of a 128-bit tree sits at depth 96, so a record at depth 120 is a /24.
    range->prefix = f.depth - c->base_depth;
    if (c->family == 4 && bits == 128) {
        range->from &= 0xFFFFFFFFu;
        range->to &= 0xFFFFFFFFu;
    }
    ++c->input->networks[c->family == 4 ? 0 : 1];
    ++c->source->read;
    if (!Orvane_mmdb_value_of(c->input, entry, &range->value, error)) {
        *error = Orvane_range_text(c->family, *range) + ": " + *error;
        return OrvaneSourceError;
    }
    const std::vector<uint32_t> &remap = c->input->shared->remap;
    // Ids go out as they are while remap is empty. Once it is filled, an id at or past its size
    // has no entry, and the walk stops there.
    if (!remap.empty()) {
        if (range->value >= remap.size()) {
            *error = "the data changed between the two walks";
            return OrvaneSourceError;
        }
        range->value = remap[range->value];
    }
    return OrvaneSourceNext;
}

// Runs of neighbouring networks with the same data record, one at a time.
struct DataRun {
    Cursor cursor;
    bool live = false;
    OrvaneU128 from = 0, to = 0;
    uint32_t offset = 0;
    // The frame that ended the last run. next_data has already popped it, so it is kept here to
    // start the next run.
    Cursor::Frame ahead{};
    bool have_ahead = false;
};

bool next_run(DataRun *run, std::string *error) {
    run->live = false;
    for (;;) {
        Cursor::Frame f;
        if (run->have_ahead) {
            f = run->ahead;
            run->have_ahead = false;
        } else {
            OrvaneSourceStatus status = next_data(&run->cursor, &f, error);
            if (status == OrvaneSourceError) return false;
            // live is still true here if a run was open, so the last run is handed out; the call
            // after it finds the stack empty.
            if (status == OrvaneSourceEnd) return true;
        }
        OrvaneU128 from, to;
        network_of(&run->cursor, f, &from, &to);
        if (run->live && (f.data_offset != run->offset || from != run->to + 1)) {
            run->ahead = f;
            run->have_ahead = true;
            return true;
        }
        if (!run->live) run->from = from, run->offset = f.data_offset;
        run->to = to;
        run->live = true;
    }
}

// Whether the subtrees at a and b, both at depth 96, hold the same data records for the
// same IPv4 addresses.
bool same_subtrees(OrvaneMmdbInput *in, const Cursor::Frame &a, const Cursor::Frame &b,
                   uint64_t node_limit, bool *same, std::string *error) {
    // Runs are compared, not nodes, so two subtrees that cut the same range differently still
    // match. Data is compared by offset: equal records stored at two places count as different.
    DataRun runs[2];
    const Cursor::Frame *roots[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        runs[i].cursor.input = in;
        runs[i].cursor.node_limit = node_limit;
        runs[i].cursor.stack.push_back(*roots[i]);
    }
    const OrvaneU128 ipv4_bits = 0xFFFFFFFFu;
    for (;;) {
        if (!next_run(&runs[0], error) || !next_run(&runs[1], error)) return false;
        if (runs[0].live != runs[1].live) break;
        if (!runs[0].live) {
            *same = true;
            return true;
        }
        // The two roots differ above the low 32 bits, so only the IPv4 part of each address is
        // compared.
        if ((runs[0].from & ipv4_bits) != (runs[1].from & ipv4_bits) ||
            (runs[0].to & ipv4_bits) != (runs[1].to & ipv4_bits) ||
            runs[0].offset != runs[1].offset) {
            break;
        }
    }
    *same = false;
    return true;
}

}  // namespace

bool Orvane_mmdb_sources(OrvaneMmdbInput *in, OrvaneMmdbWalk *walk,
                         std::vector<OrvaneRangeSource *> *sources, std::string *error) {
    // walk owns the cursors and sources, while the caller's list gets bare pointers. Those from an
    // earlier call with the same walk are dead after these two lines.
    walk->cursors.clear();
    walk->sources.clear();
    in->networks[0] = in->networks[1] = 0;
    // The depth checks alone would not end a looping tree in useful time: a node whose two records
    // both lead back to it doubles the frames at each level. A file of 1000 nodes allows 5024
    // reads per cursor.
    uint64_t limit = 4 * uint64_t(in->mmdb.metadata.node_count) + 1024;
    auto add = [&](int family, const Cursor::Frame &root, const char *part) {
        auto c = std::make_unique<Cursor>();
        c->input = in;
        c->family = family;
        c->base_depth = root.depth;
        c->node_limit = limit;
        c->stack.push_back(root);
        auto s = std::make_unique<OrvaneRangeSource>();
        s->name = in->path + part;
        s->family = family;
        s->state = c.get();
        s->next = cursor_next;
        c->source = s.get();
        sources->push_back(s.get());
        walk->cursors.push_back(std::move(c));
        walk->sources.push_back(std::move(s));
        return walk->cursors.back().get();
    };
    if (in->tree_bits == 32) {
        add(4, {0, MMDB_RECORD_TYPE_SEARCH_NODE, 0, 0, 0}, "");
        return true;
    }
    Cursor probe;
    probe.input = in;
    probe.node_limit = limit;
    const OrvaneU128 mapped = OrvaneU128(0xFFFF) << 32;
    Cursor::Frame v4, m4;
    if (!descend(&probe, 0, 96, &v4, error) || !descend(&probe, mapped, 96, &m4, error)) {
        return false;
    }
    add(4, v4, " (::/96)");
    // Writers alias ::ffff:0:0/96 to the IPv4 subtree. A subtree of its own is left out:
    // IPv4 addresses are looked up in ::/96, and ::ffff:a.b.c.d as a.b.c.d. Said when it
    // holds other data than ::/96.
    if (!in->mapped_compared && m4.type != MMDB_RECORD_TYPE_EMPTY &&
        !(m4.record == v4.record && m4.type == v4.type)) {
        bool same;
        if (!same_subtrees(in, v4, m4, limit, &same, error)) {
            *error = "::ffff:0:0/96: " + *error;
            return false;
        }
        if (!same) {
            Orvane_message(
                "%s: ::ffff:0:0/96 holds other data than ::/96; it is "
                "left out, as IPv4 addresses are looked up in ::/96",
                in->path.c_str());
        }
    }
    // Set on the first call, so a second walk of this input neither compares nor gives the message
    // again.
    in->mapped_compared = true;
    Cursor *v6 = add(6, {0, MMDB_RECORD_TYPE_SEARCH_NODE, 0, 0, 0}, "");
    // UINT64_MAX is above any 32-bit node number, so when ::/96 is no subtree, skip_notice takes
    // no part for another way into it.
    v6->ipv4_root = v4.type == MMDB_RECORD_TYPE_SEARCH_NODE ? v4.record : UINT64_MAX;
    // The first two give no message here: ::/96 is what the IPv4 source reads, and the mapped part
    // was compared above. A new prefix whose first 16 bits differ from these must also be let
    // through by the quick test in skip_at.
    v6->skips = {{0, 96, false},
                 {mapped, 96, false},
                 {OrvaneU128(0x2002) << 112, 16, true},
                 {OrvaneU128(0x20010000) << 96, 32, true}};
    return true;
}

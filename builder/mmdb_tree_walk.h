// The walk of an MMDB search tree, node by node (MMDB_read_node): each part of the tree a
// range source (builder/range_merge.h) whose networks come out in ascending order, depth
// first, lower half first, each with the value id of its data record.
//
// IPv4 in an IPv6 tree: the ::/96 subtree gives the IPv4 networks, as lookups read them;
// ::ffff:0:0/96, when it is not an alias of it, is left out (said when its data differ).
// The 6to4 (2002::/16) and Teredo (2001::/32) subtrees are skipped: lookups of those forms
// are answered from the IPv4 table.
#ifndef ORVANE_BUILDER_MMDB_TREE_WALK_H
#define ORVANE_BUILDER_MMDB_TREE_WALK_H

#include <memory>
#include <string>
#include <vector>

#include "builder/mmdb_input.h"
#include "builder/range_merge.h"

// A walk of one part of the tree. Leaves that cover a skipped prefix are split down to it.
struct OrvaneMmdbCursor {
    struct Frame {
        uint64_t record;
        uint8_t type;
        int depth;
        OrvaneU128 prefix;     // in tree bits
        uint32_t data_offset;  // of a data record
    };
    struct Skip {
        OrvaneU128 prefix;
        int depth;
        bool notice;  // say so when it holds data of its own
    };
    OrvaneMmdbInput *input = nullptr;
    OrvaneRangeSource *source = nullptr;
    int family = 4;
    int base_depth = 0;  // depth of the part's root: 96 for IPv4 in an IPv6 tree
    std::vector<Frame> stack;
    std::vector<Skip> skips;
    uint64_t ipv4_root = 0;  // the ::/96 record of an IPv6 tree (aliases point to it)
    uint64_t nodes_read = 0, node_limit = 0;
};

// One pass over an input's tree: its cursors and the sources that read them.
struct OrvaneMmdbWalk {
    std::vector<std::unique_ptr<OrvaneMmdbCursor>> cursors;
    std::vector<std::unique_ptr<OrvaneRangeSource>> sources;
};

// Sets up walk afresh (cursors at the start of each part of the input's tree) and appends
// its sources to sources. Called once per pass; the sources live as long as walk.
bool Orvane_mmdb_sources(OrvaneMmdbInput *input, OrvaneMmdbWalk *walk,
                         std::vector<OrvaneRangeSource *> *sources, std::string *error);

#endif

// The fields of an MMDB data record, read with MMDB_aget_value along the input's paths
// (its preset's, or each record by the built-in layout it holds fields of) and kept as a
// value id: each distinct record is decoded once, and the networks that share it are
// answered from the input's offset map.
#ifndef ORVANE_BUILDER_MMDB_RECORD_VALUES_H
#define ORVANE_BUILDER_MMDB_RECORD_VALUES_H

#include <cstdint>
#include <string>

#include "builder/mmdb_input.h"

// The value id of the record at entry, decoding it the first time it is met; false with a
// message for a record that cannot be read as one (not a map, a value of the wrong kind, a
// text over 255 bytes).
bool Orvane_mmdb_value_of(OrvaneMmdbInput *input, MMDB_entry_s entry, uint32_t *id,
                          std::string *error);

#endif

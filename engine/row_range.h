// The range of a found row, inside the engine: read from the probe the search found it in.
#ifndef ORVANE_ENGINE_ROW_RANGE_H
#define ORVANE_ENGINE_ROW_RANGE_H

#include "engine/storage.h"
#include "orvane/orvane.h"

// The addresses row holds, as the lookup answers them: from its start to one below the next
// row's start; in the IPv4 table a next start at the top address (the closing start) also
// takes the top address, which the search looks up one lower. family is the table's, 4 or 6.
// row is one Orvane_find_row gave: its probe holds the row's start just before its columns
// and the next row's start just after them.
void Orvane_row_range(int family, OrvaneRow row, OrvaneRange *range);

#endif

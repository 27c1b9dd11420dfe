// The top address of each family (255.255.255.255, ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff)
// is the file's closing start, which ends the last range: no range of that address alone
// can be written. 255.255.255.255 is answered from the range below it, the IPv6 one finds
// nothing. Such a range is left out with a notice naming it, rather than refusing the whole
// input.
#ifndef ORVANE_BUILDER_TOP_ADDRESS_H
#define ORVANE_BUILDER_TOP_ADDRESS_H

#include <string>

#include "orvane/orvane_writer.h"

// True when range starts at the top address of its family, and so holds that alone.
bool Orvane_starts_at_top(const OrvaneWriterRange &range);

// Says on standard error that the data of input's top address of family is left out.
void Orvane_top_address_left_out(const std::string &input, int family);

#endif

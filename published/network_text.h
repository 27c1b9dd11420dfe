// ORVANE_NETWORK's text: the range a lookup found the address in. A range that is one prefix
// is written as CIDR ("1.2.3.0/24", "2001:db8::/32"), any other as its first and last address
// joined by a dash ("1.2.3.0-1.2.3.9"), in the family of the table that answered: IPv4 also
// for ::ffff:a.b.c.d and the other IPv6 forms that are looked up as IPv4. Addresses are
// written as inet_ntop writes them (IPv6 in lower case with the longest run of zeros as ::).
#ifndef ORVANE_PUBLISHED_NETWORK_TEXT_H
#define ORVANE_PUBLISHED_NETWORK_TEXT_H

#include "orvane/orvane.h"

// Two IPv6 texts of at most 45 characters each, the dash and the NUL.
constexpr int ORVANE_NETWORK_BUFFER = 96;

// The range as text, in buffer; "" for a range of neither family.
const char *Orvane_format_network(const OrvaneRange &range, char (&buffer)[ORVANE_NETWORK_BUFFER]);

#endif

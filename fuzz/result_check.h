// Checks on lookup results shared by the fuzz targets. A failed check prints what differed
// on standard error and aborts, which libFuzzer records as a crash with its input.
#ifndef ORVANE_FUZZ_RESULT_CHECK_H
#define ORVANE_FUZZ_RESULT_CHECK_H

#include "orvane/orvane.h"

// Aborts with message (and the address text, when given) unless condition holds.
void Orvane_fuzz_require(bool condition, const char *message, const char *text);

// Two results of the same lookup (say FileIo and MemoryCache): both null, or equal in every
// text and bit for bit in every number (a damaged file can hold NaN).
void Orvane_fuzz_require_same(const OrvaneResult *a, const OrvaneResult *b, const char *text);

// An error result: every text is message, every number 0.
void Orvane_fuzz_require_error(const OrvaneResult *result, const char *message, const char *text);

// Every text of a result is present and terminated: reading each one whole must not fault
// (ASan reports a text that runs past its allocation).
void Orvane_fuzz_touch_texts(const OrvaneResult *result);

// Looks text up through Orvane_lookup_view and requires what Orvane_lookup gave (result):
// nothing found exactly when result is null, each text the same bytes, each number the same
// bits, and every text a fixed one or inside the image (MemoryCache) or the view (FileIo).
void Orvane_fuzz_require_view(const OrvaneDatabase *database, const char *text, FieldMask mask,
                              const OrvaneResult *result);

// Looks text up through Orvane_lookup_view_range: the plain view's outcome, and a found row's
// range of the address's family holding the address.
void Orvane_fuzz_require_range(const OrvaneDatabase *database, const char *text, FieldMask mask);

#endif

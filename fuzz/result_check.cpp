/*
 * Compares the different ways of asking the engine the same question and stops the process at the
 * first disagreement. The checks walk orvane_fields, where a null text member marks a number, so a
 * new table row is covered without a change here. They end in Orvane_fuzz_require, which returns
 * only when its condition holds, so later lines may rely on earlier checks.
 */
#include "fuzz/result_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "orvane/fields.h"

void Orvane_fuzz_require(bool condition, const char *message, const char *text) {
    if (condition) return;
    std::fprintf(stderr, "orvane fuzz check failed: %s (address text \"%s\")\n", message,
                 text != nullptr ? text : "");
    std::abort();
}

void Orvane_fuzz_require_same(const OrvaneResult *a, const OrvaneResult *b, const char *text) {
    // Past this check one null means both are null, so testing a alone is enough.
    Orvane_fuzz_require((a == nullptr) == (b == nullptr), "one result null, the other not", text);
    if (a == nullptr) return;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text != nullptr) {
            Orvane_fuzz_require(std::strcmp(a->*field.text, b->*field.text) == 0, field.name, text);
        } else {
            float x = a->*field.number, y = b->*field.number;
            // Bits are compared because NaN never equals itself under ==.
            Orvane_fuzz_require(std::memcmp(&x, &y, sizeof x) == 0, field.name, text);
        }
    }
}

void Orvane_fuzz_require_error(const OrvaneResult *result, const char *message, const char *text) {
    Orvane_fuzz_require(result != nullptr, "no error result", text);
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text != nullptr) {
            Orvane_fuzz_require(std::strcmp(result->*field.text, message) == 0, field.name, text);
        } else {
            Orvane_fuzz_require(result->*field.number == 0.0f, field.name, text);
        }
    }
}

namespace {

// Length is tested first so that size - t.length cannot wrap. With size 100, a 3-byte text at
// offset 97 passes (97 <= 97) and one at 98 fails.
bool inside(OrvaneText t, const void *base, uint64_t size) {
    auto *begin = static_cast<const char *>(base);
    return t.data >= begin && t.length <= size && uint64_t(t.data - begin) <= size - t.length;
}

// Matches by content, not by pointer. An empty text also counts, so its data pointer is never
// checked for placement.
bool fixed(OrvaneText t) {
    for (const char *f : {ORVANE_UNAVAILABLE, ORVANE_INVALID_ADDRESS, ORVANE_IPV6_MISSING}) {
        if (t.length == std::strlen(f) && std::memcmp(t.data, f, t.length) == 0) return true;
    }
    return t.length == 0;
}

}  // namespace

void Orvane_fuzz_require_view(const OrvaneDatabase *database, const char *text, FieldMask mask,
                              const OrvaneResult *result) {
    static thread_local OrvaneView view;
    int found = Orvane_lookup_view(database, text, mask, &view);
    Orvane_fuzz_require(found >= -1 && found <= 1, "view returns another value", text);
    // An error lookup (-1) must pair with a non-null result, so error texts go through the field
    // comparison below too.
    Orvane_fuzz_require((found == 0) == (result == nullptr), "view and lookup disagree on found",
                        text);
    if (result == nullptr) return;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text == nullptr) {
            float x = view.*field.view_number, y = result->*field.number;
            Orvane_fuzz_require(std::memcmp(&x, &y, sizeof x) == 0, field.name, text);
            continue;
        }
        OrvaneText t = view.*field.view_text;
        const char *owned = result->*field.text;
        // The length drives the comparison because a text may hold NUL bytes; the owned copy must
        // end exactly there.
        Orvane_fuzz_require(std::memcmp(owned, t.data, t.length) == 0 && owned[t.length] == '\0',
                            field.name, text);
        // Static texts lie in neither region, so they are accepted before the access mode picks
        // which region to test.
        bool placed = fixed(t) || (database->access_mode == MemoryCache
                                       ? inside(t, database->memory_image, database->file_size)
                                       : inside(t, view.storage, sizeof view.storage));
        Orvane_fuzz_require(placed, "view text outside the image and the view", text);
    }
}

void Orvane_fuzz_require_range(const OrvaneDatabase *database, const char *text, FieldMask mask) {
    static thread_local OrvaneView view;
    OrvaneRange range{};
    int found = Orvane_lookup_view_range(database, text, mask, &view, &range);
    // The second lookup refills the same view; only the return values are compared, and range
    // keeps what the first call wrote.
    Orvane_fuzz_require(found == Orvane_lookup_view(database, text, mask, &view),
                        "the range's lookup and the plain one disagree", text);
    if (found != 1) return;
    // Whatever the file holds, the range found holds the address.
    OrvaneAddress address = Orvane_parse_address(text);
    Orvane_fuzz_require(range.first.kind == address.kind && range.last.kind == address.kind,
                        "range of another family", text);
    if (address.kind == 4) {
        Orvane_fuzz_require(range.first.ipv4_number <= address.ipv4_number &&
                                address.ipv4_number <= range.last.ipv4_number,
                            "IPv4 range without the address", text);
    } else {
        // Network byte order puts the highest byte first, so memcmp orders addresses numerically.
        // Both ends are inclusive.
        Orvane_fuzz_require(std::memcmp(range.first.ipv6_bytes, address.ipv6_bytes, 16) <= 0 &&
                                std::memcmp(address.ipv6_bytes, range.last.ipv6_bytes, 16) <= 0,
                            "IPv6 range without the address", text);
    }
}

void Orvane_fuzz_touch_texts(const OrvaneResult *result) {
    if (result == nullptr) return;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text == nullptr) continue;
        const char *t = result->*field.text;
        Orvane_fuzz_require(t != nullptr, field.name, "(text missing)");
        // 255 is the most a single length byte can express. strlen also reads the text through to
        // its terminator.
        Orvane_fuzz_require(std::strlen(t) <= 255, field.name, "(text over 255 bytes)");
    }
}

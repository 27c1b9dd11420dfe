// Result records, the answers whose every text is its own allocation: made from a view, so
// that they hold exactly what Orvane_lookup_view gives; release.
#include "engine/result.h"

#include <cstdlib>
#include <cstring>

#include "orvane/fields.h"

namespace {

// The length is widened before 1 is added, so the sum cannot wrap in a narrower type. An empty
// text still gets one byte, so null means only that memory ran out.
char *copy_text(OrvaneText text) {
    auto *out = static_cast<char *>(std::malloc(size_t(text.length) + 1));
    if (out == nullptr) return nullptr;
    if (text.length > 0) std::memcpy(out, text.data, text.length);
    out[text.length] = '\0';
    return out;
}

}  // namespace

OrvaneResult *Orvane_result_from_view(const OrvaneView *view) {
    // Zeroed so that texts not copied yet are null: when a copy fails halfway,
    // Orvane_release_result can walk the whole field table and free just those made.
    auto *result = static_cast<OrvaneResult *>(std::calloc(1, sizeof(OrvaneResult)));
    if (result == nullptr) return nullptr;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text == nullptr) {
            result->*field.number = view->*field.view_number;
            continue;
        }
        result->*field.text = copy_text(view->*field.view_text);
        if (result->*field.text == nullptr) {
            Orvane_release_result(result);
            return nullptr;
        }
    }
    return result;
}

void Orvane_release_result(OrvaneResult *result) {
    if (result == nullptr) return;
    // The texts go before the result, which holds their pointers; free ignores the null ones of a
    // partly filled result.
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text != nullptr) std::free(result->*field.text);
    }
    std::free(result);
}

// Null stands alike for no database, a lookup that gave 0 and memory running out.
OrvaneResult *Orvane_lookup(const OrvaneDatabase *database, const char *text, FieldMask mask) {
    if (database == nullptr) return nullptr;
    OrvaneView view;
    if (Orvane_lookup_view(database, text, mask, &view) == 0) return nullptr;
    return Orvane_result_from_view(&view);
}

OrvaneResult *Orvane_lookup_all(const OrvaneDatabase *database, const char *text) {
    return Orvane_lookup(database, text, ORVANE_ALL_FIELDS);
}

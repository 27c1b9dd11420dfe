// OrvaneResult and OrvaneView against the field table of orvane/fields.h, at compile time,
// once for the whole build instead of in every file that includes the header.
#include <cstddef>
#include <type_traits>

#include "orvane/fields.h"

// The records hold the table's fields and nothing else: each field a member of each record,
// a text or a number as its kind says; in OrvaneView the texts side by side in table order,
// then the numbers, then the storage of one 256-byte block per field; in OrvaneResult the
// texts in table order and the numbers together, in table order, among them.
namespace orvane_fields_check {

constexpr bool is_number(int field) {
    return orvane_fields[field].number != nullptr;
}
constexpr int count(bool numbers, int below = OrvaneFieldCount) {
    int n = 0;
    for (int f = 0; f < below; ++f) n += is_number(f) == numbers;
    return n;
}
constexpr size_t view_offset(int field) {
    return is_number(field) ? count(false) * sizeof(OrvaneText) + count(true, field) * sizeof(float)
                            : count(false, field) * sizeof(OrvaneText);
}

// The members of an aggregate without arrays or nested records: the most initializers it
// takes.
struct any_value {
    template <typename T>
    operator T() const;
};
template <typename T, typename... Values>
constexpr int member_count() {
    if constexpr (requires { T{Values{}..., any_value{}}; }) {
        return member_count<T, Values..., any_value>();
    } else {
        return int(sizeof...(Values));
    }
}

#define ORVANE_RESULT_OFFSET(name, ...) offsetof(OrvaneResult, name),
constexpr size_t result_offsets[OrvaneFieldCount] = {ORVANE_FIELD_TABLE(ORVANE_RESULT_OFFSET)};
#undef ORVANE_RESULT_OFFSET

constexpr bool result_in_table_order() {
    int last_text = -1, last_number = -1;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        int &last = is_number(f) ? last_number : last_text;
        size_t step = is_number(f) ? sizeof(float) : sizeof(char *);
        if (last >= 0 && (is_number(f) ? result_offsets[f] != result_offsets[last] + step
                                       : result_offsets[f] <= result_offsets[last])) {
            return false;
        }
        last = f;
    }
    size_t texts = count(false) * sizeof(char *), numbers = count(true) * sizeof(float);
    size_t padded = (numbers + alignof(char *) - 1) / alignof(char *) * alignof(char *);
    return sizeof(OrvaneResult) == texts + padded;
}

#define ORVANE_TYPE_Text char *
#define ORVANE_TYPE_CountryLong char *
#define ORVANE_TYPE_Float float
#define ORVANE_TYPE_DecimalText float
#define ORVANE_VIEW_TYPE_Text OrvaneText
#define ORVANE_VIEW_TYPE_CountryLong OrvaneText
#define ORVANE_VIEW_TYPE_Float float
#define ORVANE_VIEW_TYPE_DecimalText float
#define ORVANE_CHECK_MEMBERS(name, Enum, kind, ...)                                    \
    static_assert(std::is_same_v<decltype(OrvaneResult::name), ORVANE_TYPE_##kind>,    \
                  "OrvaneResult::" #name ": the type its kind asks for");              \
    static_assert(std::is_same_v<decltype(OrvaneView::name), ORVANE_VIEW_TYPE_##kind>, \
                  "OrvaneView::" #name ": the type its kind asks for");                \
    static_assert(offsetof(OrvaneView, name) == view_offset(OrvaneField##Enum),        \
                  "OrvaneView::" #name ": its place among the texts, or among the numbers");
ORVANE_FIELD_TABLE(ORVANE_CHECK_MEMBERS)
#undef ORVANE_CHECK_MEMBERS
#undef ORVANE_VIEW_TYPE_DecimalText
#undef ORVANE_VIEW_TYPE_Float
#undef ORVANE_VIEW_TYPE_CountryLong
#undef ORVANE_VIEW_TYPE_Text
#undef ORVANE_TYPE_DecimalText
#undef ORVANE_TYPE_Float
#undef ORVANE_TYPE_CountryLong
#undef ORVANE_TYPE_Text

static_assert(member_count<OrvaneResult>() == OrvaneFieldCount,
              "OrvaneResult: one member for each field of the table");
static_assert(result_in_table_order(),
              "OrvaneResult: the table's texts in its order, its numbers together in its order");
static_assert(offsetof(OrvaneView, storage) ==
                  count(false) * sizeof(OrvaneText) + count(true) * sizeof(float),
              "OrvaneView: nothing between the fields and the storage");
static_assert(sizeof(OrvaneView::storage) == OrvaneFieldCount * 256,
              "OrvaneView: one storage block per field");

}  // namespace orvane_fields_check

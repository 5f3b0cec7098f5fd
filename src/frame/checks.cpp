// Out-of-line messages of the argument checks (see checks.hpp).
#include "frame/checks.hpp"

namespace kf {

// Builds the messages for failed argument checks and throws them as std::invalid_argument. The
// inline checks in the header compare first and call in here only on failure, passing the values
// they saw. These functions therefore trust that a fault exists, and none of them returns. Only
// throw_bad_indptr tests its values again, to tell which fault it was.
void throw_short(const char* what, std::uint64_t have, std::uint64_t need, const char* why) {
    throw std::invalid_argument(std::string(what) + " holds " + std::to_string(have) + " elements, fewer than the " +
                                std::to_string(need) + " " + why);
}

void throw_bad_indptr(const char* indptr_name, std::uint64_t pos, std::int64_t begin, std::int64_t end,
                      std::uint64_t entries, const char* entries_name) {
    const std::string at = std::string(indptr_name) + "[" + std::to_string(pos) + "]";
    const std::string next = std::string(indptr_name) + "[" + std::to_string(pos + 1) + "]";
    // The caller's unsigned comparison lumps all faults together, so they are separated here on
    // the signed values, first offset before second.
    if (begin < 0)
        throw std::invalid_argument(at + " = " + std::to_string(begin) + " is negative");
    // The cast keeps the value because negative offsets were reported above.
    if (static_cast<std::uint64_t>(begin) > entries)
        throw std::invalid_argument(at + " = " + std::to_string(begin) + " runs past the " + std::to_string(entries) +
                                    " stored entries of " + entries_name);
    // This also catches a negative end: begin 2 and end -1 reads as a decrease, although the
    // caller saw -1 as a huge offset.
    if (end < begin)
        throw std::invalid_argument(next + " = " + std::to_string(end) + " is below " + at + " = " +
                                    std::to_string(begin) + " (offsets must not decrease)");
    // No test is needed here: with begin in range and end not below it, only end > entries is
    // left. For example, begin 3, end 9 and 7 entries blames the second offset.
    throw std::invalid_argument(next + " = " + std::to_string(end) + " runs past the " + std::to_string(entries) +
                                " stored entries of " + entries_name);
}

// Takes the value already as text, so the signed and unsigned variants share one wording.
static std::string index_message(const char* array, std::uint64_t pos, const std::string& value, std::uint64_t bound,
                                 const char* target, const char* items) {
    return std::string(array) + "[" + std::to_string(pos) + "] = " + value + " is out of range for " + target + " (" +
           std::to_string(bound) + " " + items + ")";
}

void throw_bad_index(const char* array, std::uint64_t pos, std::int64_t value, std::uint64_t bound,
                     const char* target, const char* items) {
    throw std::invalid_argument(index_message(array, pos, std::to_string(value), bound, target, items));
}

// Kept apart from the signed variant because 2^64 - 1 would print as -1 there.
void throw_bad_index_u(const char* array, std::uint64_t pos, std::uint64_t value, std::uint64_t bound,
                       const char* target, const char* items) {
    throw std::invalid_argument(index_message(array, pos, std::to_string(value), bound, target, items));
}

void throw_overlap(const char* a, const char* b) {
    throw std::invalid_argument(std::string(a) + " and " + std::string(b) +
                                " share memory; pass an output that does not overlap the input");
}

}  // namespace kf

namespace kf {

void throw_short_axis(const char* what, const char* axis, std::uint64_t have, std::uint64_t need, const char* why) {
    throw std::invalid_argument(std::string(what) + " has " + std::to_string(have) + " " + axis + ", fewer than the " +
                                std::to_string(need) + " " + why);
}

// An end position equal to the limit is valid, hence "runs past" instead of "out of range".
void throw_bad_end(const char* array, std::uint64_t pos, std::uint64_t value, std::uint64_t limit, const char* target,
                   const char* items) {
    throw std::invalid_argument(std::string(array) + "[" + std::to_string(pos) + "] = " + std::to_string(value) +
                                " runs past the " + std::to_string(limit) + " " + items + " of " + target);
}

}  // namespace kf

// Index sort shared by the modules: fill `indices` with 0..n-1 and order it
// ascending by a key array.  Two forms with the same contract:
//
//   kf::argsort(keys, indices, n)       comparison sort, O(n log n) worst case,
//                                       no allocation;
//   kf::RadixArgsort<K>                 LSD radix sort with its own reusable
//                                       scratch, for hot loops over many arrays.
//
// Both order the keys by one strict weak order: integers by value (unsigned
// keys as unsigned), floating-point keys by value with -0.0 equal to +0.0 and
// every NaN after every number (NaNs equal among themselves).  A plain `<` on
// floating-point keys is no strict weak order once a NaN is present, which
// makes std::sort undefined (it may run off the array); the order used here
// is safe for any input and always leaves a permutation of 0..n-1.  The order
// among equal keys is unspecified.  Nothing beyond the first n elements of
// `keys` and `indices` is read or written; n = 0 writes nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace kf {

// ---------------------------------------------------------------------------
// Key order

// Unsigned integer code of a key whose natural unsigned order is the sort
// order described above.
template <class K, class = void>
struct sort_code;

template <class K>
struct sort_code<K, std::enable_if_t<std::is_integral_v<K> && std::is_unsigned_v<K>>> {
    using type = K;
    static type of(K k) noexcept { return k; }
};

template <class K>
struct sort_code<K, std::enable_if_t<std::is_integral_v<K> && std::is_signed_v<K>>> {
    using type = std::make_unsigned_t<K>;
    static type of(K k) noexcept {
        return static_cast<type>(static_cast<type>(k) ^ (type(1) << (sizeof(K) * 8 - 1)));
    }
};

template <class K>
struct sort_code<K, std::enable_if_t<std::is_floating_point_v<K>>> {
    static_assert(sizeof(K) == 4 || sizeof(K) == 8, "float32 or float64 keys");
    using type = std::conditional_t<sizeof(K) == 4, std::uint32_t, std::uint64_t>;
    static constexpr type sign = type(1) << (sizeof(K) * 8 - 1);
    static type of(K k) noexcept {
        type bits;
        std::memcpy(&bits, &k, sizeof bits);
        // Negative numbers: all bits flipped; others: the sign bit set.
        const auto negative = static_cast<type>(static_cast<std::make_signed_t<type>>(bits) >> (sizeof(K) * 8 - 1));
        type code = bits ^ (negative | sign);
        code = k == K(0) ? sign : code;                             // -0.0 and +0.0 alike
        code = k != k ? std::numeric_limits<type>::max() : code;    // every NaN last, all alike
        return code;
    }
};

template <class K>
using sort_code_t = typename sort_code<K>::type;

// Strict weak "less" on keys matching the codes above.
template <class K>
inline bool key_less(K a, K b) noexcept {
    if constexpr (std::is_floating_point_v<K>) {
        if (b != b) return a == a;  // a number is below NaN; NaN is not below NaN
        return a < b;               // false when a is NaN, -0.0 < +0.0 is false
    } else {
        return a < b;
    }
}

// ---------------------------------------------------------------------------
// Comparison sort

template <class K>
inline void argsort(const K* keys, std::uint32_t* indices, std::uint32_t n) {
    for (std::uint32_t p = 0; p < n; ++p) indices[p] = p;
    std::sort(indices, indices + n,
              [keys](std::uint32_t a, std::uint32_t b) { return key_less(keys[a], keys[b]); });
}

// ---------------------------------------------------------------------------
// Radix sort with reusable scratch

// Sorted item: the key's code and its position in the key array.
template <class Code>
struct SortItem {
    Code code;
    std::uint32_t index;
};

template <class K>
class RadixArgsort {
  public:
    using Code = sort_code_t<K>;
    using Item = SortItem<Code>;

    // Sizes the scratch for up to n keys (may throw std::bad_alloc); sort()
    // allocates nothing when n is within the reserved size.
    void reserve(std::size_t n) {
        a_.resize(n);
        b_.resize(n);
    }

    // Sorts keys[0..n) and returns the ordered items (valid until the next
    // call): items[p].index is the p-th index of the ascending order and
    // items[p].code the code of its key.
    const Item* sort(const K* keys, std::uint32_t n) {
        if (a_.size() < n) reserve(n);
        Item* a = a_.data();
        Item* b = b_.data();
        for (std::uint32_t p = 0; p < n; ++p) a[p] = Item{sort_code<K>::of(keys[p]), p};
        if (n < kSmall) {
            std::sort(a, a + n, [](const Item& x, const Item& y) {
                return x.code < y.code || (x.code == y.code && x.index < y.index);
            });
            return a;
        }
        passes(a, b, n, std::make_integer_sequence<int, kPasses>{});
        return a;
    }

    // The same contract as kf::argsort.
    void argsort(const K* keys, std::uint32_t* indices, std::uint32_t n) {
        const Item* items = sort(keys, n);
        for (std::uint32_t p = 0; p < n; ++p) indices[p] = items[p].index;
    }

  private:
    // Least significant digit first; each pass is stable.  Keys with many
    // equal values put long runs of one digit into a pass, and a single
    // running bucket counter then serialises on its own stores; so the input
    // of a pass is read as kWays contiguous streams, interleaved, each with
    // its own counters (stream w's items go after those of streams below w
    // in every bucket, which keeps the pass stable).  Every pass is its own
    // instantiation, so the processor's memory-dependence predictions for
    // one digit do not carry over to the next.
    template <int... D>
    static void passes(Item*& a, Item*& b, std::uint32_t n, std::integer_sequence<int, D...>) {
        ((pass<D>(a, b, n) ? std::swap(a, b) : void()), ...);
    }

    template <int D>
    [[gnu::noinline]] static bool pass(const Item* __restrict from, Item* __restrict to, std::uint32_t n) noexcept {
        constexpr int shift = kDigitBits * D;
        auto digit = [](const Item& it) { return static_cast<std::uint32_t>((it.code >> shift) & kMask); };
        std::uint32_t next[kWays][kBuckets];
        std::memset(next, 0, sizeof next);
        const std::uint32_t q = n / kWays;
        for (std::uint32_t p = 0; p < q; ++p)
            for (std::uint32_t w = 0; w < kWays; ++w) ++next[w][digit(from[p + w * q])];
        for (std::uint32_t p = kWays * q; p < n; ++p) ++next[kWays - 1][digit(from[p])];
        // Bucket starts per stream; a digit that every key shares leaves
        // the order as it is.
        std::uint32_t sum = 0;
        for (std::uint32_t v = 0; v < kBuckets; ++v) {
            std::uint32_t total = 0;
            for (std::uint32_t w = 0; w < kWays; ++w) {
                const std::uint32_t c = next[w][v];
                next[w][v] = sum + total;
                total += c;
            }
            if (total == n) return false;
            sum += total;
        }
        for (std::uint32_t p = 0; p < q; ++p) {
            for (std::uint32_t w = 0; w < kWays; ++w) {
                const Item it = from[p + w * q];
                to[next[w][digit(it)]++] = it;
            }
        }
        for (std::uint32_t p = kWays * q; p < n; ++p) {
            const Item it = from[p];
            to[next[kWays - 1][digit(it)]++] = it;
        }
        return true;
    }

    static constexpr std::uint32_t kSmall = 64;
    static constexpr std::uint32_t kWays = 4;
    static constexpr int kDigitBits = 11;
    static constexpr std::uint32_t kBuckets = 1u << kDigitBits;
    static constexpr Code kMask = static_cast<Code>(kBuckets - 1);
    static constexpr int kPasses = static_cast<int>((sizeof(Code) * 8 + kDigitBits - 1) / kDigitBits);
    std::vector<Item> a_, b_;
};

}  // namespace kf

// Bin counts and weighted bin counts: counts[b] = number (or sum of the
// weights) of the elements of arr equal to b.
#pragma once

#include <sys/mman.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/checks.hpp"
#include "frame/kernel.hpp"

namespace corekit {

// A value outside [0, num_bins) is refused before it is used as an index.
[[noreturn, gnu::cold, gnu::noinline]] inline void bad_bin(std::int64_t value, std::uint64_t num_bins,
                                                          bool is_unsigned) {
    std::string v = is_unsigned ? std::to_string(static_cast<std::uint64_t>(value)) : std::to_string(value);
    throw std::invalid_argument("arr holds the value " + v + ", outside the " + std::to_string(num_bins) +
                                " bins of counts");
}

namespace bins {

// Bin numbers are compared widened like offsets (int32 with its sign,
// uint32 without): one unsigned compare against the number of bins then
// covers negative and too large values.
using kf::as_offset;

template <class A>
[[noreturn]] inline void refuse(A v, std::uint64_t num_bins) {
    bad_bin(static_cast<std::int64_t>(v), num_bins, std::is_unsigned_v<A>);
}

// What an element adds to its bin: 1 (bin_count, uint32 counts that wrap)
// or its weight (weighted_bin_count; integer weights wrap, floating ones
// are added in their own precision).
struct Ones {
    template <class R>
    R at(std::uint64_t) const {
        return R(1);
    }
};
template <class W>
struct Weights {
    const W* w;
    template <class R>
    R at(std::uint64_t i) const {
        return w[i];
    }
};

// Counts beyond this many bytes miss the cache on most additions: the bin
// of an element a few dozen places ahead is then fetched in advance.
inline constexpr std::uint64_t kFarBytes = std::uint64_t{2} << 20;
inline constexpr std::uint64_t kAhead = 32;

inline void fetch(const void* base, std::uint64_t byte_offset) {
    // Only an address is formed; a fetch never faults, and the element's bin
    // is checked before anything is read or written there.
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(base) + byte_offset), _MM_HINT_T0);
}

// acc[arr[i]] += add(i) for i in [begin, end), in ascending order.
template <class A, class R, class Add>
inline void accumulate(const A* arr, std::uint64_t begin, std::uint64_t end, R* acc, std::uint64_t num_bins,
                       const Add& add) {
    std::uint64_t i = begin;
    if (num_bins * sizeof(R) > kFarBytes) {
        for (; i + kAhead < end; ++i) {
            fetch(acc, std::min(as_offset(arr[i + kAhead]), num_bins - 1) * sizeof(R));
            const std::uint64_t b = as_offset(arr[i]);
            if (KF_UNLIKELY(b >= num_bins)) refuse(arr[i], num_bins);
            acc[b] = acc[b] + add.template at<R>(i);
        }
    }
    for (; i < end; ++i) {
        const std::uint64_t b = as_offset(arr[i]);
        if (KF_UNLIKELY(b >= num_bins)) refuse(arr[i], num_bins);
        acc[b] = acc[b] + add.template at<R>(i);
    }
}

// Elements whose bins a range share gathers at a time.
inline constexpr std::uint64_t kGather = 1024;

// For the elements [begin, end) of arr in ascending order whose bin lies in
// [b0, b0 + span): f(bin - b0, i).  Every element's bin is checked.  The
// elements of a block are gathered without a branch per element, since
// which of them fall in the range is unpredictable.
// `base` and `elem_bytes`: the counts of the range, whose bins are fetched
// ahead when they do not fit the cache.
template <class A, class F>
inline void for_bins_in_range(const A* arr, std::uint64_t begin, std::uint64_t end, std::uint64_t num_bins,
                              std::uint64_t b0, std::uint64_t span, const void* base, std::size_t elem_bytes, F&& f) {
    const bool fetch_ahead = span * elem_bytes > kFarBytes / 2;
    std::uint64_t local[kGather];
    std::uint32_t where[kGather];
    for (std::uint64_t s = begin; s < end; s += kGather) {
        const std::uint32_t m = static_cast<std::uint32_t>(std::min(kGather, end - s));
        std::uint64_t bad = 0;
        std::uint32_t k = 0;
        for (std::uint32_t j = 0; j < m; ++j) {
            const std::uint64_t b = as_offset(arr[s + j]);
            bad |= static_cast<std::uint64_t>(b >= num_bins);
            const std::uint64_t d = b - b0;
            local[k] = d;
            where[k] = j;
            k += static_cast<std::uint32_t>(d < span);
        }
        if (KF_UNLIKELY(bad)) {
            for (std::uint32_t j = 0; j < m; ++j)
                if (as_offset(arr[s + j]) >= num_bins) refuse(arr[s + j], num_bins);
        }
        if (fetch_ahead) {
            std::uint32_t q = 0;
            for (; q + 16 < k; ++q) {
                fetch(base, local[q + 16] * elem_bytes);
                f(local[q], s + where[q]);
            }
            for (; q < k; ++q) f(local[q], s + where[q]);
        } else {
            for (std::uint32_t q = 0; q < k; ++q) f(local[q], s + where[q]);
        }
    }
}

// The elements of a share of share_max that fall in a range of span of the
// num_bins bins, when bins are spread evenly.
inline double met_in_range(std::uint64_t share_max, std::uint64_t span, std::uint64_t num_bins) {
    return static_cast<double>(share_max) * static_cast<double>(span) / static_cast<double>(num_bins);
}

// A share sums in a table of the bins it meets (ShareSums) when its
// elements are few against the range's bins: at most an eighth as many
// (which bounds the table by the range's bins, and keys fit 32 bits), and
// those likely to fall in the range (bins spread evenly) at most 1/32 of
// the range's bins, below which filling and draining the table costs less
// than adding a private sum for every bin of the range.
inline bool tabled(std::uint64_t share_max, std::uint64_t span, std::uint64_t num_bins) {
    if (share_max * 8 > span || span > 0xFFFFFFFFull) return false;
    return met_in_range(share_max, span, num_bins) * 32 <= static_cast<double>(span);
}

// One share's sums per bin of a range, for a share with few elements
// against the range's bins: a table of open addressing (linear probing)
// that holds the bins met, at most half full, doubling as bins come.  A
// table of a few times the bins met stays in the cache, where a sum per bin
// of the range would not (and would have to be zeroed and read whole).  A
// bin's sum is formed from +0.0 in the order its elements are added.
template <class R>
class ShareSums {
  public:
    // expect: the bins the share is likely to meet (the table grows past it).
    explicit ShareSums(std::uint64_t expect) {
        unsigned bits = 4;
        while (bits < 31 && (std::uint64_t{1} << bits) < 2 * expect) ++bits;
        resize(bits);
    }

    void add(std::uint32_t d, R v) {
        const std::uint32_t key = d + 1;  // d < span <= 2^32 - 1
        for (std::uint64_t h = slot_of(key);; h = (h + 1) & mask_) {
            Slot& s = slots_[h];
            if (s.key == key) {
                s.sum = s.sum + v;
                return;
            }
            if (s.key == 0) {
                if (KF_UNLIKELY(2 * (used_ + 1) > slots_.size())) {
                    grow();
                    add(d, v);
                    return;
                }
                s.key = key;
                s.sum = R(0) + v;
                ++used_;
                return;
            }
        }
    }

    // f(d, sum, ahead) for every bin met, each once, in the table's order
    // (ahead: a bin a few calls later, to fetch); the table is left empty.
    template <class F>
    void drain(F&& f) {
        constexpr std::size_t kBlock = 256;
        std::uint32_t keys[kBlock];
        R sums[kBlock];
        for (std::size_t s = 0; s < slots_.size(); s += kBlock) {
            const std::size_t m = std::min(kBlock, slots_.size() - s);
            std::uint32_t k = 0;
            for (std::size_t j = 0; j < m; ++j) {  // without a branch per slot
                Slot& sl = slots_[s + j];
                keys[k] = sl.key - 1;
                sums[k] = sl.sum;
                k += static_cast<std::uint32_t>(sl.key != 0);
                sl.key = 0;
            }
            for (std::uint32_t q = 0; q < k; ++q) f(keys[q], sums[q], keys[q + 16 < k ? q + 16 : q]);
        }
        used_ = 0;
    }

  private:
    struct Slot {
        std::uint32_t key;  // bin + 1; 0: empty
        R sum;
    };
    std::vector<Slot> slots_;
    std::uint64_t mask_ = 0, used_ = 0;
    unsigned shift_ = 0;

    std::uint64_t slot_of(std::uint32_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }
    void resize(unsigned bits) {
        slots_.assign(std::size_t{1} << bits, Slot{0, R(0)});
        mask_ = (std::uint64_t{1} << bits) - 1;
        shift_ = 64 - bits;
        used_ = 0;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        resize(64 - shift_ + 1);
        for (const Slot& s : old) {
            if (s.key == 0) continue;
            std::uint64_t h = slot_of(s.key);
            while (slots_[h].key != 0) h = (h + 1) & mask_;
            slots_[h] = s;
            ++used_;
        }
    }
};

// A zero-filled work array.  Large ones are mapped fresh (the system
// supplies zero pages, so only the pages written cost anything) and ask for
// large pages, as NumPy asks for its arrays: small pages would cost a fault
// and a translation miss every 4 KiB of randomly written bins (arrays
// written too sparsely for a large page's zeroing to pay are not made: the
// elements are sorted instead).
template <class R>
class ZeroArray {
  public:
    explicit ZeroArray(std::uint64_t n) : bytes_(std::max<std::uint64_t>(n, 1) * sizeof(R)) {
        if (bytes_ >= kMapBytes) {
            void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            madvise(p, bytes_, MADV_HUGEPAGE);  // a hint: refused, the pages are merely small
#ifdef MADV_POPULATE_WRITE
            // Sums are read before they are written: a fresh page would be
            // mapped to the shared zero page at the read and replaced at the
            // write, which flushes it from every CPU the process's threads
            // ran on (a broadcast interrupt per page).  Mapped writable at
            // once, every page is allocated and zeroed here, without that
            // (a hint as well: an older system does it page by page).
            madvise(p, bytes_, MADV_POPULATE_WRITE);
#endif
            p_ = static_cast<R*>(p);
            mapped_ = true;
        } else {
            p_ = static_cast<R*>(std::calloc(bytes_, 1));
            if (!p_) throw std::bad_alloc();
        }
    }
    ~ZeroArray() {
        if (mapped_) munmap(p_, bytes_);
        else std::free(p_);
    }
    ZeroArray(const ZeroArray&) = delete;
    ZeroArray& operator=(const ZeroArray&) = delete;
    R* data() const { return p_; }
    R& operator[](std::uint64_t i) const { return p_[i]; }

  private:
    static constexpr std::uint64_t kMapBytes = std::uint64_t{1} << 21;
    std::uint64_t bytes_;
    R* p_ = nullptr;
    bool mapped_ = false;
};

// How a call is carried out.  Integer results (all counts, integer weights)
// do not depend on how the elements are split, so the split is free; the
// floating-point sums follow the shares of T = min(num_threads, n) equal
// chunks exactly (the last share's sum first, then the others' in share
// order), whichever way they are computed.
//   Serial: the calling thread, elements in order.
//   Buffers: one share per thread counts into a private buffer of all the
//     bins (the last into counts), the buffers are then added into counts,
//     split by bins.  Best when the bins are few against the elements.
//   Ranges: each of P threads owns a block of the bins and reads all the
//     elements, adding those of its bins; nothing is added afterwards and no
//     buffer is needed (floating sums keep a private sum per bin for the share
//     being read).  Best when the bins are many: the buffers' zeroing and
//     adding would outweigh the elements.
enum class Scheme { Serial, Buffers, Ranges };

struct Plan {
    Scheme scheme;
    unsigned P;  // threads
};

// Rough costs in nanoseconds, from measurements on this kind of machine: an
// addition into counts that stay in the cache, and one beyond it (a miss,
// partly hidden by fetching ahead); a range thread's look at an element;
// zeroing a bin and adding a buffer's bin (per 4 bytes of counts); a byte
// read or written by all threads together (memory bandwidth), which bounds
// the range threads' repeated reading of arr and the buffers' traffic.
inline double add_ns(std::uint64_t counts_bytes) { return counts_bytes > kFarBytes ? 4.0 : 0.7; }
inline constexpr double kScanNs = 0.4;
inline constexpr double kZeroNs = 0.1;
inline constexpr double kAddBinNs = 0.3;
inline constexpr double kByteNs = 1.0 / 30;
// Work a thread should get before it is worth starting: a team start, and
// the wait for its slowest member on a busy machine, cost about this much.
inline constexpr double kThreadNs = 250e3;
inline constexpr double kRegionNs = 30e3;

// T: the shares (min(num_threads, n), at least 2); exact: floating sums,
// whose order of additions follows the T shares.  nested: called from
// inside a parallel region, where no further threads are granted.  The
// scheme and thread count of least estimated time.
inline Plan plan(std::uint64_t n, std::size_t arr_bytes, std::uint64_t num_bins, std::size_t elem_bytes, unsigned T,
                 bool exact, bool nested) {
    const double N = static_cast<double>(n), B = static_cast<double>(num_bins);
    const double w = static_cast<double>(elem_bytes) / 4;  // words per bin
    const double ab = static_cast<double>(arr_bytes), eb = static_cast<double>(elem_bytes);
    const std::uint64_t bytes = num_bins * elem_bytes;
    const double serial = N * add_ns(bytes) + B * w * kZeroNs;
    const unsigned P_max = nested ? 1u
                                  : static_cast<unsigned>(std::min<double>(
                                        {static_cast<double>(T), static_cast<double>(std::max(1u, kf::team_limit())),
                                         std::max(1.0, serial / kThreadNs)}));
    Plan best{Scheme::Serial, 1};
    double best_ns = exact ? 1e300 : serial;
    for (unsigned P = 1; P <= P_max; ++P) {
        const double p = P;
        const double region = P > 1 ? kRegionNs : 0.0;
        // Buffers: each thread's share, then its part of zeroing and adding
        // the buffers (T - 1 of them when the shares are fixed, else P - 1;
        // fixed shares run in rounds of P, a region each).
        const double buffered = exact ? static_cast<double>(T - 1) : p - 1;
        const double rounds = exact ? std::ceil(static_cast<double>(T) / p) : 1.0;
        const double buffers =
            std::max(N / p * add_ns(bytes) + buffered * B * w * (kZeroNs + kAddBinNs) / p + B * w * kZeroNs / p,
                     (N * ab + 3 * buffered * B * eb) * kByteNs) +
            2 * rounds * region;
        // Ranges: every thread reads all elements and adds its own; fixed
        // shares also keep private sums per share and add them into counts
        // (the bins met, or all of them).
        const std::uint64_t span = (num_bins + P - 1) / P;
        double flush = 0.0;
        if (exact) {
            flush = tabled((n + T - 1) / T, span, num_bins)
                        ? N / p * add_ns(span * elem_bytes)
                        : static_cast<double>(T) * static_cast<double>(span) * w * (kZeroNs + kAddBinNs);
        }
        const double ranges = std::max(N * kScanNs + N / p * add_ns(bytes / P), p * N * ab * kByteNs) +
                              B * w * kZeroNs / p + region + flush;
        if (buffers < best_ns) best = {Scheme::Buffers, P}, best_ns = buffers;
        if (ranges < best_ns) best = {Scheme::Ranges, P}, best_ns = ranges;
    }
    return best;
}

// The counting of one call.  Region runs a parallel region: region(P, share)
// calls share(t, worker) once for each t < P and returns false when a share
// failed (the Python form raises instead); it settles the interpreter lock.
template <class A, class R, class Add>
struct Summer {
    const A* arr;
    std::uint64_t n;
    Add add;
    R* counts;
    std::uint64_t num_bins;
    unsigned T;  // shares: min(num_threads, n)
    static constexpr bool exact = std::is_floating_point_v<R>;

    void serial() const {
        std::fill(counts, counts + num_bins, R(0));
        accumulate(arr, 0, n, counts, num_bins, add);
    }

    template <class Region>
    void run(const Plan& p, Region&& region) const {
        switch (p.scheme) {
            case Scheme::Serial: serial(); return;
            case Scheme::Ranges: ranges(p.P, region); return;
            case Scheme::Buffers: buffers(p.P, region); return;
        }
    }

    // Each thread zeroes and fills counts over its block of bins.
    template <class Region>
    void ranges(unsigned P, Region&& region) const {
        region(P, [&](unsigned t, unsigned) {
            const kf::Range bb = kf::block_range(num_bins, P, t);
            const std::uint64_t b0 = bb.begin, span = bb.end - bb.begin;
            R* acc = counts + b0;
            std::fill(acc, acc + span, R(0));
            if (span == 0) {
                // Still check every element, as the other threads do.
                for_bins_in_range(arr, 0, n, num_bins, b0, 0, acc, sizeof(R), [](std::uint64_t, std::uint64_t) {});
                return;
            }
            if constexpr (!exact) {
                for_bins_in_range(arr, 0, n, num_bins, b0, span, acc, sizeof(R),
                                  [&](std::uint64_t d, std::uint64_t i) { acc[d] = acc[d] + add.template at<R>(i); });
            } else {
                // The last share's sums straight into counts, then each other
                // share's sums, formed from zero in a private sum per bin, are
                // added in share order.  A bin that a share does not touch
                // adds +0.0, which changes no sum formed from +0.0 (such a
                // sum is never -0.0, and a NaN stays the same NaN), so a
                // share may add only the bins it touched.
                const kf::Range last = kf::chunk_range(n, T, T - 1);
                for_bins_in_range(arr, last.begin, last.end, num_bins, b0, span, acc, sizeof(R),
                                  [&](std::uint64_t d, std::uint64_t i) { acc[d] = acc[d] + add.template at<R>(i); });
                // A share with few elements against the range's bins sums
                // them in a table of the bins it meets and adds only those,
                // each once (the order between bins changes nothing); a
                // larger one sums into a private array of the range's bins,
                // zero pages until touched, added whole.
                const std::uint64_t share_max = (n + T - 1) / T;
                if (tabled(share_max, span, num_bins)) {
                    ShareSums<R> sums(static_cast<std::uint64_t>(met_in_range(share_max, span, num_bins)) + 1);
                    const bool far = span * sizeof(R) > kFarBytes / 2;
                    for (unsigned s = 0; s + 1 < T; ++s) {
                        const kf::Range c = kf::chunk_range(n, T, s);
                        for_bins_in_range(arr, c.begin, c.end, num_bins, b0, span, nullptr, 0,
                                          [&](std::uint64_t d, std::uint64_t i) {
                            sums.add(static_cast<std::uint32_t>(d), add.template at<R>(i));
                        });
                        sums.drain([&](std::uint32_t d, R sum, std::uint32_t ahead) {
                            if (far) fetch(acc, std::uint64_t{ahead} * sizeof(R));
                            acc[d] = acc[d] + sum;
                        });
                    }
                    return;
                }
                ZeroArray<R> sum(span);
                for (unsigned s = 0; s + 1 < T; ++s) {
                    const kf::Range c = kf::chunk_range(n, T, s);
                    for_bins_in_range(arr, c.begin, c.end, num_bins, b0, span, sum.data(), sizeof(R),
                                      [&](std::uint64_t d, std::uint64_t i) { sum[d] = sum[d] + add.template at<R>(i); });
                    for (std::uint64_t d = 0; d < span; ++d) {
                        acc[d] = acc[d] + sum[d];
                        sum[d] = R(0);
                    }
                }
            }
        });
    }

    // Shares of equal chunks: the last counts into counts, every other one
    // into a private buffer; the buffers are then added in share order,
    // split by bins.  With fixed shares (floating sums) the T shares run in
    // rounds of at most P, each round's buffers added before the next, so
    // that at most P buffers exist at a time.
    template <class Region>
    void buffers(unsigned P, Region&& region) const {
        const unsigned S = exact ? T : P;  // shares
        const unsigned buffered = S - 1;
        std::vector<std::unique_ptr<ZeroArray<R>>> buf(std::min(buffered, P));
        unsigned next = 0;
        bool first = true;
        while (first || next < buffered) {
            const unsigned k = std::min(buffered - next, first ? P - 1 : P);
            const unsigned jobs = k + (first ? 1u : 0u);
            const unsigned base = next;
            const bool ok = region(jobs, [&](unsigned job, unsigned) {
                if (job == k) {  // the last share, first round only
                    const kf::Range r = kf::chunk_range(n, S, S - 1);
                    std::fill(counts, counts + num_bins, R(0));
                    accumulate(arr, r.begin, r.end, counts, num_bins, add);
                } else {
                    const kf::Range r = kf::chunk_range(n, S, base + job);
                    if (buf[job]) std::fill(buf[job]->data(), buf[job]->data() + num_bins, R(0));
                    else buf[job] = std::make_unique<ZeroArray<R>>(num_bins);
                    accumulate(arr, r.begin, r.end, buf[job]->data(), num_bins, add);
                }
            });
            if (!ok) return;
            if (k > 0) {
                const unsigned adders = static_cast<unsigned>(std::min<double>(
                    P, std::max(1.0, static_cast<double>(num_bins) * k * kAddBinNs / kThreadNs)));
                auto add_block = [&](unsigned t, unsigned) {
                    const kf::Range r = kf::block_range(num_bins, adders, t);
                    for (unsigned s = 0; s < k; ++s) {
                        const R* src = buf[s]->data();
                        for (std::uint64_t b = r.begin; b < r.end; ++b) counts[b] = counts[b] + src[b];
                    }
                };
                if (adders <= 1) add_block(0, 0);
                else if (!region(adders, add_block)) return;
            }
            next += k;
            first = false;
        }
    }
};

}  // namespace bins

}  // namespace corekit

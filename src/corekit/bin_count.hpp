// Bin counts: counts[b] = number of elements of arr equal to b.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/checks.hpp"
#include "frame/kernel.hpp"

namespace corekit {

// A value outside [0, num_bins) is refused before it is used as an index.
[[noreturn]] inline void bad_bin(std::int64_t value, std::uint64_t num_bins, bool is_unsigned) {
    std::string v = is_unsigned ? std::to_string(static_cast<std::uint64_t>(value)) : std::to_string(value);
    throw std::invalid_argument("arr holds the value " + v + ", outside the " + std::to_string(num_bins) +
                                " bins of counts");
}

template <class A>
inline void count_range(const A* arr, std::uint64_t begin, std::uint64_t end, std::uint32_t* counts,
                        std::uint64_t num_bins) {
    for (std::uint64_t i = begin; i < end; ++i) {
        // One unsigned compare covers negative and too large values.
        std::uint64_t b = static_cast<std::uint64_t>(static_cast<std::int64_t>(arr[i]));
        if (b >= num_bins) bad_bin(static_cast<std::int64_t>(arr[i]), num_bins, std::is_unsigned_v<A>);
        ++counts[b];
    }
}

// The counting scheme shared by the Python and the C-level forms.  The caller
// has settled the interpreter lock: `region` runs the parallel part (it gets
// a callable to run over the shares and must re-raise or report errors).
//
// Shares are equal chunks of arr over T = min(num_threads, n) logical
// threads.  The last share counts straight into counts (zeroing it first);
// every other share counts into the buffer of the thread that runs it, and
// the buffers are added into counts afterwards.  Integer additions wrap, so
// the result never depends on T or on how many threads the runtime grants.
template <class A>
struct BinCounter {
    const A* arr;
    std::uint64_t n;
    std::uint32_t* counts;
    std::uint64_t num_bins;
    unsigned T;

    BinCounter(const A* a, std::uint64_t len, std::uint32_t* c, std::uint64_t bins, std::uint32_t num_threads)
        : arr(a), n(len), counts(c), num_bins(bins),
          T(static_cast<unsigned>(std::min<std::uint64_t>(num_threads, len))) {}

    // counts is zeroed while arr is still read: they must not share memory.
    void require_apart() const {
        if (kf::ranges_overlap(counts, num_bins * sizeof(std::uint32_t), arr, n * sizeof(A)))
            kf::throw_overlap("counts", "arr");
    }

    bool serial() const { return T <= 1; }

    void run_serial() const {
        std::fill(counts, counts + num_bins, 0u);
        count_range(arr, 0, n, counts, num_bins);
    }

    // buffers: one (initially empty) per thread of the team; sized by the
    // thread that uses it.
    void share(unsigned t, unsigned worker, std::vector<std::vector<std::uint32_t>>& buffers) const {
        kf::Range r = kf::chunk_range(n, T, t);
        if (t == T - 1) {
            std::fill(counts, counts + num_bins, 0u);
            count_range(arr, r.begin, r.end, counts, num_bins);
        } else {
            auto& buffer = buffers[worker];
            if (buffer.size() != num_bins) buffer.assign(num_bins, 0u);
            count_range(arr, r.begin, r.end, buffer.data(), num_bins);
        }
    }

    void add_buffers(const std::vector<std::vector<std::uint32_t>>& buffers) const {
        for (const auto& buffer : buffers) {
            if (buffer.size() != num_bins) continue;  // the thread counted only the last share
            for (std::uint64_t b = 0; b < num_bins; ++b) counts[b] += buffer[b];
        }
    }
};

}  // namespace corekit

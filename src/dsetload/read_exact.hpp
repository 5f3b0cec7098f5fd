// Positioned reads with bounded retries, shared by every phase of the reader.
//
// A range is read as a loop of requests of at most 32 MiB; short reads carry
// on with the remainder.  Interrupted reads are retried at once, reads that
// would block at most 50 times per range (sleeping 2, 3, ..., 51 ms) and I/O
// errors at most 6 times per range (sleeping 20, 40, ..., 640 ms), however
// many requests the range takes.  A caller that reads one range in several
// calls (to decode it piece by piece) passes one RetryBudget to all of them,
// so the range still has one budget.  Failures
// are recorded as an int code in the call's shared `error` by atomic exchange
// (the code stored last is the one reported): -1 for an unexpected end of
// file, else the error number.  Workers never touch the interpreter.
#pragma once

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "frame/interrupts.hpp"

namespace dsetload {

using u64 = std::uint64_t;

inline constexpr u64 kPiece = u64{1} << 25;  // largest single request (32 MiB)
inline constexpr unsigned kWouldBlockBudget = 50;
inline constexpr unsigned kIoErrorBudget = 6;
inline constexpr u64 kLargestOffset = static_cast<u64>(std::numeric_limits<off_t>::max());

// The wake-up socket is drained at most once per kPollInterval by any of the
// workers (a read of the socket is a system call that all workers would
// otherwise make after every request, contending for the socket's lock);
// between drains the workers look at the flag only.
inline constexpr std::int64_t kPollInterval = 1000000;  // ns

inline std::int64_t coarse_now() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// State shared by the workers of one call.
struct Shared {
    int fd;
    kf::WakeupSocket& wake;
    std::atomic<int> error{0};
    std::atomic<std::int64_t> next_poll{0};

    Shared(int descriptor, kf::WakeupSocket& w) : fd(descriptor), wake(w) {}

    void record(int code) noexcept { error.exchange(code, std::memory_order_acq_rel); }
    bool interrupted() noexcept {
        if (wake.interrupted()) return true;
        const std::int64_t now = coarse_now();
        std::int64_t due = next_poll.load(std::memory_order_relaxed);
        if (now < due || !next_poll.compare_exchange_strong(due, now + kPollInterval, std::memory_order_relaxed))
            return false;
        return wake.poll();
    }
    // The check point between units of work.  It always follows a
    // read_exact, which looked for an interrupt after its last read, so it
    // only looks at the flags.
    bool stopped() const noexcept { return error.load(std::memory_order_acquire) != 0 || wake.interrupted(); }
};

inline void sleep_ms(unsigned ms) noexcept {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Sum that saturates instead of wrapping (an offset past every file).
inline u64 add_saturating(u64 a, u64 b) noexcept { return a > ~u64{0} - b ? ~u64{0} : a + b; }

// Retries left to one byte range: would-block failures and I/O errors seen
// so far, counted over every request of the range.
struct RetryBudget {
    unsigned would_block = 0;
    unsigned io_errors = 0;
};

// Reads exactly `count` bytes at file offset `offset` to `destination`,
// drawing retries from `budget`.
// Returns with all bytes in place and nothing recorded, with a code recorded
// in sh.error, or early without a record once an interrupt was seen.  An
// interrupt is looked for after every successful request (see Shared).
inline void read_exact(Shared& sh, u64 offset, void* destination, u64 count, RetryBudget& budget) noexcept {
    auto* dst = static_cast<unsigned char*>(destination);
    // A range that reaches past the largest file offset lies past the end of
    // any file.
    if (count > kLargestOffset || offset > kLargestOffset - count) {
        sh.record(-1);
        return;
    }
    u64 done = 0;
    unsigned& would_block = budget.would_block;
    unsigned& io_errors = budget.io_errors;
    while (done < count) {
        const u64 n = std::min(count - done, kPiece);
        const ssize_t got = ::pread(sh.fd, dst + done, static_cast<size_t>(n), static_cast<off_t>(offset + done));
        if (got > 0) {
            if (sh.interrupted()) return;
            done += static_cast<u64>(got);
            continue;
        }
        if (got == 0) {
            sh.record(-1);
            return;
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            if (++would_block > kWouldBlockBudget) {
                sh.record(EAGAIN);
                return;
            }
            sleep_ms(would_block + 1);
            continue;
        }
        if (e == EIO) {
            if (++io_errors > kIoErrorBudget) {
                sh.record(EIO);
                return;
            }
            sleep_ms(10u << io_errors);
            continue;
        }
        sh.record(e != 0 ? e : EIO);
        return;
    }
}

// A range read in one call: a budget of its own.
inline void read_exact(Shared& sh, u64 offset, void* destination, u64 count) noexcept {
    RetryBudget budget;
    read_exact(sh, offset, destination, count, budget);
}

}  // namespace dsetload

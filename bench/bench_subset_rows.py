"""parallel_subset_2d against NumPy's row gathers, row width by row width.

Random row numbers (half as many as the input has rows) select rows of
widths from 4 bytes to 16 KiB, both element types, into outputs of a given
size: by default 8 to 128 MiB, either side of every size at which the copy
changes its way (15/17 MiB: inputs of 32 MiB, from which rows of up to 16
bytes are prefetched; 17/30 MiB: outputs of 24 MiB, from which whole lines
are streamed into outputs already written; 30/34 MiB: inputs of 64 MiB,
from which rows of up to one line are prefetched and rows of 217-255 bytes
take the library's copy; 60/68 MiB: inputs of 128 MiB, from which rows of
two lines are prefetched).  Each case is timed
like with like, alternately, best of several runs:

- touched: into an output already written once, against
  np.take(A, idx, axis=0, out=out, mode="clip"), which writes there directly;
- fresh: np.empty + ours against A[idx], which allocates its result (both
  pay the page faults of a new output).

Ours runs at 1 thread and at all cores of the affinity mask.  A line per
width prints NumPy's time, ours and the ratio (NumPy / ours, above 1 = ours
faster; each ratio takes NumPy's time from the compare that timed ours at
that thread count, and the NumPy column shows the one of the 1-thread
compare) and, at all cores, the speed-up over 1 thread and the fraction of the
machine's streaming read bandwidth that the bytes moved (rows read and
written) reach.  Each block ends with the smallest ratio per column, and the
run with the smallest over all blocks.  Every result is compared with NumPy's
bytes; a disagreement ends the run with status 1.

    flock /tmp/kelvo-bench.lock env PYTHONPATH=... python bench/bench_subset_rows.py \
        [--sizes 8,15,17,30,34,60,68,128] [--types uint32,uint64] [--widths 4,260,...]

--same times NumPy against itself in ours' place (same compares, same
retiming): its ratios show how far apart identical code lands in this
harness on this machine, the spread within which a ratio is a tie.  A line
ends with the CPU time that went elsewhere while the width ran, to other
work on this machine or to the host in its place, where that came to a
tenth of one CPU or more.

The all-core figures only mean something with the bench lock held (the
machine is shared); a full run takes a few minutes, so split it by --sizes
or --types to keep each locked run short.
"""
import argparse
import sys

import numpy as np

from bench_cellvet import read_bandwidth
from harness import ALL_CORES, LEVEL, best_time, cpu_elsewhere, elsewhere_note, fmt, load

# Row widths in bytes: narrow rows, among them those NumPy copies inline (4,
# 8, 16 and 32 bytes), either side of the widths where the copy changes its
# way (16, 64 and 128 bytes: prefetched narrow rows; 136 and 200 bytes:
# streamed into written outputs from 192 bytes, 256 where the copy assembles
# lines in a buffer; 200 and 240 bytes: the library's copy out of large
# inputs), widths that are no multiple of 64 bytes, and wide rows up to
# 16 KiB.
WIDTHS = [4, 8, 12, 16, 24, 32, 44, 64, 68, 120, 128, 136, 200, 240, 256, 264, 400, 800, 1200, 2000, 2560, 4000,
          4096, 8000, 12000, 16384]

ck = load("corekit")
rng = np.random.default_rng(0)
FAILED = []
SAME = False  # --same: NumPy in ours' place


def repeat_for(nbytes):
    """Rounds per compare: a call into a small output lasts about a
    millisecond, where one delayed call decides little among 15."""
    return 15 if nbytes <= 34 << 20 else 5


# A compare whose ratio misses its target is run again, up to this many
# times, both sides as often, each keeping its best over all rounds (one
# delayed call can decide a compare on the shared machine; a real miss stays
# one).  The line of such a width ends with how many compares it took.
RETIME = 2


def compare(ours, theirs, repeat, per_round=1, target=1.0):
    """Best times of two callables, run alternately after one warm run each;
    each runs `per_round` times per round (a short run at all cores is easily
    delayed by another process on the shared machine), both as often, so
    that neither best time is taken from more samples.  Returns the two best
    times and the number of compares run (more than one when theirs / ours
    fell below `target`)."""
    ours(), theirs()
    t_ours = t_theirs = float("inf")
    runs = 0
    while True:
        runs += 1
        for _ in range(repeat):
            for _ in range(per_round):
                t_ours = min(t_ours, best_time(ours, 1, warm=False))
                t_theirs = min(t_theirs, best_time(theirs, 1, warm=False))
        if runs > RETIME or t_theirs / t_ours >= target:
            return t_ours, t_theirs, runs


def check(label, got, want):
    if not (got.shape == want.shape and got.tobytes() == want.tobytes()):
        print(f"   DISAGREE: {label}", flush=True)
        FAILED.append(label)


def run_block(pool, dtype, size_mib, widths, bandwidth, worst, Ts):
    item = np.dtype(dtype).itemsize
    N = Ts[-1]
    print(f"\n== {np.dtype(dtype).name}, {size_mib} MiB outputs, random rows (level {LEVEL}, threads 1/{N})")
    head = (f"{'row bytes':>9} | {'np.take':>9} {'ours@1':>9} {'ratio':>6} {f'ours@{N}':>9} {'ratio':>6} {f'{N}/1':>5}"
            f" {'bw':>4} | {'A[idx]':>9} {'fresh@1':>9} {'ratio':>6} {f'fresh@{N}':>9} {'ratio':>6} {f'{N}/1':>5}")
    print(head)
    cols = ["touched@1", f"touched@{N}", f"speed-up touched {N}/1", "fresh@1", f"fresh@{N}", f"speed-up fresh {N}/1"]
    block = {c: (float("inf"), None) for c in cols}
    for w in widths:
        if w % item:
            continue
        ncols = w // item
        n_out = max(1, (size_mib << 20) // w)
        n_in = 2 * n_out
        X = pool[: n_in * w].view(dtype).reshape(n_in, ncols)
        idx = rng.integers(0, n_in, n_out).astype(np.int64)
        repeat = repeat_for(n_out * w)
        elsewhere = cpu_elsewhere()
        want = X[idx]
        # Touched outputs: both write into the same array, so that neither
        # gains from where its pages happen to lie.
        out = np.ones((n_out, ncols), dtype)
        t_take = {}
        t_touched = {}
        runs = 1
        for T in Ts:
            mine = (lambda: np.take(X, idx, axis=0, out=out, mode="clip")) if SAME else \
                (lambda: ck.parallel_subset_2d(X, idx, out, T))
            t_touched[T], t_take[T], k = compare(mine,
                                                 lambda: np.take(X, idx, axis=0, out=out, mode="clip"), repeat,
                                                 1 if T == 1 else 3, 3.0 if T > 1 and size_mib >= 64 else 1.0)
            runs = max(runs, k)
            out[...] = 1
            ck.parallel_subset_2d(X, idx, out, T)
            check(f"{np.dtype(dtype).name} {size_mib} MiB {w} B touched T={T}", out, want)
        out[...] = 1
        np.take(X, idx, axis=0, out=out, mode="clip")
        check(f"{np.dtype(dtype).name} {size_mib} MiB {w} B np.take", out, want)
        del out
        # Fresh outputs.
        t_fancy = {}
        t_fresh = {}
        for T in Ts:
            def fresh(T=T):
                if SAME:
                    return X[idx]
                o = np.empty((n_out, ncols), dtype)
                ck.parallel_subset_2d(X, idx, o, T)
                return o
            t_fresh[T], t_fancy[T], k = compare(fresh, lambda: X[idx], repeat, 1 if T == 1 else 3,
                                                0.95 if T == 1 else 1.0)
            runs = max(runs, k)
            check(f"{np.dtype(dtype).name} {size_mib} MiB {w} B fresh T={T}", fresh(), want)
        del want
        # Each ratio takes NumPy's time from the compare that timed ours at
        # that thread count (alternating with it, as many rounds).
        r = {"touched@1": t_take[1] / t_touched[1], f"touched@{N}": t_take[N] / t_touched[N],
             f"speed-up touched {N}/1": t_touched[1] / t_touched[N],
             "fresh@1": t_fancy[1] / t_fresh[1], f"fresh@{N}": t_fancy[N] / t_fresh[N],
             f"speed-up fresh {N}/1": t_fresh[1] / t_fresh[N]}
        note = elsewhere_note(elsewhere)
        bw = 2 * n_out * w / t_touched[N] / bandwidth[1]
        print(f"{w:>9} | {fmt(t_take[1]):>9} {fmt(t_touched[1]):>9} {r['touched@1']:>5.2f}x {fmt(t_touched[N]):>9}"
              f" {r[f'touched@{N}']:>5.2f}x {r[f'speed-up touched {N}/1']:>4.2f}x {bw:>4.0%} |"
              f" {fmt(t_fancy[1]):>9} {fmt(t_fresh[1]):>9} {r['fresh@1']:>5.2f}x {fmt(t_fresh[N]):>9}"
              f" {r[f'fresh@{N}']:>5.2f}x {r[f'speed-up fresh {N}/1']:>4.2f}x"
              + (f"  (compared up to {runs}x)" if runs > 1 else "")
              + note, flush=True)
        for c in cols:
            if r[c] < block[c][0]:
                block[c] = (r[c], w)
            key = (c, size_mib >= 64)
            if r[c] < worst.get(key, (float("inf"),))[0]:
                worst[key] = (r[c], f"{np.dtype(dtype).name} {size_mib} MiB {w} B")
    print("smallest ratio per column: " + "; ".join(f"{c} {v:.2f}x ({w} B)" for c, (v, w) in block.items()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="8,15,17,30,34,60,68,128", help="output sizes in MiB")
    ap.add_argument("--types", default="uint32,uint64")
    ap.add_argument("--widths", default=",".join(map(str, WIDTHS)), help="row widths in bytes")
    ap.add_argument("--threads", default=f"1,{ALL_CORES}", help="the two thread counts compared")
    ap.add_argument("--same", action="store_true", help="NumPy against itself: the spread of a tie")
    args = ap.parse_args()
    global SAME
    SAME = args.same
    sizes = [int(s) for s in args.sizes.split(",")]
    types = [np.dtype(t).type for t in args.types.split(",")]
    widths = [int(w) for w in args.widths.split(",")]
    Ts = [int(t) for t in args.threads.split(",")]
    bandwidth = read_bandwidth()
    # One pool of random bytes serves every input: 2 output sizes' worth.
    pool = rng.integers(0, 256, 2 * (max(sizes) << 20) + max(widths) * 2, dtype=np.uint8)
    worst = {}
    for dtype in types:
        for size in sizes:
            run_block(pool, dtype, size, widths, bandwidth, worst, Ts)
    print("\nsmallest ratio of the run:")
    for (c, big), (v, case) in sorted(worst.items()):
        print(f"  {c:<24} {'outputs >= 64 MiB' if big else 'outputs < 64 MiB':<18} {v:.2f}x ({case})")
    if FAILED:
        print("\nresults that disagree with NumPy's:\n  " + "\n  ".join(FAILED))
        sys.exit(1)


if __name__ == "__main__":
    main()

"""Shape sweeps: one shape axis at a time, ours against the plain NumPy/SciPy way.

A sweep script (bench/sweep_<module>.py) describes, for each public function,
cases that vary one axis while the others stay realistic:

    from sweep import Sweep, ALL_CORES
    s = Sweep("getnnz_csr", "np.diff(indptr)")
    s.case("rows=1e5 int32", ours=lambda T: run_ours(T), plain=lambda: np.diff(indptr))
    s.done()

`ours(T)` runs our function at T threads and returns its result (an array,
a scalar or a tuple of them); `plain()` returns the plain way's result.  Each
case checks both results alike (`check(ours_result, plain_result)` -> bool,
default: exact equality), then times `plain` and `ours` at 1 thread and at all
cores of the affinity mask, alternately, best of `repeat` rounds; a callable
faster than a few milliseconds is looped so that each timing covers at least
`MIN_TIMING` seconds, after one untimed call.  A line per case prints the
plain time, ours at each thread count with its ratio (plain / ours, above 1 =
ours faster), the speed-up from 1 thread to all cores, and the check.  `done()` prints the
function's worst cases: the lowest 1-thread ratio among cases whose plain
way takes at least 1 ms, and the lowest speed-up (all cores against one).

The machine is shared, and one delayed call among a few rounds can decide a
case: a case that misses a target (ours slower than the plain way at 1
thread where that takes at least 1 ms, or slower at all cores than at one)
is timed again after a pause of a second, every callable as often as before
and alternately, up to RETIME more times, each keeping its best over all
rounds; its line says how many times.  A case that still misses is a real
miss: the extra rounds give both sides the same samples.  A line also says
how much CPU time went elsewhere while the case ran, to other work on this
machine or to the host in its place (the steal time of /proc/stat), where
that came to a tenth of one CPU or more.
KELVO_SWEEP_FILTER=<regex> runs only the cases whose "function: label" it
matches.

Run one module's sweeps with `python bench/sweep_corekit.py`, or all of them
with `python bench/sweep_all.py`, which ends with the summary table (worst
case per function) and exits 1 when a check disagreed.
"""
import math
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import ALL_CORES, LEVEL, cpu_elsewhere, elsewhere_note, fmt, load  # noqa: E402,F401

# Timings of the plain way shorter than this are not held to the targets
# (the bound), and each measured call is looped up to this length.
MIN_PLAIN = 1e-3
MIN_TIMING = float(os.environ.get("KELVO_SWEEP_MIN_TIMING", "0.004"))
REPEAT = int(os.environ.get("KELVO_SWEEP_REPEAT", "5"))
RETIME = int(os.environ.get("KELVO_SWEEP_RETIME", "2"))
RETIME_PAUSE = 1.0  # seconds before timing a case again
FILTER = os.environ.get("KELVO_SWEEP_FILTER")
THREADS = sorted({1, ALL_CORES})
# Every function's summary, in the order the sweeps ran (sweep_all reads it).
SUMMARY = []
FAILED = []


def _equal(a, b):
    import numpy as np

    if isinstance(a, tuple) or isinstance(b, tuple):
        return len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b))
    return bool(np.array_equal(np.asarray(a), np.asarray(b)))


def _loops(fn):
    """How many calls make one timing of at least MIN_TIMING, judged from the
    fastest of three calls that follow a warm one (a first call may wait for
    a team of threads to wake, and would leave a short call unlooped)."""
    fn()
    t = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return max(1, min(10_000, math.ceil(MIN_TIMING / max(t, 1e-7))))


def _time(fn, number):
    """Mean time of `number` calls in a row, after one untimed call: the
    other callables of the case ran in between, and a team of threads that
    went to sleep meanwhile wakes in that call (on a virtual machine whose
    idle CPUs the host takes back, that alone can take 10 ms)."""
    fn()
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


class Sweep:
    def __init__(self, function, plain, threaded=True):
        """threaded=False: the function takes no thread count, so ours runs
        once per round and the all-core columns and the speed-up stay empty."""
        self.function = function
        self.plain = plain
        self.threads = THREADS if threaded else [1]
        self.cases = []
        print(f"\n== {function} against {plain} (level {LEVEL}, threads {'/'.join(map(str, THREADS))})")
        head = f"{'case':<44} {'plain':>10}"
        for T in THREADS:
            head += f" {f'ours@{T}':>10} {'ratio':>7}"
        print(head + f" {f'{THREADS[-1]}/1':>6}  check", flush=True)

    def _misses(self, best):
        slow1 = best["plain"] >= MIN_PLAIN and best[1] > best["plain"]
        return slow1 or best[self.threads[-1]] > best[1]

    def case(self, label, ours, plain, check=None, repeat=None):
        if FILTER and not re.search(FILTER, f"{self.function}: {label}"):
            return
        repeat = repeat or REPEAT
        check = check or _equal
        want = plain()
        ok = True
        for T in self.threads:
            ok = ok and bool(check(ours(T), want))
        del want
        runs = {"plain": plain, **{T: (lambda T=T: ours(T)) for T in self.threads}}
        loops = {k: _loops(fn) for k, fn in runs.items()}
        best = {k: float("inf") for k in runs}
        retimed = 0
        elsewhere = cpu_elsewhere()
        while True:
            for _ in range(repeat):
                for k, fn in runs.items():
                    best[k] = min(best[k], _time(fn, loops[k]))
            if retimed == RETIME or not self._misses(best):
                break
            retimed += 1
            # Another guest's burst on the host can slow a team for a second
            # or more: the next rounds start after a pause.
            time.sleep(RETIME_PAUSE)
        t_plain = best["plain"]
        ratios = {T: t_plain / best[T] if best[T] > 0 else float("inf") for T in self.threads}
        line = f"{label:<44} {fmt(t_plain):>10}"
        for T in THREADS:
            line += f" {fmt(best[T]):>10} {ratios[T]:>6.2f}x" if T in best else f" {'-':>10} {'-':>7}"
        if len(self.threads) > 1:
            speedup = best[1] / best[THREADS[-1]] if best[THREADS[-1]] > 0 else float("inf")
            line += f" {speedup:>5.2f}x"
        else:
            speedup = None
            line += f" {'-':>6}"
        line += f"  {'agree' if ok else 'DISAGREE'}"
        if retimed:
            line += f"  (timed {retimed + 1}x)"
        # CPU time that went elsewhere while the case ran, on this guest or
        # on the host in its place: a miss with it is suspect (another
        # guest's memory traffic does not show here).
        line += elsewhere_note(elsewhere)
        print(line, flush=True)
        if not ok:
            FAILED.append(f"{self.function}: {label}")
        self.cases.append(dict(label=label, plain=t_plain, ours=best, ratios=ratios, speedup=speedup, ok=ok))

    def done(self):
        if not self.cases:  # every case filtered out
            return None
        timed = [c for c in self.cases if c["plain"] >= MIN_PLAIN]
        worst1 = min(timed, key=lambda c: c["ratios"][1], default=None)
        N = self.threads[-1]
        worstN = min(timed, key=lambda c: c["ratios"][N], default=None) if N != 1 else None
        # Thread scaling is held for every case, however small.
        scaled = [c for c in self.cases if c["speedup"] is not None]
        worst_speed = min(scaled, key=lambda c: c["speedup"], default=None)
        entry = dict(function=self.function, plain=self.plain, cases=len(self.cases),
                     worst1=worst1 and (worst1["label"], worst1["ratios"][1]),
                     worstN=worstN and (worstN["label"], worstN["ratios"][N]),
                     speedup=worst_speed and (worst_speed["label"], worst_speed["speedup"]),
                     ok=all(c["ok"] for c in self.cases))
        SUMMARY.append(entry)
        print(f"-- worst of {self.function}: " + describe(entry), flush=True)
        return entry


def describe(e):
    parts = []
    if e["worst1"]:
        parts.append(f"1 thread {e['worst1'][1]:.2f}x ({e['worst1'][0]})")
    else:
        parts.append("no case whose plain way takes 1 ms")
    if e["worstN"] and THREADS[-1] != 1:
        parts.append(f"{THREADS[-1]} threads {e['worstN'][1]:.2f}x ({e['worstN'][0]})")
    if e["speedup"] and THREADS[-1] != 1:
        parts.append(f"least speed-up {e['speedup'][1]:.2f}x ({e['speedup'][0]})")
    if not e["ok"]:
        parts.append("a check DISAGREES")
    return "; ".join(parts)


def summary_table(entries=None):
    """The worst case per function, as a Markdown table."""
    entries = SUMMARY if entries is None else entries
    N = THREADS[-1]
    rows = [f"| function | plain way | cases | worst at 1 thread | worst at {N} threads | least speed-up {N}/1 | checks |",
            "|---|---|---|---|---|---|---|"]
    for e in entries:
        w1 = f"{e['worst1'][1]:.2f}x ({e['worst1'][0]})" if e["worst1"] else "-"
        wN = f"{e['worstN'][1]:.2f}x ({e['worstN'][0]})" if e["worstN"] else "-"
        sp = f"{e['speedup'][1]:.2f}x ({e['speedup'][0]})" if e["speedup"] else "-"
        rows.append(f"| `{e['function']}` | `{e['plain']}` | {e['cases']} | {w1} | {wN} | {sp} | "
                    f"{'agree' if e['ok'] else 'DISAGREE'} |")
    return "\n".join(rows)


def finish():
    """End of a sweep script run on its own: the table and the exit status."""
    print("\n" + summary_table())
    if FAILED:
        print("\nchecks that disagree:\n  " + "\n  ".join(FAILED))
        sys.exit(1)

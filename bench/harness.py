"""Small timing harness for the benchmarks in this directory.

Usage from a benchmark script:

    from harness import Bench, ALL_CORES
    b = Bench("bin_count vs np.bincount, 1e8 int32 values")
    b.compare("1 thread", lambda: ours(..., 1), lambda: reference(...))
    b.compare(f"{ALL_CORES} threads", lambda: ours(..., ALL_CORES), lambda: reference(...))

Each call times both callables (best of `repeat` alternating runs after one
warm-up of each) and prints "label: ours X s, reference Y s, ratio Z" where ratio = reference / ours
(above 1 means ours is faster).  Set KELVO_BENCH_LEVEL to pick the level
(default: the highest this CPU supports).
"""
import importlib
import os
import sys
import time

# "All cores" are the CPUs this process may run on (a `taskset` mask
# included), not every CPU of the machine.
ALL_CORES = len(os.sched_getaffinity(0))

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from levels import CPU_LEVELS, SUPPORTED  # noqa: E402

# Without an installed level, the highest this CPU has: loading a module
# then reports it as not built.
LEVEL = os.environ.get("KELVO_BENCH_LEVEL") or (SUPPORTED or CPU_LEVELS or ["x86_64_v2"])[-1]


def load(module):
    return importlib.import_module(f"kelvo.{LEVEL}.{module}")


def best_time(fn, repeat=3, number=1, warm=True):
    if warm:
        fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.3f} s"


class Bench:
    def __init__(self, title):
        self.title = title
        print(f"\n== {title} (level {LEVEL}, {ALL_CORES} cores)")

    def compare(self, label, ours, reference, repeat=3, number=1):
        # Alternating runs, so that a change of machine load or clock hits
        # both sides alike.
        ours()
        reference()
        t_ours = t_ref = float("inf")
        for _ in range(repeat):
            t_ours = min(t_ours, best_time(ours, 1, number, warm=False))
            t_ref = min(t_ref, best_time(reference, 1, number, warm=False))
        ratio = t_ref / t_ours if t_ours > 0 else float("inf")
        print(f"{label}: ours {fmt(t_ours)}, reference {fmt(t_ref)}, ratio {ratio:.2f}x", flush=True)
        return t_ours, t_ref, ratio


def cpu_elsewhere():
    """CPU time, in ms since boot, that ran besides this process: on this
    guest's CPUs (other processes, the kernel's own threads and interrupts)
    and, in the guest's place, on the host (the steal time of /proc/stat);
    with the wall clock in ms.  None where the kernel does not report it."""
    try:
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:9]]
    except (OSError, IndexError, ValueError):
        return None
    tick = 1000 / os.sysconf("SC_CLK_TCK")
    t = os.times()
    busy = (v[0] + v[1] + v[2] + v[5] + v[6]) * tick
    return busy - (t.user + t.system) * 1000, v[7] * tick, time.monotonic() * 1000


def elsewhere_note(before):
    """What cpu_elsewhere() gained since `before`, as a note for a result
    line: the CPU time that went to other work here or to the host, where it
    came to a tenth of one CPU over the time passed (and 50 ms) or more;
    less is the accounting's own noise (interrupts, ticks of 10 ms)."""
    after = cpu_elsewhere()
    if before is None or after is None:
        return ""
    guest, host, wall = (a - b for a, b in zip(after, before))
    bar = max(50.0, wall / 10)
    notes = []
    if guest >= bar:
        notes.append(f"other work here took {guest:.0f} ms")
    if host >= bar:
        notes.append(f"the host took {host:.0f} ms")
    return f"  ({', '.join(notes)} of {wall / 1000:.1f} s)" if notes else ""

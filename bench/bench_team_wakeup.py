"""All-core calls that follow other work: how long a call takes when its team
of threads has to be woken.

Between calls, the OpenMP runtime's threads spin for a while and then sleep.
A call that follows some tens of milliseconds of other work (Python code, a
NumPy step) wakes them, and where the system puts the woken threads decides
how long the call takes: two of the team on one CPU, while another stays
idle, used to hold a call up for about 8 ms on a virtual machine.

Each round runs `busy_ms` of Python work, then five calls of varsel's
gene_mean_and_variance_csc (6,000 x 30,000 at 1.3%, half of the cells
selected) at all cores of the affinity mask.  Per call position it prints
the median, the 90th percentile and the longest call, beside the best call
at 1 thread, and counts the calls that took longer than that best 1-thread
call: the all-core call should never be the slower one.  Every result is
checked against the 1-thread call's.

    python bench/bench_team_wakeup.py [rounds=60] [busy_ms=30]
"""
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

from harness import LEVEL, load

vs = load("varsel")
rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
busy_ms = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
cores = len(os.sched_getaffinity(0))

rng = np.random.default_rng(0)
cells, genes = 6000, 30000
X = sp.random(cells, genes, density=0.013, format="csc", dtype=np.float32, random_state=rng,
              data_rvs=lambda n: rng.geometric(0.4, n).astype(np.float32))
data, indices, indptr = X.data, X.indices.astype(np.int32), X.indptr.astype(np.int32)
sel = np.sort(rng.choice(cells, cells // 2, replace=False))
mask = np.zeros(cells, np.uint8)
mask[sel] = 1


def call(T):
    out = (np.empty(genes, np.float32), np.empty(genes, np.float32), np.empty(genes, np.uint32))
    vs.gene_mean_and_variance_csc(data, indices, indptr, mask, sel.size, genes, *out, T)
    return out


want = call(1)
one = float("inf")
for _ in range(20):
    t = time.perf_counter()
    call(1)
    one = min(one, time.perf_counter() - t)

times = np.empty((rounds, 5))
for r in range(rounds):
    end = time.perf_counter() + busy_ms / 1000
    while time.perf_counter() < end:
        pass
    for k in range(5):
        t = time.perf_counter()
        got = call(cores)
        times[r, k] = time.perf_counter() - t
        if not all(np.array_equal(a, b) for a, b in zip(got, want)):
            sys.exit("DISAGREE: the all-core result differs from the 1-thread result")

ms = times * 1e3
print(f"gene_mean_and_variance_csc, {cells} x {genes} at 1.3%, level {LEVEL}: {rounds} rounds of "
      f"{busy_ms:g} ms of Python work, then five calls at {cores} threads")
print(f"best call at 1 thread: {one * 1e3:.2f} ms")
print("call position       " + "".join(f"{k + 1:>9}" for k in range(5)))
for name, row in (("median (ms)", np.median(ms, 0)), ("90th percentile (ms)", np.percentile(ms, 90, 0)),
                  ("longest (ms)", ms.max(0))):
    print(f"{name:<20}" + "".join(f"{v:9.2f}" for v in row))
slower = int((times > one).sum())
print(f"calls at {cores} threads slower than the best 1-thread call: {slower} of {times.size}")

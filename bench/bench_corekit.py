"""bin_count against np.bincount: throughput on 1e8 values and per-call overhead."""
import numpy as np

from harness import ALL_CORES, Bench, load

ck = load("corekit")

rng = np.random.default_rng(0)
num_bins = 1000
values = rng.integers(0, num_bins, size=100_000_000, dtype=np.int64)
counts = np.zeros(num_bins, dtype=np.uint32)

b = Bench("bin_count vs np.bincount, 1e8 int64 values, 1000 bins")
b.compare("1 thread", lambda: ck.bin_count(values, counts, 1), lambda: np.bincount(values, minlength=num_bins))
b.compare(f"{ALL_CORES} threads", lambda: ck.bin_count(values, counts, ALL_CORES),
          lambda: np.bincount(values, minlength=num_bins))

tiny = np.array([0, 1, 2, 1], dtype=np.int64)
tiny_counts = np.zeros(3, dtype=np.uint32)
b = Bench("per-call overhead: bin_count vs np.bincount on 4 values")
b.compare("tiny call", lambda: ck.bin_count(tiny, tiny_counts, 1), lambda: np.bincount(tiny, minlength=3),
          repeat=5, number=100_000)

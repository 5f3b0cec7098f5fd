"""The end-to-end pipeline of bench/pipeline.py at a small size, without peers:
every module runs on the output of the one before, and every stage's result
check (NumPy/SciPy references, recall, Rand index, HDF5 round trip) passes.
8,000 cells over 50 genes put thousands of stored counts on each gene, enough
for a reference that sums in float32 to drift past the checks' tolerance.

The script runs in a fresh interpreter with this one's environment, so it
imports the package the suite runs against (PYTHONPATH, a staging tree or the
sanitizer build included) at the highest level that is installed.
"""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import SUPPORTED

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "bench" / "pipeline.py"


@pytest.mark.skipif(not SUPPORTED, reason="no kelvo level is installed")
def test_pipeline_smoke(tmp_path):
    pytest.importorskip("h5py")  # writes the file of the HDF5 stage
    out = tmp_path / "table.json"
    proc = subprocess.run([sys.executable, str(SCRIPT), "--cells", "8000", "--genes", "50", "--threads", "2",
                           "--no-peers", "--json", str(out)],
                          capture_output=True, text=True, timeout=300, env=dict(os.environ))
    assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    table = json.loads(out.read_text())
    assert table["level"] == (os.environ.get("KELVO_BENCH_LEVEL") or SUPPORTED[-1])
    stages = ["1", "2", "3", "4a", "4b", "5", "6", "7", "8"]
    assert [r["stage"].split()[0] for r in table["stages"]] == stages
    assert all(r["status"] == "ok" and r["ours_s"] is not None for r in table["stages"]), table["stages"]
    assert "disagree" not in proc.stdout, proc.stdout
    # one progress line before and after each stage on standard error
    assert proc.stderr.count("[pipeline] ") == 2 + 2 * len(stages), proc.stderr

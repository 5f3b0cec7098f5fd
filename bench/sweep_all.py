"""Runs every shape sweep (bench/sweep_<module>.py) in one process and prints
the summary table: the worst case per function at 1 thread and at all cores,
and the least speed-up from 1 thread to all cores.  Exits 1 when any check
disagreed.  `python bench/sweep_all.py corekit grpstat` runs only those."""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here))
import sweep  # noqa: E402

wanted = sys.argv[1:]
for script in sorted(here.glob("sweep_*.py")):
    name = script.stem[len("sweep_"):]
    if name == "all" or (wanted and not any(name.startswith(w) for w in wanted)):
        continue
    runpy.run_path(str(script), run_name="sweep_all")
sweep.finish()

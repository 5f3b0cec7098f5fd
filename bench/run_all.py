"""Runs every benchmark script of this directory in turn."""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here))
for script in sorted(here.glob("bench_*.py")):
    runpy.run_path(str(script), run_name="__main__")

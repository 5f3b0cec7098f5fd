"""Importing a level this CPU lacks raises ImportError naming the level and the
missing instruction-set features, in every module, instead of ending the
interpreter on an illegal instruction.

Each module is tried in a subprocess of its own (never in the pytest process):
imported by name, loaded directly from its file, and loaded as a plain shared
library (which runs whatever the loader runs on load, before any entry point).
"""
import os
import subprocess
import sys
import textwrap

import pytest

from levels import CPU_LEVELS, LEVELS, level_dir, missing_features

MODULES = ("corekit", "cellvet", "libscale", "varsel", "nbrsearch", "nbrshare", "commdet", "grpstat", "dsetload")

_PROBE = textwrap.dedent("""
    import ctypes, importlib, importlib.util, sys
    name, path = sys.argv[1], sys.argv[2]
    print("loading the library", flush=True)
    ctypes.CDLL(path)
    print("loaded", flush=True)
    for how in ("name", "path"):
        print("importing by", how, flush=True)
        try:
            if how == "name":
                importlib.import_module(name)
            else:
                spec = importlib.util.spec_from_file_location(name.rsplit(".", 1)[1], path)
                spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as e:
            print("ImportError:", e, "| name:", e.name, flush=True)
        else:
            print("imported", flush=True)
""")

_LACKING = [lvl for lvl in LEVELS if lvl not in CPU_LEVELS]


def _module_file(level, module):
    d = level_dir(level)
    if d is None:
        return None
    found = sorted(d.glob(f"{module}.*.so")) + sorted(d.glob(f"{module}.so"))
    return found[0] if found else None


@pytest.mark.skipif(not _LACKING, reason="this CPU has every level")
@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("level", _LACKING or ["none"])
def test_lacking_level_raises_import_error(level, module):
    path = _module_file(level, module)
    if path is None:
        pytest.skip(f"{module} of {level} is not installed")
    full = f"kelvo.{level}.{module}"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", _PROBE, full, str(path)], capture_output=True, text=True, env=env,
                       timeout=120)
    out = r.stdout
    assert r.returncode == 0, f"{full} ended the interpreter (status {r.returncode}) after:\n{out}{r.stderr}"
    assert "loaded" in out.splitlines()
    errors = [line for line in out.splitlines() if line.startswith("ImportError:")]
    assert len(errors) == 2, out  # by name and by path
    number = level[-1]
    for line in errors:
        assert full in line and f"x86-64-v{number} instruction set" in line, line
        assert line.endswith(f"| name: {full}"), line
        for feature in missing_features(level):
            assert feature in line, (feature, line)
        if CPU_LEVELS:
            assert f"import kelvo.{CPU_LEVELS[-1]}," in line, line

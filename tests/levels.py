"""The x86-64 levels of kelvo that this CPU has and that are installed (no
pytest needed: the benchmarks use it too)."""
import importlib.util
import pathlib

LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")

_REQUIRED_FLAGS = {
    "x86_64_v2": {"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"},
    "x86_64_v3": {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    "x86_64_v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


_FLAGS = _cpu_flags()


def supported_levels():
    """Levels whose instruction set this CPU has (each implies the lower ones)."""
    out = []
    for level in LEVELS:
        needed = set().union(*(_REQUIRED_FLAGS[l] for l in LEVELS[: LEVELS.index(level) + 1]))
        if needed <= _FLAGS:
            out.append(level)
    return out


def _installed(level):
    """True when the package of this level holds built modules (the sanitizer
    build, for one, makes only the lowest level)."""
    try:
        spec = importlib.util.find_spec(f"kelvo.{level}")
    except ImportError:
        return False
    if spec is None or not spec.submodule_search_locations:
        return False
    return any(p.suffix in (".so", ".pyd")
               for d in spec.submodule_search_locations for p in pathlib.Path(d).iterdir())


CPU_LEVELS = supported_levels()
# Levels this CPU has and whose modules are installed.
SUPPORTED = [lvl for lvl in CPU_LEVELS if _installed(lvl)]

"""The x86-64 levels of kelvo that this CPU has and that are installed (no
pytest needed: the benchmarks use it too)."""
import importlib.util
import pathlib

LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")

# /proc/cpuinfo flag -> the feature name the modules' import error uses, per
# level (each level also needs the features of the levels below it).
_REQUIRED = {
    "x86_64_v2": {"pni": "SSE3", "ssse3": "SSSE3", "sse4_1": "SSE4.1", "sse4_2": "SSE4.2", "popcnt": "POPCNT",
                  "cx16": "CX16", "lahf_lm": "LAHF"},
    "x86_64_v3": {"avx": "AVX", "avx2": "AVX2", "bmi1": "BMI1", "bmi2": "BMI2", "f16c": "F16C", "fma": "FMA",
                  "abm": "LZCNT", "movbe": "MOVBE", "xsave": "OSXSAVE"},
    "x86_64_v4": {"avx512f": "AVX512F", "avx512bw": "AVX512BW", "avx512cd": "AVX512CD", "avx512dq": "AVX512DQ",
                  "avx512vl": "AVX512VL"},
}
_REQUIRED_FLAGS = {level: set(flags) for level, flags in _REQUIRED.items()}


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


def missing_features(level):
    """Names of the features of `level` (and the levels below it) that
    /proc/cpuinfo does not list, as the modules' import error names them."""
    out = []
    for lvl in LEVELS[: LEVELS.index(level) + 1]:
        out += [name for flag, name in _REQUIRED[lvl].items() if flag not in _FLAGS]
    return out


def level_dir(level):
    """The directory of the installed package of `level` (None when absent),
    found without importing anything of that level."""
    try:
        spec = importlib.util.find_spec(f"kelvo.{level}")
    except ImportError:
        return None
    if spec is None or not spec.submodule_search_locations:
        return None
    return pathlib.Path(list(spec.submodule_search_locations)[0])


def _installed(level):
    """True when the package of this level holds built modules (the sanitizer
    build, for one, makes only the lowest level)."""
    d = level_dir(level)
    return d is not None and any(p.suffix in (".so", ".pyd") for p in d.iterdir())


CPU_LEVELS = supported_levels()
# Levels this CPU has and whose modules are installed.
SUPPORTED = [lvl for lvl in CPU_LEVELS if _installed(lvl)]

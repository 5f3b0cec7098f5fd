#!/usr/bin/env bash
# Sanitizer run: builds the x86_64_v2 level of the given modules (default: all)
# with AddressSanitizer and UndefinedBehaviorSanitizer into a staging tree of
# its own, then runs the whole test suite (fuzz tests included) against it with
# the ASan runtime preloaded into Python.  Extra arguments after `--` go to
# pytest.  Any sanitizer report aborts the interpreter, which fails the run.
#   dev/sanitize.sh                      # all modules, whole suite
#   dev/sanitize.sh corekit -- tests/test_corekit.py -x
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
modules=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do modules+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#modules[@]} -eq 0 ] && modules=(corekit cellvet libscale varsel nbrsearch nbrshare commdet grpstat dsetload)
# Inside the checkout (build/ is ignored by git), so that two checkouts never
# share a build tree.
build="$root/build/sanitize"
stage="$root/build/sanitize-stage"
mkdir -p "$root/build"
rm -rf "$stage"
mkdir -p "$stage"
cp -r "$root/python/kelvo" "$stage/"
list="${modules[*]}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_SANITIZE=ON \
  -DKELVO_MODULES="${list// /;}" -DKELVO_STAGE_DIR="$stage" >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }
cmake --build "$build" >>"$build.log" 2>&1 || { grep -E "error|Error" -A5 "$build.log" | head -80 >&2; exit 1; }
# The staging tree is made afresh; a build with nothing to redo copies nothing.
cp "$build"/kelvo/x86_64_v2/*.so "$stage/kelvo/x86_64_v2/"
echo "sanitizer build in $stage" >&2

cxx="$(grep -m1 '^CMAKE_CXX_COMPILER:' "$build/CMakeCache.txt" | cut -d= -f2)"
libasan="$("${cxx:-g++}" -print-file-name=libasan.so)"
libstdcxx="$("${cxx:-g++}" -print-file-name=libstdc++.so)"
[ -f "$libasan" ] || { echo "libasan not found ($libasan)" >&2; exit 1; }
# NumPy, SciPy and the interpreter are not instrumented: leaks of the
# interpreter are not ours, and third-party false positives are suppressed in
# dev/ubsan.supp / dev/asan.supp (never our own code).  libstdc++ is preloaded
# with the runtime so that its exception machinery is the one ASan intercepts.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:symbolize=1:detect_stack_use_after_return=0:suppressions=$root/dev/asan.supp${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/dev/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd "$root"
# --capture=sys leaves file descriptor 2 alone, so a report written by the
# runtime reaches the terminal even when it aborts the interpreter.
LD_PRELOAD="$libasan $libstdcxx" PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}" \
  python -m pytest -p no:cacheprovider --capture=sys "$@"

#!/usr/bin/env bash
# Local development build: builds the given modules (default: all) for the
# three levels into a staging tree and prints its path.  Run tests against it
# with:  PYTHONPATH=$(dev/stage.sh corekit) python -m pytest tests/test_corekit.py
# KELVO_STAGE_LEVELS="x86_64_v3" builds only the levels listed (default: all
# three); KELVO_STAGE_TAG names the build and staging trees (default: user).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tag="${KELVO_STAGE_TAG:-$(id -un)}"
modules="${*:-corekit cellvet libscale varsel nbrsearch nbrshare commdet grpstat dsetload}"
build="/tmp/kelvo-build-$tag"
stage="/tmp/kelvo-stage-$tag"
mkdir -p "$stage"
cp -r "$root/python/kelvo" "$stage/"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVO_MODULES="${modules// /;}" -DKELVO_STAGE_DIR="$stage" \
  -DKELVO_BUILD_LEVELS="$(echo ${KELVO_STAGE_LEVELS:-x86_64_v2 x86_64_v3 x86_64_v4} | tr ' ' ';')" >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }
cmake --build "$build" >>"$build.log" 2>&1 || { grep -E "error|Error" -A5 "$build.log" | head -80 >&2; exit 1; }
echo "$stage"

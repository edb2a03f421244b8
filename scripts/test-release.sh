#!/usr/bin/env bash
# Builds everything as a production package is built (-DCMAKE_BUILD_TYPE=Release,
# -O3) into build-release/ (or $QUILLET_RELEASE_BUILD_DIR) and runs the whole
# suite there too: what the optimiser may fold away, reorder or inline is
# tested in the build that ships, not only in the default one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUILLET_RELEASE_BUILD_DIR:-$root/build-release}"
CMAKE_BUILD_TYPE=Release QUILLET_BUILD_DIR="$build" bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 300

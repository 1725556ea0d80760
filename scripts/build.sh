#!/usr/bin/env bash
# Builds one preset: release (default, into build/), asan, tsan or fuzz (the
# fuzz targets alone, with clang 16).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"

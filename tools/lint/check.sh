#!/usr/bin/env bash
# The project's style and naming checks: every handler of the station behind the guard
# (check_connects.py), clang-format over every C++ file git tracks, and clang-tidy (naming rule,
# bugprone-*, performance-*) over the sources of the station and its programs.
# Usage: tools/lint/check.sh BUILD_DIR   (a configured build with compile_commands.json)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
cd "$root"

# .clang-tidy is made from the list of kept names: a stale one is a failure.
python3 tools/lint/make_tidy_config.py
if ! git diff --quiet -- .clang-tidy; then
    echo "lint: .clang-tidy is out of date; run tools/lint/make_tidy_config.py and commit" >&2
    exit 1
fi

echo "== guarded connects (src)"
python3 tools/lint/check_connects.py

mapfile -t sources < <(git ls-files '*.cpp' '*.h' | grep -v '^engine/third_party/')
echo "== clang-format (${#sources[@]} files)"
clang-format --dry-run --Werror "${sources[@]}"

mapfile -t units < <(git ls-files 'src/*.cpp' 'service/*.cpp' 'hall/*.cpp')
echo "== clang-tidy (${#units[@]} translation units)"
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${units[@]/#/$root/}" > "$build/clang-tidy.log" 2>&1 ||
    { grep -E 'error:|warning:' "$build/clang-tidy.log" | sort -u >&2; exit 1; }
echo "lint: clean"

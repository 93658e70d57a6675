#!/usr/bin/env bash
# The hall's page for the README (docs/screenshots/hall-*.png): a throwaway hall with a morning
# of results, quorvant-hall, and headless Chromium. Needs a build (quorvant-hall,
# quorvant-records), PostgreSQL and chromium.
#   tools/screenshot-hall.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
exec bash "$root/tests/hall/hall_browser_test.sh" "$build/bin" "$root" --screenshots \
    "$root/docs/screenshots"

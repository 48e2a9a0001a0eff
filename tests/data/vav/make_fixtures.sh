#!/bin/sh
# Remakes the committed VAV fixtures of this folder with the test-side fixture writer.
# Usage: tests/data/vav/make_fixtures.sh [build folder]   (default: build/asan)
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build/asan}
cmake --build "$build" --target vav_fixture_maker
"$build/tests/vav/vav_fixture_maker" "$here"

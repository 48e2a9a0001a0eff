#!/bin/sh
# Remakes samples/sample.vav, the bundled sample picture, with the toolkit's own compressor: the
# shaded relief of a procedural terrain drawn by code, compressed through a view into a version 3 VAV
# file with a GeoTIFF box (UTM zone 33N). The result is the same from every build.
# Usage: samples/make_sample.sh [build folder] [picture.ppm]
#   build folder: default build/release when configured, else build/asan
#   picture.ppm:  also write the source picture there, for viewing
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$1
if [ -z "$build" ]; then
  if [ -f "$root/build/release/CMakeCache.txt" ]; then build=$root/build/release; else build=$root/build/asan; fi
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  preset=$(basename "$build")
  (cd "$root" && cmake --preset "$preset" >/dev/null)
fi
cmake --build "$build" --target vav_sample_maker
if [ -n "$2" ]; then
  "$build/tests/vav/vav_sample_maker" "$here/sample.vav" "$2"
else
  "$build/tests/vav/vav_sample_maker" "$here/sample.vav"
fi

#!/usr/bin/env bash
# The two commands of the README: `./quickstart.sh draw` and `./quickstart.sh test`.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$root"

# A fresh clone in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)

# Extra arguments go to CMake as they are; a cache variable given here is set again on every run, so
# it also reaches a build folder configured earlier.
configure() {
  cmake --preset "$@" >/dev/null
}

# The test builds, which CI runs, treat every compiler warning as an error, so a new warning fails CI.
# The flag is part of ccache's key: what this command compiles is what a CI run can reuse.
strict=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON

draw() {
  bash scripts/setup-debian.sh
  if [[ ! -f samples/sample.vav ]]; then
    echo "The bundled sample samples/sample.vav is missing; samples/make_sample.sh makes it again." >&2
    exit 1
  fi
  configure release
  cmake --build build/release --target kivdraw -j "$jobs"
  mkdir -p out
  build/release/tools/kivdraw samples/sample.vav out/sample.png
  echo "Wrote out/sample.png"
}

# ThreadSanitizer cannot map its shadow memory under some kernels' address randomisation;
# running without randomisation avoids that.
tsan_runner() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    echo setarch "$(uname -m)" -R
  fi
}

test_all() {
  bash scripts/setup-debian.sh

  configure asan "$strict"
  cmake --build build/asan -j "$jobs"
  (cd build/asan && ctest --output-on-failure --no-tests=error -j "$jobs")

  configure tsan "$strict"
  cmake --build build/tsan --target qrx_threads_tests -j "$jobs"
  (cd build/tsan && $(tsan_runner) ctest --output-on-failure --no-tests=error -L threads -j "$jobs")
}

case "${1:-}" in
  draw) draw ;;
  test) test_all ;;
  *) echo "usage: $0 draw|test" >&2; exit 2 ;;
esac

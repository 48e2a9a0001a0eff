#!/bin/sh
# Times our JPEG 2000 compressor beside its peers on the same RGB 8-bit terrain scene, in one run: first
# the Google Benchmark program (our compressor through a view beside libopenjp2, from memory to tmpfs,
# with each output's bytes and PSNR), then with hyperfine our program's whole-file mode, opj_compress
# and grk_compress (at one thread and at all threads) reading the same PPM, lossless and at rate 10.
# Lists each output's bytes and its PSNR against the PPM (decoded by opj_decompress; 999: exact).
#
#   bench/jp2_compress_peers.sh [path to bench_jp2_compress] [side, default 4096]
#
# Build the program with the release preset first:
#   cmake --preset release && cmake --build build/release --target bench_jp2_compress
set -eu
program=${1:-build/release/bench/bench_jp2_compress}
size=${2:-4096}
threads=$(nproc)
for tool in hyperfine opj_compress grk_compress opj_decompress python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/qrx_jp2_peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$program" --scene "$size" "$work/scene.ppm"
"$program" --size="$size"
hyperfine --warmup 1 --runs 3 --export-markdown "$work/times.md" \
    -n "ours lossless" "$program --compress $work/scene.ppm $work/ours_r1.jp2 1" \
    -n "opj_compress lossless, 1 thread" "opj_compress -i $work/scene.ppm -o $work/opj_r1_t1.jp2 -threads 1" \
    -n "opj_compress lossless, $threads threads" "opj_compress -i $work/scene.ppm -o $work/opj_r1.jp2 -threads $threads" \
    -n "grk_compress lossless, 1 thread" "grk_compress -i $work/scene.ppm -o $work/grk_r1_t1.jp2 -H 1" \
    -n "grk_compress lossless, $threads threads" "grk_compress -i $work/scene.ppm -o $work/grk_r1.jp2 -H $threads" \
    -n "ours rate 10" "$program --compress $work/scene.ppm $work/ours_r10.jp2 10" \
    -n "opj_compress rate 10, 1 thread" "opj_compress -i $work/scene.ppm -o $work/opj_r10.jp2 -r 10 -threads 1" \
    -n "grk_compress rate 10, 1 thread" "grk_compress -i $work/scene.ppm -o $work/grk_r10.jp2 -r 10 -H 1"
cat "$work/times.md"
echo
echo "Output bytes and PSNR (dB):"
for file in "$work"/*.jp2; do
    opj_decompress -i "$file" -o "$work/decoded.ppm" >/dev/null 2>&1
    printf '%12s  %8s  %s\n' "$(stat -c %s "$file")" \
        "$(python3 "$(dirname "$0")/support/ppm_psnr.py" "$work/scene.ppm" "$work/decoded.ppm")" "$(basename "$file")"
done

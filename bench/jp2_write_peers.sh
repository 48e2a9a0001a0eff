#!/usr/bin/env bash
# Times JPEG 2000 encoders on one RGB 8-bit scene (4096 x 4096 by default), lossless and at rate 10,
# in one run: first the Google Benchmark program (our writer beside libopenjp2, from memory to tmpfs,
# one thread), then with hyperfine the whole files from the same PPM: our program's whole-file mode,
# opj_compress and grk_compress at one thread and at all threads. Prints each output's bytes and its
# PSNR against the PPM (decoded by opj_decompress). The peers run with their defaults, in RPCL.
#
# Usage: bench/jp2_write_peers.sh [build directory, default build/release] [side, default 4096]
set -euo pipefail

build=${1:-build/release}
side=${2:-4096}
program=$build/bench/bench_jp2_write
source "$(dirname "$0")/peer_common.sh"
require_tools "$program" opj_compress grk_compress opj_decompress hyperfine python3
make_work_dir qrx_jp2_peers
threads=$(nproc)

"$program" --jp2_picture_size="$side" --jp2_make_ppm="$work/scene.ppm"
"$program" --jp2_picture_size="$side" --benchmark_filter=BM_WriteScene

# The PSNR of a decoded PPM against the scene (999: exact).
psnr() {
  python3 "$(dirname "$0")/support/ppm_psnr.py" "$work/scene.ppm" "$1"
}

for rate in 1 10; do
  peer_rate=()
  [[ $rate == 1 ]] || peer_rate=(-r "$rate")
  echo "== rate $rate =="
  hyperfine --warmup 1 --runs 3 --style basic \
    -n "ours" "$program --jp2_write_file=$work/scene.ppm,$work/ours.jp2,$rate" \
    -n "opj_compress 1 thread" "opj_compress -i $work/scene.ppm -o $work/opj1.jp2 -p RPCL -threads 1 ${peer_rate[*]}" \
    -n "opj_compress $threads threads" "opj_compress -i $work/scene.ppm -o $work/opjN.jp2 -p RPCL -threads $threads ${peer_rate[*]}" \
    -n "grk_compress 1 thread" "grk_compress -i $work/scene.ppm -o $work/grk1.jp2 -p RPCL -H 1 ${peer_rate[*]}" \
    -n "grk_compress $threads threads" "grk_compress -i $work/scene.ppm -o $work/grkN.jp2 -p RPCL -H $threads ${peer_rate[*]}"
  for out in ours opj1 grk1; do
    opj_decompress -i "$work/$out.jp2" -o "$work/$out.ppm" >/dev/null 2>&1
    echo "$out: $(stat -c %s "$work/$out.jp2") bytes, PSNR $(psnr "$work/$out.ppm") dB"
  done
done

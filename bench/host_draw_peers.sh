#!/usr/bin/env bash
# Times JPEG 2000 draws through the host (kivdraw, whole processes) beside grk_decompress and
# opj_decompress writing a PPM of the same area, in one run. The picture is the RGB 8-bit terrain
# scene (4096 x 4096 by default), compressed by opj_compress in three layouts (one tile, 1024² tiles,
# 256² precincts), each lossless and 9/7 at rate 20. Three draws per file:
#   overview  the whole image into 1024²          (peers: -r 2)
#   window    --world 1536,1536,2560,2560 in 1024² (peers: -d 1536,1536,2560,2560)
#   full      the whole image at full size         (peers: no option)
# at one CPU (taskset -c 0; the figure is CPU time, user + system) and at 8 CPUs (wall time; peers
# get -H 8 / -threads 8). The commands run as interleaved triples (ours, Grok, OpenJPEG), one
# hyperfine run each, so that a change of machine load hits all three alike; each ratio printed is
# the median of the per-triple ratios.
#
#   bench/host_draw_peers.sh [build directory, default build/release] [side, default 4096] [runs, default 3]
#
# Build first: cmake --preset release && cmake --build build/release --target kivdraw bench_jp2_compress
set -euo pipefail

build=${1:-build/release}
side=${2:-4096}
runs=${3:-3}
kivdraw=$build/tools/kivdraw
scene=$build/bench/bench_jp2_compress
source "$(dirname "$0")/peer_common.sh"
require_tools "$kivdraw" "$scene" opj_compress opj_decompress grk_decompress hyperfine taskset python3
make_work_dir qrx_host_draw

echo "machine: $(nproc) CPUs, $(uptime | sed 's/.*load/load/')"
"$scene" --scene "$side" "$work/scene.ppm"
declare -A layouts=([one_tile]="-n 6" [tiles_1024]="-t 1024,1024" [precincts_256]="-c [256,256]")
declare -A codings=([lossless]="" [97_r20]="-I -r 20")
files=()
for layout in one_tile tiles_1024 precincts_256; do
  for coding in lossless 97_r20; do
    name=${layout}_$coding
    # shellcheck disable=SC2086
    opj_compress -i "$work/scene.ppm" -o "$work/$name.j2k" ${layouts[$layout]} ${codings[$coding]} >/dev/null 2>&1
    files+=("$name")
  done
done

# Area options of the three draws: ours, then the peers'.
declare -A ours_area=([overview]="--size 1024x1024" [window]="--size 1024x1024 --world 1536,1536,2560,2560"
                      [full]="--size ${side}x${side}")
declare -A peer_area=([overview]="-r 2" [window]="-d 1536,1536,2560,2560" [full]="")

# One interleaved triple: one hyperfine run of each command, the results as JSON.
triple() {  # cpus name draw index
  local cpus=$1 name=$2 draw=$3 index=$4 pin="" grk_threads="" opj_threads=""
  if [[ $cpus == 1 ]]; then
    pin="taskset -c 0 "
  else
    grk_threads="-H $cpus"
    opj_threads="-threads $cpus"
  fi
  local in=$work/$name.j2k
  hyperfine -N --runs 1 --export-json "$work/${cpus}_${name}_${draw}_$index.json" \
    -n ours "${pin}$kivdraw ${ours_area[$draw]} $in $work/ours.png" \
    -n grok "${pin}grk_decompress -i $in -o $work/grk.ppm ${peer_area[$draw]} $grk_threads" \
    -n openjpeg "${pin}opj_decompress -i $in -o $work/opj.ppm ${peer_area[$draw]} $opj_threads" >/dev/null
}

for cpus in 1 8; do
  for name in "${files[@]}"; do
    for draw in overview window full; do
      triple "$cpus" "$name" "$draw" warm  # fills the page cache; not counted
      for ((i = 0; i < runs; ++i)); do
        triple "$cpus" "$name" "$draw" "$i"
      done
    done
  done
done

python3 - "$work" "$runs" "${files[@]}" <<'EOF'
import json, statistics, sys
work, runs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def figures(cpus, name, draw, index):
    with open(f"{work}/{cpus}_{name}_{draw}_{index}.json") as f:
        results = {r["command"]: r for r in json.load(f)["results"]}
    pick = (lambda r: r["user"] + r["system"]) if cpus == 1 else (lambda r: r["mean"])
    return {tool: pick(results[tool]) for tool in ("ours", "grok", "openjpeg")}

print()
print("| CPUs | file | draw | ours (s) | Grok (s) | OpenJPEG (s) | ours ÷ Grok | ours ÷ OpenJPEG |")
print("|---|---|---|---|---|---|---|---|")
for cpus in (1, 8):
    for name in files:
        for draw in ("overview", "window", "full"):
            triples = [figures(cpus, name, draw, i) for i in range(runs)]
            median = lambda key: statistics.median(t[key] for t in triples)
            ratio = lambda peer: statistics.median(t["ours"] / t[peer] for t in triples)
            print(f"| {cpus} | {name} | {draw} | {median('ours'):.3f} | {median('grok'):.3f} | "
                  f"{median('openjpeg'):.3f} | {ratio('grok'):.2f} | {ratio('openjpeg'):.2f} |")
print()
print("1 CPU: CPU time (user + system); 8 CPUs: wall time. Goals: 1 CPU ours ÷ Grok <= 0.80; 8 CPUs <= 0.67.")
EOF

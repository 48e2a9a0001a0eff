#!/bin/bash
# Makes the small JPEG 2000 fixtures of this folder from deterministic pictures. Run it from
# anywhere; it needs python3, opj_compress and grk_compress (libopenjp2-tools, grokj2k-tools) and
# rewrites every t1_*.j2k here. The tests decode the streams with opj_decompress at run time.
#
# t1_*: streams whose every sub-band of a tile is one code block (-n 1 with the tile no larger than
# the block, or a 64 x 64 tile of 32 x 32 blocks), so the tests can take the blocks out with a small
# reader and compare the tier-1 decoder's coefficients with the tools'. Single component, so the
# tools' samples are the coefficients plus the DC shift.
#   t1_u<b>, t1_s<b>      unsigned and signed data of b bits (1 to 16; 20 and 26 unsigned), 48 x 42
#                         in 32 x 32 tiles (opj_compress takes signed data only as raw input: it
#                         reads signed PGX one bit short)
#   t1_b<w>x<h>           8-bit data in one-block tiles of w x h
#   t1_m<m>               10-bit data with mode switch -M m; t1_m63_b8 with 8 x 8 blocks
#   t1_layers*, t1_roi*   three layers (-r 40,20,10), ROI upshift, and both
#   t1_irr*               irreversible (9/7) blocks, lossless rate and -r 20
#   t1_swing12            12-bit full-swing edges, five decomposition levels, for the 16-bit decoder's
#                         limit on deep bands
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in python3 opj_compress grk_compress; do
    command -v "$tool" >/dev/null || { echo "make_fixtures: $tool is missing" >&2; exit 1; }
done

# picture NAME BITS SIGNED WIDTH HEIGHT KIND: a PGX file in $work and, up to 16 bits, the same
# samples as a big-endian raw file. KIND natural: smooth waves, a
# ramp, a sharp edge and a little noise over the whole range; swing: 0 next to the maximum.
picture() {
    python3 - "$work/$1.pgx" "$2" "$3" "$4" "$5" "$6" <<'PY'
import math, sys
path, bits, signed, w, h, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
low = -(1 << (bits - 1)) if signed else 0
high = low + (1 << bits) - 1
seed = 12345
values = []
for y in range(h):
    for x in range(w):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        if kind == "swing":
            scale = 1 + (x // 16 + y // 16) % 3
            f = float(((x >> scale) ^ (y >> (scale - 1))) & 1)
        else:
            f = 0.5 + 0.3 * math.sin(x / 5.0) * math.cos(y / 7.0) + 0.15 * ((x * y) % 17) / 17.0
            f += ((seed >> 8) % 1000) / 1000.0 * 0.1 - 0.05
            if x > w // 2 and y < h // 3:
                f = 1.0 - f
        values.append(min(high, max(low, low + int(round(f * (high - low))))))
size = 1 if bits <= 8 else (2 if bits <= 16 else 4)
# Above 16 bits the tools want the sign glued to the depth.
sign = "-" if signed else "+"
header = "PG ML %s%s%d %d %d\n" % (sign, "" if bits > 16 else " ", bits, w, h)
samples = b"".join(v.to_bytes(size, "big", signed=signed) for v in values)
with open(path, "wb") as out:
    out.write(header.encode() + samples)
if bits <= 16:
    with open(path[:-4] + ".raw", "wb") as out:
        out.write(samples)
PY
}

# encode TOOL INPUT OUTPUT OPTIONS...: INPUT names a picture, or raw:PICTURE:W,H,1,BITS,{u,s}
# for the raw file of one.
encode() {
    local tool="$1" input="$2" output="$3"
    shift 3
    local source=(-i "$work/$input.pgx")
    if [[ "$input" == raw:* ]]; then
        IFS=: read -r _ name geometry <<<"$input"
        source=(-i "$work/$name.raw" -F "$geometry")
    fi
    "$tool" "${source[@]}" -o "$here/$output.j2k" "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
}

one_block=(-n 1 -t 32,32 -b 32,32)

for bits in $(seq 1 16); do
    picture "u$bits" "$bits" 0 48 42 natural
    encode opj_compress "raw:u$bits:48,42,1,$bits,u" "t1_u$bits" "${one_block[@]}"
    if [ "$bits" -ge 2 ]; then
        picture "s$bits" "$bits" 1 48 42 natural
        encode opj_compress "raw:s$bits:48,42,1,$bits,s" "t1_s$bits" "${one_block[@]}"
    fi
done
# Deeper data unsigned only: neither tool takes deeper signed input (grk_compress refuses it, and
# raw input stops at 16 bits). Unsigned blocks hold negative coefficients all the same.
for bits in 20 26; do
    picture "u$bits" "$bits" 0 48 42 natural
    encode opj_compress "u$bits" "t1_u$bits" "${one_block[@]}"
done

for size in 4x4 8x8 16x16 64x64 32x8 8x32 64x16 16x64 4x64; do
    w="${size%x*}" h="${size#*x}"
    encode opj_compress u8 "t1_b$size" -n 1 -t "$w,$h" -b "$w,$h"
done

picture u10 10 0 48 42 natural
for mode in 1 2 4 8 16 32 7 63; do
    encode opj_compress u10 "t1_m$mode" "${one_block[@]}" -M "$mode"
done
# opj_compress fails on tiny images with -M 4 and 8 x 8 blocks.
encode grk_compress u10 t1_m63_b8 -n 1 -t 8,8 -b 8,8 -M 63

encode opj_compress u8 t1_layers "${one_block[@]}" -r 40,20,10
encode opj_compress u10 t1_layers_m1 "${one_block[@]}" -r 40,20,10 -M 1
encode opj_compress u10 t1_layers_m63 "${one_block[@]}" -r 40,20,10 -M 63
encode opj_compress u8 t1_roi "${one_block[@]}" -ROI c=0,U=7
encode opj_compress u8 t1_roi_layers "${one_block[@]}" -ROI c=0,U=7 -r 40,20,10

encode opj_compress u8 t1_irr "${one_block[@]}" -I
encode opj_compress u12 t1_irr_r20 "${one_block[@]}" -I -r 20

picture swing12 12 0 64 64 swing
encode opj_compress swing12 t1_swing12 -n 6 -t 64,64 -b 32,32

echo "make_fixtures: done"

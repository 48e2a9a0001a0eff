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
#
# cs_*: code-stream fixtures named after their options, for the marker, header and tile-part tests;
# 64 x 48 pictures of 1 or 3 components unless the name says otherwise:
#   cs_<order>[_prec]_r3  the five progressions with three layers, with explicit precincts or without
#   cs_tiles_off          40 x 30 tiles with partial edge tiles, image offset 3,5 and tile offset 2,1
#   cs_tp<R|L|C>[_plt]    tiles split into tile parts by resolution, layer or component, with PLT
#   cs_plt, cs_noplt      PLT and its twin made without it; cs_tlm, cs_sop_eph, cs_poc, cs_comment
#   cs_m1, cs_m4, cs_m5   code-block mode switches; cs_irr_n4 irreversible with four levels
#   cs_u12, cs_s16        12-bit and signed 16-bit single components
#   cs_grk_plt, cs_grk_tpR grk_compress twins of cs_plt (one layer: grk_compress 10.0.5 crashes on
#                         -PLT with -r) and cs_tpR (grk spells -TP as -u); cs_ht a high-throughput stream
#                         (Rsiz bit 14), which the reader refuses
#   cs_poc_tiles          progression changes in the first headers of two of four tiles;
#                         cs_grk_poc_main the same in the main header
#   cs_sub, cs_sub_tiles_prec  chroma sub-sampled 2 x 2 (63 x 45), the second with tiles, image and tile
#                         offsets and precincts; cs_c4 four components in 24 x 24 tiles
#   cs_tpR_sop_eph_plt_tlm two tiles of four tile parts; pack_headers.py moves its packet headers into
#                         PPM (cs_ppm_tpR*) or PPT segments (cs_ppt_tpR*), with SOP and EPH kept
#                         (*_sop_eph) or stripped
# Every cs_* file is checked by a marker walk of this script for what its name promises, since a
# mistyped option silently gives a file without the marker.
#
# Usage: make_fixtures.sh [output folder]   (default: this folder)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here}"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in python3 opj_compress grk_compress; do
    command -v "$tool" >/dev/null || { echo "make_fixtures: $tool is missing" >&2; exit 1; }
done
# The interpreter itself, found once: a version manager's shim in front of it costs seconds per
# start, and the pictures below start it some fifty times.
python="$(python3 -c 'import sys; print(sys.executable)')"

# picture NAME BITS SIGNED WIDTH HEIGHT KIND: a PGX file in $work and, up to 16 bits, the same
# samples as a big-endian raw file. KIND natural: smooth waves, a
# ramp, a sharp edge and a little noise over the whole range; swing: 0 next to the maximum.
picture() {
    "$python" - "$work/$1.pgx" "$2" "$3" "$4" "$5" "$6" <<'PY'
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
    "$tool" "${source[@]}" -o "$out/$output.j2k" "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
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

# colour NAME WIDTH HEIGHT: an 8-bit three-component PPM picture in $work.
colour() {
    "$python" - "$work/$1.ppm" "$2" "$3" <<'PY'
import math, sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pixels = bytearray()
for y in range(h):
    for x in range(w):
        for c in range(3):
            f = 0.5 + 0.35 * math.sin((x + 7 * c) / 6.0) * math.cos((y - 3 * c) / 5.0) + 0.1 * ((x ^ y) & 7) / 7.0
            pixels.append(max(0, min(255, int(round(f * 255)))))
with open(path, "wb") as out:
    out.write(b"P6\n%d %d\n255\n" % (w, h) + bytes(pixels))
PY
}

# encode_ppm TOOL PICTURE OUTPUT OPTIONS...
encode_ppm() {
    local tool="$1" input="$2" output="$3"
    shift 3
    "$tool" -i "$work/$input.ppm" -o "$out/$output.j2k" "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
}

colour rgb 64 48
for order in LRCP RLCP RPCL PCRL CPRL; do
    low="${order,,}"
    encode_ppm opj_compress rgb "cs_${low}_r3" -p "$order" -r 20,10,5 -n 3
    encode_ppm opj_compress rgb "cs_${low}_prec_r3" -p "$order" -r 20,10,5 -n 3 -c "[32,32],[16,16],[16,16]"
done
encode_ppm opj_compress rgb cs_tiles_off -t 40,30 -d 3,5 -T 2,1 -n 2
for split in R L C; do
    encode_ppm opj_compress rgb "cs_tp$split" -t 32,24 -n 2 -r 10,5 -TP "$split"
    encode_ppm opj_compress rgb "cs_tp${split}_plt" -t 32,24 -n 2 -r 10,5 -TP "$split" -PLT
done
encode_ppm opj_compress rgb cs_plt -n 3 -r 10,5 -PLT
encode_ppm opj_compress rgb cs_noplt -n 3 -r 10,5
encode_ppm opj_compress rgb cs_tlm -t 32,24 -n 2 -TLM
encode_ppm opj_compress rgb cs_sop_eph -n 3 -r 10,5 -SOP -EPH
encode_ppm opj_compress rgb cs_poc -t 32,24 -n 3 -r 10,5 -POC T1=0,0,2,4,3,CPRL/T1=0,0,2,4,3,LRCP
encode_ppm opj_compress rgb cs_comment -n 2 -C "fixture comment"
for mode in 1 4 5; do
    encode_ppm opj_compress rgb "cs_m$mode" -n 2 -M "$mode"
done
encode_ppm opj_compress rgb cs_irr_n4 -I -n 4
picture u12 12 0 64 48 natural
encode opj_compress u12 cs_u12 -n 3
picture s16 16 1 64 48 natural
encode opj_compress "raw:s16:64,48,1,16,s" cs_s16 -n 3
encode_ppm grk_compress rgb cs_grk_plt -n 3 -PLT -H 1
encode_ppm grk_compress rgb cs_grk_tpR -t 32,24 -n 2 -r 10,5 -u R -H 1
encode_ppm grk_compress rgb cs_ht -n 3 -M 64 -H 1

# More progression changes: opj_compress 2.5.0 writes each listed tile's changes, but those of the
# first tile listed, into that tile's first header; grk_compress 10.0.5 writes T0's into the main header.
encode_ppm opj_compress rgb cs_poc_tiles -t 32,24 -n 3 -r 10,5 \
    -POC T1=0,0,1,4,3,RPCL/T1=0,0,2,4,3,LRCP/T4=0,0,2,2,3,CPRL/T4=1,0,2,4,3,PCRL
encode_ppm grk_compress rgb cs_grk_poc_main -n 3 -r 10,5 -H 1 -POC T0=0,0,2,4,3,CPRL/T0=0,0,2,4,3,LRCP

# planes NAME WIDTH HEIGHT STEP...: 8-bit raw samples of one plane per STEP, each sub-sampled by its
# STEP in both directions (sizes rounded up), as -F W,H,N,8,u@1x1:SxS:... reads them.
planes() {
    local name="$1" width="$2" height="$3"
    shift 3
    "$python" - "$work/$name.raw" "$width" "$height" "$@" <<'PY'
import math, sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
samples = bytearray()
for c, step in enumerate(int(s) for s in sys.argv[4:]):
    for y in range(-(-h // step)):
        for x in range(-(-w // step)):
            f = 0.5 + 0.35 * math.sin((x * step + 7 * c) / 6.0) * math.cos((y * step - 3 * c) / 5.0) + 0.1 * ((x ^ y) & 7) / 7.0
            samples.append(max(0, min(255, int(round(f * 255)))))
with open(path, "wb") as out:
    out.write(bytes(samples))
PY
}
planes sub 63 45 1 2 2
encode opj_compress "raw:sub:63,45,3,8,u@1x1:2x2:2x2" cs_sub -n 3
encode opj_compress "raw:sub:63,45,3,8,u@1x1:2x2:2x2" cs_sub_tiles_prec -n 2 -t 24,16 -d 1,1 -T 0,1 -c "[16,16],[8,8]"
planes c4 40 32 1 1 1 1
encode opj_compress "raw:c4:40,32,4,8,u" cs_c4 -n 2 -t 24,24

# Packed packet headers: the source has SOP and EPH (pack_headers.py finds every header between them
# without decoding it), PLT and TLM (which the rewriter drops), and two tiles of four tile parts each.
encode_ppm opj_compress rgb cs_tpR_sop_eph_plt_tlm -t 32,48 -n 2 -r 10,5 -TP R -SOP -EPH -PLT -TLM
for where in ppm ppt; do
    "$python" "$here/pack_headers.py" "$out/cs_tpR_sop_eph_plt_tlm.j2k" "$out/cs_${where}_tpR_sop_eph.j2k" "$where" keep
    "$python" "$here/pack_headers.py" "$out/cs_tpR_sop_eph_plt_tlm.j2k" "$out/cs_${where}_tpR.j2k" "$where" strip
done

# The marker walk: every cs_* file holds what its name promises.
"$python" - "$out" <<'PY'
import glob, os, struct, sys
def walk(path):
    d = open(path, "rb").read()
    main, tile, tiles, parts, scod, rsiz, steps, csiz = [], [], set(), 0, 0, 0, set(), 0
    p = 2
    while p + 4 <= len(d):
        m = struct.unpack(">H", d[p:p + 2])[0]
        if m == 0xFF90:
            isot, psot = struct.unpack(">HI", d[p + 4:p + 10])
            tiles.add(isot); parts += 1
            q = p + 12
            while struct.unpack(">H", d[q:q + 2])[0] != 0xFF93:
                tile.append(struct.unpack(">H", d[q:q + 2])[0]); q += 2 + struct.unpack(">H", d[q + 2:q + 4])[0]
            if psot == 0: break
            p += psot; continue
        if m == 0xFFD9: break
        if m == 0xFF51:
            rsiz, csiz = struct.unpack(">H", d[p + 4:p + 6])[0], struct.unpack(">H", d[p + 38:p + 40])[0]
            steps = {(d[p + 41 + 3 * c], d[p + 42 + 3 * c]) for c in range(csiz)}
        if m == 0xFF52: scod = d[p + 4]
        main.append(m); p += 2 + struct.unpack(">H", d[p + 2:p + 4])[0]
    return d, main, tile, tiles, parts, scod, rsiz, steps, csiz
bad = []
for path in sorted(glob.glob(os.path.join(sys.argv[1], "cs_*.j2k"))):
    name = os.path.basename(path)[3:-4]
    d, main, tile, tiles, parts, scod, rsiz, steps, csiz = walk(path)
    packed = name.startswith(("ppm", "ppt"))
    checks = {
        "plt": "plt" not in name or name.startswith("noplt") or 0xFF58 in tile,
        "noplt": not name.startswith("noplt") or 0xFF58 not in tile,
        "tlm": "tlm" not in name or 0xFF55 in main,
        "sop": "sop" not in name or (b"\xff\x91\x00\x04" in d and scod & 2),
        "eph": "eph" not in name or (b"\xff\x92" in d and scod & 4),
        "prec": "prec" not in name or scod & 1,
        "poc": "poc" not in name or 0xFF5F in main + tile,
        "poc_main": "poc_main" not in name or 0xFF5F in main,
        "poc_tiles": "poc_tiles" not in name or tile.count(0xFF5F) > 1,
        "sub": "sub" not in name or (2, 2) in steps,
        "c4": "c4" not in name or len(steps) == 1 and csiz == 4,
        "ppm": not name.startswith("ppm") or (main.count(0xFF60) > 1 and 0xFF61 not in tile),
        "ppt": not name.startswith("ppt") or (tile.count(0xFF61) == 2 * parts and 0xFF60 not in main),
        "packed": not packed or (0xFF55 not in main and 0xFF58 not in tile),
        "stripped": not packed or "sop" in name or (b"\xff\x91\x00\x04" not in d and not scod & 6),
        "comment": "comment" not in name or 0xFF64 in main,
        "tp": not any(part.startswith("tp") for part in name.split("_")) or parts > len(tiles),
        "tiles": "tiles" not in name or len(tiles) > 1,
        "ht": name != "ht" or rsiz & 0x4000,
    }
    bad += ["%s: %s" % (os.path.basename(path), k) for k, ok in checks.items() if not ok]
if bad:
    sys.exit("make_fixtures: marker walk failed:\n" + "\n".join(bad))
PY

# vw_*: streams for the view tests against opj_decompress.
#   vw_n1, vw_n6          8-bit single components with one and six resolutions (no decomposition,
#                         five levels)
#   vw_swing14_n6         14-bit full-swing edges with five levels: whether every level's detail
#                         coefficients fit the 16-bit cells the view reads 14-bit data in
#   vw_wide               8 tiles across, each 8 precinct columns wide at full resolution
#   vw_rev_mct0           reversible colour without the component transform
#   vw_irr_mct0, vw_irr_mct1  irreversible colour without and with the component transform
#   vw_sub_tiles_n6       sampled 5 by 3 from origin 1,7 in 64 x 32 tiles with five levels: the second
#                         tile row's component is 12 x 11 from an odd origin, so its coarse levels are
#                         one sample or empty across
#   vw_tiles_odd_irr_n6   9/7 from origin 1,7 in 64 x 32 tiles with five levels: the second tile
#                         row's coarsest levels are one sample at odd positions across and down
picture u8w 8 0 200 150 natural
encode opj_compress u8w vw_n1 -n 1
encode opj_compress u8w vw_n6 -n 6 -b 16,16
picture swing14 14 0 96 96 swing
encode opj_compress swing14 vw_swing14_n6 -n 6 -b 16,16
picture wide 8 0 1024 96 natural
encode opj_compress wide vw_wide -t 128,96 -n 3 -b 16,16 -c "[16,16],[16,16],[16,16]"
colour rgbv 72 56
encode_ppm opj_compress rgbv vw_rev_mct0 -n 3 -mct 0
encode_ppm opj_compress rgbv vw_irr_mct0 -I -n 3 -mct 0
encode_ppm opj_compress rgbv vw_irr_mct1 -I -n 3 -mct 1
picture g8 8 0 64 48 natural
encode opj_compress g8 vw_sub_tiles_n6 -s 5,3 -d 1,7 -t 64,32 -n 6
encode opj_compress g8 vw_tiles_odd_irr_n6 -I -d 1,7 -t 64,32 -n 6

echo "make_fixtures: done"

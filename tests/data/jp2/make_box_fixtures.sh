#!/bin/sh
# Makes the small crafted NITF boxes and damaged JP2 files of this folder (or of the directory given).
# The JP2 files wrap the 48 x 42 10-bit grey code stream ../j2k/t1_layers_m1.j2k.
#   nitf_stored.box            'uuid' NITF box, flag 0: the text <nitf><title>stored</title></nitf>
#   nitf_compressed.box        'uuid' NITF box, flag 1: <nitf><title>compressed</title></nitf>, deflated
#   jp2h_zero_length.jp2       a child of 'jp2h' with LBox 0 after the image header
#   jp2h_short_box.jp2         a child of 'jp2h' with LBox 5
#   res_xlbox_zero.jp2         a child of 'res ' with LBox 1 and XLBox 0
#   asoc_nested_short.jp2      'asoc' in 'asoc' holding a box with LBox 3, before the code stream
#   top_level_short.jp2        a top-level box with LBox 7 before the code stream
#   uuid_past_the_end.jp2      after the code stream, a 'uuid' box whose length claims 2 GiB
#   pclr_past_the_box.jp2      'pclr' of 1024 rows of 3 columns holding 6 bytes
#   cmap_column_past_pclr.jp2  'cmap' naming palette column 3 of a 3-column 'pclr'
#   geojp2_directory_loop.box  GeoJP2 'uuid' box whose next directory is itself (GeoKeys: 1024 = 1,
#                              3072 = 32631)
#   njmt_escaped.box           'njmt' file metadata whose author holds the five escaped characters
#                              (A & B <c> "d" 'e') and whose address is 2000 characters long
#   packet_index.idx           packet index of two packets, entries of 12 bytes (field widths 2, 2,
#                              3, 5): (1000, 700, 100000, 2^33 - 1) and (1, 2, 3, 4)
#   packet_index_wide.idx      the same index with its first (32-bit) field 5 bytes wide
#   ratio_past_16_bits.j2k     an 85-byte code stream of a 65536 x 65536 grey image: one tile of
#                              empty packets, 2^32 raw bytes
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
mkdir -p "$out"
code=$here/../j2k/t1_layers_m1.j2k

# Bytes from numbers, through octal escapes built without a process per byte.
bytes() { f=; for v in "$@"; do f="$f\\$((v >> 6 & 7))$((v >> 3 & 7))$((v & 7))"; done; printf "$f"; }
hex() { f=; for b in "$@"; do f="$f $((0x$b))"; done; bytes $f; }
u16() { bytes $(($1 >> 8 & 255)) $(($1 & 255)); }
u32() { bytes $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)); }
box() { u32 $((8 + $(wc -c < "$2"))); printf '%s' "$1"; cat "$2"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# ---- NITF boxes ----
nitf_uuid() { hex b0 4b f8 bd 08 3d 4b 43 a5 ae 8c d7 d5 a6 ce 02; }
text='<nitf><title>stored</title></nitf>'
{ nitf_uuid; u32 1; u32 0; u32 ${#text}; u32 ${#text}; printf '%s' "$text"; } > "$tmp/stored"
box uuid "$tmp/stored" > "$out/nitf_stored.box"
# zlib of <nitf><title>compressed</title></nitf> (38 bytes), level 9.
{ nitf_uuid; u32 1; u32 1; u32 38; u32 38
  hex 78 da b3 c9 cb 2c 49 b3 b3 29 c9 2c c9 49 b5 4b ce cf 2d 28 4a 2d 2e 4e 4d b1 d1 87 88 d8 e8 83 e5
  hex 01 17 c3 0e 22
} > "$tmp/compressed"
box uuid "$tmp/compressed" > "$out/nitf_compressed.box"

# ---- JP2 files ----
# Signature, file type, then the header box holding the image header and the file $1, then the
# boxes in the file $2 and the code-stream box.
jp2() {
  { u32 12; printf 'jP  '; hex 0d 0a 87 0a
    printf 'jp2 ' > "$tmp/ftyp"; u32 0 >> "$tmp/ftyp"; printf 'jp2 ' >> "$tmp/ftyp"
    box ftyp "$tmp/ftyp"
    { u32 42; u32 48; u16 1; hex 09 07 00 00; } > "$tmp/ihdr_body"
    box ihdr "$tmp/ihdr_body" > "$tmp/jp2h_body"
    cat "$1" >> "$tmp/jp2h_body"
    box jp2h "$tmp/jp2h_body"
    cat "$2"
    box jp2c "$code"
  }
}
: > "$tmp/none"
printf 'after' > "$tmp/after_text"
box 'lbl ' "$tmp/after_text" > "$tmp/after"
# colr, enumerated greyscale.
{ hex 01 00 00; u32 17; } > "$tmp/colr_body"
box colr "$tmp/colr_body" > "$tmp/colr"

{ u32 0; printf 'colr'; hex 01 00 00; u32 17; } > "$tmp/h"
jp2 "$tmp/h" "$tmp/none" > "$out/jp2h_zero_length.jp2"

{ u32 5; printf 'colr'; cat "$tmp/colr"; } > "$tmp/h"
jp2 "$tmp/h" "$tmp/none" > "$out/jp2h_short_box.jp2"

{ u32 1; printf 'resd'; u32 0; u32 0; cat "$tmp/after"; } > "$tmp/res_body"
{ cat "$tmp/colr"; box 'res ' "$tmp/res_body"; } > "$tmp/h"
jp2 "$tmp/h" "$tmp/none" > "$out/res_xlbox_zero.jp2"

{ u32 3; printf 'lbl '; cat "$tmp/after"; } > "$tmp/inner_body"
box asoc "$tmp/inner_body" > "$tmp/inner"
box asoc "$tmp/inner" > "$tmp/outer"
jp2 "$tmp/colr" "$tmp/outer" > "$out/asoc_nested_short.jp2"

{ u32 7; printf 'free'; cat "$tmp/after"; } > "$tmp/top"
jp2 "$tmp/colr" "$tmp/top" > "$out/top_level_short.jp2"

jp2 "$tmp/colr" "$tmp/none" > "$tmp/plain"
{ cat "$tmp/plain"; u32 2147483648; printf 'uuid'; hex 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 00 00; } \
  > "$out/uuid_past_the_end.jp2"

# pclr: NE, NPC, three 8-bit columns, then 6 bytes where 3072 belong.
{ u16 1024; hex 03 07 07 07 00 01 02 03 04 05; } > "$tmp/pclr_body"
{ cat "$tmp/colr"; box pclr "$tmp/pclr_body"; } > "$tmp/h"
jp2 "$tmp/h" "$tmp/none" > "$out/pclr_past_the_box.jp2"

# pclr of 2 rows of 3 columns, and a cmap whose one entry maps component 0 through column 3.
{ u16 2; hex 03 07 07 07 00 00 00 ff ff ff; } > "$tmp/pclr_body"
{ u16 0; hex 01 03; } > "$tmp/cmap_body"
{ cat "$tmp/colr"; box pclr "$tmp/pclr_body"; box cmap "$tmp/cmap_body"; } > "$tmp/h"
jp2 "$tmp/h" "$tmp/none" > "$out/cmap_column_past_pclr.jp2"

# ---- GeoJP2 ----
{ hex b1 4b f8 bd 08 3d 4b 43 a5 ae 8c d7 d5 a6 ce 03; hex 49 49 2a 00 08 00 00 00 01 00
  hex af 87 03 00 0c 00 00 00 1a 00 00 00 08 00 00 00
  hex 01 00 01 00 00 00 02 00 00 04 00 00 01 00 01 00 00 0c 00 00 01 00 77 7f
} > "$tmp/loop"
box uuid "$tmp/loop" > "$out/geojp2_directory_loop.box"

# ---- File metadata ----
address=$(printf '%2000s' '' | tr ' ' 'x')
printf '<JP2FileMetaData><Author>A &amp; B &lt;c&gt; &quot;d&quot; &apos;e&apos;</Author><Address>%s</Address></JP2FileMetaData>' \
  "$address" > "$tmp/njmt_text"
{ u32 $(wc -c < "$tmp/njmt_text"); cat "$tmp/njmt_text"; } > "$tmp/njmt_body"
box njmt "$tmp/njmt_body" > "$out/njmt_escaped.box"

# ---- Packet indexes ----
# Header (the magic, version 4, two packets), the code stream's offsets, the four field widths $1,
# then the two entries in the files $2 and $3.
index() {
  u32 0; printf 'jP  j2_ '; u32 4; u32 2; u32 0
  u32 1000; u32 700; u32 0; u32 100000; u32 1; u32 4294967295
  bytes $1; cat "$2" "$3"
}
hex 03 e8 02 bc 01 86 a0 01 ff ff ff ff > "$tmp/entry0"
hex 00 01 00 02 00 00 03 00 00 00 00 04 > "$tmp/entry1"
index "2 2 3 5" "$tmp/entry0" "$tmp/entry1" > "$out/packet_index.idx"
{ hex 00 00 00; cat "$tmp/entry0"; } > "$tmp/wide0"
{ hex 00 00 00; cat "$tmp/entry1"; } > "$tmp/wide1"
index "5 2 3 5" "$tmp/wide0" "$tmp/wide1" > "$out/packet_index_wide.idx"

# ---- Code streams ----
# SIZ of 65536 x 65536 in one tile, one 8-bit component; no levels, one layer, 2^15 precincts (four);
# the tile part holds the four packets, each empty.
{ hex ff 4f ff 51 00 29 00 00; u32 65536; u32 65536; u32 0; u32 0; u32 65536; u32 65536; u32 0; u32 0
  hex 00 01 07 01 01
  hex ff 52 00 0c 00 00 00 01 00 00 04 04 00 01
  hex ff 5c 00 04 40 40
  hex ff 90 00 0a 00 00; u32 18; hex 00 01 ff 93 00 00 00 00
  hex ff d9
} > "$out/ratio_past_16_bits.j2k"

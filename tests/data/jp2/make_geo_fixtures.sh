#!/bin/sh
# Makes the small crafted georeferencing boxes of this folder (or of the directory given):
#   geojp2_big_endian.box   'uuid' GeoJP2 box, TIFF in MM order: pixel scale (2, 3, 0), tie point
#                           (0, 0, 0, 100, 200, 0)
#   geojp2_keys_only.box    'uuid' GeoJP2 box, TIFF in II order with GeoKeys only: 1024 = 1, 3072 = 32631
#   geolocation.box         'xml ' geolocation box: origin text (500000, 6005000), p1 (0, -10, 0),
#                           p2 (10, 0, 0), epsg:32755 (an image of 1000 x 500 cells)
#   gml_dictionary.box      'asoc' gml.data: a root instance naming gmljp2://xml/crs.xml#c1, then crs.xml
#   gml_two_roots.box       'asoc' gml.data with two root instances
#   gml_latitude_first.box  'asoc' gml.data: an EPSG:4326 root instance stored latitude first, as other
#                           writers store such grids (pos -36.005 147.005, vectors 0 0.01 and -0.01 0)
set -e
out=${1:-$(cd "$(dirname "$0")" && pwd)}
mkdir -p "$out"

hex() { for b in "$@"; do printf "\\$(printf '%03o' "0x$b")"; done; }
u32() { hex $(printf '%08x' "$1" | sed 's/../& /g'); }
box() { u32 $((8 + $(wc -c < "$2"))); printf '%s' "$1"; cat "$2"; }
uuid() { hex b1 4b f8 bd 08 3d 4b 43 a5 ae 8c d7 d5 a6 ce 03; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

{ uuid; hex 4d 4d 00 2a 00 00 00 08 00 02
  hex 83 0e 00 0c 00 00 00 03 00 00 00 26
  hex 84 82 00 0c 00 00 00 06 00 00 00 3e 00 00 00 00
  hex 40 00 00 00 00 00 00 00 40 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00
  hex 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
  hex 40 59 00 00 00 00 00 00 40 69 00 00 00 00 00 00 00 00 00 00 00 00 00 00
} > "$tmp/be"
box uuid "$tmp/be" > "$out/geojp2_big_endian.box"

{ uuid; hex 49 49 2a 00 08 00 00 00 01 00
  hex af 87 03 00 0c 00 00 00 1a 00 00 00 00 00 00 00
  hex 01 00 01 00 00 00 02 00 00 04 00 00 01 00 01 00 00 0c 00 00 01 00 77 7f
} > "$tmp/keys"
box uuid "$tmp/keys" > "$out/geojp2_keys_only.box"

printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<JPEG2000_GeoLocation>\r\n\t<gml:RectifiedGrid xmlns:gml="http://www.opengis.net/gml" gml:id="JPEG2000_GeoLocation_1" dimension="2">\r\n\t\t<gml:origin>\r\n\t\t\t<gml:Point gml:id="JPEG2000_Origin" srsName="epsg:32755">\r\n\t\t\t\t<gml:coordinates>500000.0000000000000,6005000.0000000000000</gml:coordinates>\r\n\t\t\t</gml:Point>\r\n\t\t\t</gml:origin>\r\n\t\t<gml:offsetVector gml:id="p1">0.0000000000000,-10.0000000000000,0.0000000000000</gml:offsetVector>\r\n\t\t<gml:offsetVector gml:id="p2">10.0000000000000,0.0000000000000,0.0000000000000</gml:offsetVector>\r\n\t</gml:RectifiedGrid>\r\n</JPEG2000_GeoLocation>\r\n' > "$tmp/geo"
box 'xml ' "$tmp/geo" > "$out/geolocation.box"

# An association box labelled $1 around the files $2...
asoc() {
  label=$1; shift
  printf '%s' "$label" > "$tmp/label"
  { box 'lbl ' "$tmp/label"; cat "$@"; } > "$tmp/asoc_body"
  box asoc "$tmp/asoc_body"
}
printf '<gml:FeatureCollection xmlns:gml="http://www.opengis.net/gml"><gml:featureMember><gml:RectifiedGridCoverage><gml:rectifiedGridDomain><gml:RectifiedGrid dimension="2"><gml:origin><gml:Point gml:id="P1" srsName="gmljp2://xml/crs.xml#c1"><gml:pos>0.5 9.5</gml:pos></gml:Point></gml:origin><gml:offsetVector>1 0</gml:offsetVector><gml:offsetVector>0 -1</gml:offsetVector></gml:RectifiedGrid></gml:rectifiedGridDomain></gml:RectifiedGridCoverage></gml:featureMember></gml:FeatureCollection>' > "$tmp/root"
box 'xml ' "$tmp/root" > "$tmp/root_xml"
asoc gml.root-instance "$tmp/root_xml" > "$tmp/root_asoc"
printf '<gml:Dictionary gml:id="crs.xml"/>' > "$tmp/dictionary"
box 'xml ' "$tmp/dictionary" > "$tmp/dictionary_xml"
asoc crs.xml "$tmp/dictionary_xml" > "$tmp/dictionary_asoc"
asoc gml.data "$tmp/root_asoc" "$tmp/dictionary_asoc" > "$out/gml_dictionary.box"
asoc gml.data "$tmp/root_asoc" "$tmp/root_asoc" > "$out/gml_two_roots.box"
printf '<gml:FeatureCollection xmlns:gml="http://www.opengis.net/gml"><gml:featureMember><gml:RectifiedGridCoverage><gml:rectifiedGridDomain><gml:RectifiedGrid dimension="2"><gml:origin><gml:Point gml:id="P1" srsName="urn:ogc:def:crs:EPSG::4326"><gml:pos>-36.005 147.005</gml:pos></gml:Point></gml:origin><gml:offsetVector>0 0.01</gml:offsetVector><gml:offsetVector>-0.01 0</gml:offsetVector></gml:RectifiedGrid></gml:rectifiedGridDomain></gml:RectifiedGridCoverage></gml:featureMember></gml:FeatureCollection>' > "$tmp/latitude_first"
box 'xml ' "$tmp/latitude_first" > "$tmp/latitude_first_xml"
asoc gml.root-instance "$tmp/latitude_first_xml" > "$tmp/latitude_first_asoc"
asoc gml.data "$tmp/latitude_first_asoc" > "$out/gml_latitude_first.box"

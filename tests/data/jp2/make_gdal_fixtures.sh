#!/bin/sh
# Makes the GDAL-written JPEG 2000 georeferencing fixtures into the directory given (created when
# missing). Needs gdal_translate with the JP2OpenJPEG driver; exits 2 without it.
#   gray.pgm              64 x 48 greyscale ramp
#   utm.tif, geo.tif      GeoTIFFs: EPSG:32631 500000 4650000 506400 4645200, EPSG:4326 147 -36 147.64 -36.48
#   utm.jp2, geo.jp2      lossless JP2OpenJPEG with GeoJP2 and GMLJP2 (version 1) boxes
#   utm_point.jp2         as utm.jp2, pixel is point
#   utm_gmlv2.jp2         as utm.jp2 with GMLJP2 version 2
#   utm_after.jp2         as utm.jp2 with the geo boxes after the code stream
#   rotated.jp2           a rotated EPSG:32631 grid given through a VRT
#   utm_wf.jp2, .j2w      no geo boxes; the world file GDAL writes for utm.tif, renamed
#   palette.jp2           the ramp through a 256-entry palette
#   alpha1.jp2            red = ramp, green = 255 - ramp, blue = ramp, with a 1-bit opacity (1BIT_ALPHA)
#                         that leaves every third cell transparent
set -e
out=$1
[ -n "$out" ] || { echo "usage: $0 OUTDIR" >&2; exit 1; }
command -v gdal_translate >/dev/null 2>&1 || exit 2
gdal_translate --formats 2>/dev/null | grep -q JP2OpenJPEG || exit 2
mkdir -p "$out"
cd "$out"

# A ramp: byte (x * 4 + y) for 64 columns and 48 rows.
{
  printf 'P5\n64 48\n255\n'
  y=0
  while [ $y -lt 48 ]; do
    x=0
    while [ $x -lt 64 ]; do printf "\\$(printf '%03o' $(( (x * 4 + y) % 256 )))"; x=$((x + 1)); done
    y=$((y + 1))
  done
} > gray.pgm

q="-q"
jp2="-of JP2OpenJPEG -co REVERSIBLE=YES -co QUALITY=100"
gdal_translate $q -of GTiff -a_srs EPSG:32631 -a_ullr 500000 4650000 506400 4645200 -co TFW=YES gray.pgm utm.tif
gdal_translate $q -of GTiff -a_srs EPSG:4326 -a_ullr 147 -36 147.64 -36.48 gray.pgm geo.tif
gdal_translate $q $jp2 utm.tif utm.jp2
gdal_translate $q $jp2 geo.tif geo.jp2
gdal_translate $q $jp2 -mo AREA_OR_POINT=Point utm.tif utm_point.jp2
gdal_translate $q $jp2 -co GMLJP2V2_DEF=YES utm.tif utm_gmlv2.jp2
gdal_translate $q $jp2 -co GEOBOXES_AFTER_JP2C=YES utm.tif utm_after.jp2
cat > rotated.vrt <<VRT
<VRTDataset rasterXSize="64" rasterYSize="48"><SRS>EPSG:32631</SRS>
<GeoTransform>500000, 86.6025403784, -50, 4650000, -50, -86.6025403784</GeoTransform>
<VRTRasterBand dataType="Byte" band="1"><SimpleSource><SourceFilename relativeToVRT="1">gray.pgm</SourceFilename>
<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>
VRT
gdal_translate $q $jp2 rotated.vrt rotated.jp2
gdal_translate $q $jp2 -co GeoJP2=NO -co GMLJP2=NO gray.pgm utm_wf.jp2
cp utm.tfw utm_wf.j2w

# A paletted image: GDAL writes it with palette and component-mapping boxes.
{
  printf '<VRTDataset rasterXSize="64" rasterYSize="48">\n'
  printf '<VRTRasterBand dataType="Byte" band="1"><ColorInterp>Palette</ColorInterp><ColorTable>\n'
  i=0
  while [ $i -lt 256 ]; do
    printf '<Entry c1="%d" c2="%d" c3="%d" c4="255"/>\n' $i $((255 - i)) $(((i * 7) % 256))
    i=$((i + 1))
  done
  printf '</ColorTable><SimpleSource><SourceFilename relativeToVRT="1">gray.pgm</SourceFilename>'
  printf '<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>\n'
} > palette.vrt
gdal_translate $q $jp2 palette.vrt palette.jp2

# Colours with a mask of 0 and 255 that GDAL stores as a 1-bit opacity.
{
  printf 'P5\n64 48\n255\n'
  y=0
  while [ $y -lt 48 ]; do
    x=0
    while [ $x -lt 64 ]; do
      if [ $(( (x + 2 * y) % 3 )) -eq 0 ]; then printf '\000'; else printf '\377'; fi
      x=$((x + 1))
    done
    y=$((y + 1))
  done
} > mask.pgm
{
  printf '<VRTDataset rasterXSize="64" rasterYSize="48">\n'
  band() {
    printf '<VRTRasterBand dataType="Byte" band="%d"><ColorInterp>%s</ColorInterp>' "$1" "$2"
    printf '<ComplexSource><SourceFilename relativeToVRT="1">%s</SourceFilename><SourceBand>1</SourceBand>' "$3"
    printf '<ScaleOffset>%s</ScaleOffset><ScaleRatio>%s</ScaleRatio></ComplexSource></VRTRasterBand>\n' "$4" "$5"
  }
  band 1 Red gray.pgm 0 1
  band 2 Green gray.pgm 255 -1
  band 3 Blue gray.pgm 0 1
  band 4 Alpha mask.pgm 0 1
  printf '</VRTDataset>\n'
} > alpha1.vrt
gdal_translate $q $jp2 -co 1BIT_ALPHA=YES alpha1.vrt alpha1.jp2

#!/usr/bin/env bash
# Rebuilds the image_read seeds: a tiny file of every format the command line
# reads, cut from Debian's opencv-doc photographs with oiiotool, each behind
# the one byte that tells fuzz_image_read which file name to read it as (its
# index in that target's list of names: 0 png, 1 tif, 2 jpg, 3 exr, 4 bmp,
# 5 tga, 6 pnm, 7 hdr, 8 gif, 9 webp, 10 sgi, 11 jp2). The reader
# comes from the bytes; only TGA needs its name.
set -euo pipefail
cd "$(dirname "$0")/image_read"
data=/usr/share/doc/opencv-doc/examples/data
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seed() {  # name, format index, oiiotool arguments...
  local name=$1 index=$2
  shift 2
  # Only pixels: no metadata of the source photographs travels into a seed.
  oiiotool "$@" --eraseattrib ".*" --nosoftwareattrib -o "$tmp/$name"
  { printf "\\x$(printf %02x "$index")"; cat "$tmp/$name"; } >"$name"
}
seed fruits_rgb8.png 0 "$data/fruits.jpg" --resize 8x6 -d uint8
seed baboon_rgba8.png 0 "$data/baboon.jpg" --resize 7x7 --ch R,G,B,A=0.5 -d uint8
seed orange_rgb16.tif 1 "$data/orange.jpg" --resize 6x5 -d uint16
seed messi_grey_alpha16.tif 1 "$data/messi5.jpg" --resize 6x4 --ch R,A=0.75 -d uint16
seed butterfly.jpg 2 "$data/butterfly.jpg" --resize 8x8 -d uint8
seed home_grey.jpg 2 "$data/home.jpg" --resize 8x8 --ch R -d uint8
seed apple_rgba_half.exr 3 "$data/apple.jpg" --resize 5x4 --ch R,G,B,A=1 -d half --compression zip
seed lines_rgb8.bmp 4 "$data/pic1.png" --resize 6x5 -d uint8
seed pic_rgba8.tga 5 "$data/pic1.png" --resize 5x4 --ch R,G,B,A=0.5 -d uint8 --compression rle
seed smarties_rgb8.ppm 6 "$data/smarties.png" --resize 6x4 -d uint8
seed fruits_grey8.pgm 6 "$data/fruits.jpg" --resize 5x5 --ch R -d uint8
seed orange_float.hdr 7 "$data/orange.jpg" --resize 6x4 -d float
seed baboon_rgb8.gif 8 "$data/baboon.jpg" --resize 6x6 -d uint8
seed apple_rgb8.webp 9 "$data/apple.jpg" --resize 6x4 -d uint8
seed home_rgb8.sgi 10 "$data/home.jpg" --resize 6x4 -d uint8 --compression rle
# The JPEG 2000 writer needs 32 pixels on a side for its five resolution levels.
seed butterfly_rgb8.jp2 11 "$data/butterfly.jpg" --resize 33x33 -d uint8

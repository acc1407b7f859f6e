#!/usr/bin/env bash
# Rebuilds the image_read seeds: tiny PNG, TIFF, JPEG and EXR files cut from
# Debian's opencv-doc photographs with oiiotool, each behind the one byte
# that tells fuzz_image_read which format name to read it as (its index in
# that target's list of names: 0 png, 1 tif, 2 jpg, 3 exr).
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

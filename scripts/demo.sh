#!/usr/bin/env bash
# Installs what the project needs, builds the release preset and recolours a
# real photograph: the orange slice of Debian's fruit picture turns violet.
# Writes the result, its correction matte and a side-by-side sheet into out/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release

photo=/usr/share/doc/opencv-doc/examples/data/fruits.jpg
mkdir -p out
if [[ ! -f "$photo" && -f "$photo.gz" ]]; then
  gunzip -c "$photo.gz" >out/fruits.jpg
  photo=out/fruits.jpg
fi

huevane=build/release/bin/huevane
# From: the colour of the orange's flesh at pixel 150,200, picked as with an
# eyedropper; To: violet; a hue tolerance a little wider than the default.
recolour=(--from-pixel 150,200 --to '#8020ff' --hue-tolerance 0.12)
"$huevane" render "$photo" out/fruits-violet.png "${recolour[@]}" --sheet out/fruits-sheet.png
"$huevane" render "$photo" out/fruits-matte.png "${recolour[@]}" --matte
echo "Wrote out/fruits-violet.png, out/fruits-matte.png and out/fruits-sheet.png (before, after, matte)."

#!/usr/bin/env bash
# Rebuilds the clip_read seeds: tiny clips (16x16, 3 frames, a few KB) made
# by ffmpeg from its own test pattern, one per common container and codec,
# one with an audio stream beside the video and one deeper than 8 bits.
set -euo pipefail
cd "$(dirname "$0")/clip_read"

seed() {  # name, ffmpeg output arguments...
  local name=$1
  shift
  # No metadata: the bytes depend on the arguments alone (and on ffmpeg).
  ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=16x16:rate=5 "${audio[@]}" -frames:v 3 \
    -map_metadata -1 -fflags +bitexact -flags:v +bitexact "$@" "$name"
}
audio=()
seed ffv1.mkv -c:v ffv1
seed mpeg4.avi -c:v mpeg4 -q:v 5
seed h264.mp4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p
seed rgb48_ffv1.nut -c:v ffv1 -pix_fmt rgb48le
audio=(-f lavfi -i anullsrc=r=8000:cl=mono -t 0.6 -map 0:v -map 1:a)
seed mpeg4_pcm.mkv -c:v mpeg4 -q:v 5 -c:a pcm_s16le

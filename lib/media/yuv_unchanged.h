// The samples of a decoded frame kept where the render left its pixels as
// they were: what the effect does not change, the output does not change,
// whatever the conversions to and from the host's layout would round or
// hold to range on the way.
//
// For a frame encoded in the pixel format it was decoded from, at its size:
// a sample of a full-resolution plane (luma, RGB, alpha) is the decoded
// one where the render's output pixel equals its input pixel, and a
// subsampled chroma sample is the decoded one where every pixel it covers
// is unchanged. Samples are copied as stored, whatever their depth.
#ifndef HUEVANE_MEDIA_YUV_UNCHANGED_H
#define HUEVANE_MEDIA_YUV_UNCHANGED_H

extern "C" {
#include <libavutil/frame.h>
}

#include "runtime/host.h"

namespace huevane::media::video {

// True when KeepUnchanged handles frames of this format: planar, one
// component to a plane, samples of one or two bytes.
bool KeepsUnchanged(AVPixelFormat format);

// The rows KeepUnchanged works in bands of: the chroma rows of a frame of
// `height` rows in `format`.
int UnchangedRows(AVPixelFormat format, int height);

// Rows [first, end) of UnchangedRows (and the full-resolution rows they
// cover) of `out` taken from `decoded` where `output` equals `input`.
// `decoded` and `out` share a format KeepsUnchanged takes and the images'
// size; `input` and `output` share a depth. Bands may run on several
// threads at once.
void KeepUnchanged(const AVFrame& decoded, const runtime::Image& input, const runtime::Image& output, AVFrame& out,
                   int first, int end);

}  // namespace huevane::media::video

#endif  // HUEVANE_MEDIA_YUV_UNCHANGED_H

// The encoder of a clip's output: opened with the source's colour
// description, rendered frames converted to its pixel format, timed and
// encoded.
#include "media/clip_writer.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

#include "base/standard_error.h"
#include "media/yuv_unchanged.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "media/clip_frame.h"
#include "media/colour_space.h"
#include "media/image_threads.h"

namespace huevane::media::clip {
namespace {

using runtime::Depth;
using video::AvError;

bool IsRgb(AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB);
}

// A BT.709-style camera curve undone: a straight line of slope `slope`
// below `knee` (in coded values), a power of 1/`power` with offset `offset`
// above.
double CameraCurve(double v, double knee, double slope, double offset, double power) {
  if (v < knee) return v / slope;
  return std::pow((v + offset) / (1.0 + offset), 1.0 / power);
}

// A coded value (0 to 1) of a clip with transfer function `transfer` as
// linear light: the transfer function undone, the primaries left as they
// are. 1.0 is the clip's white; for PQ, 100 cd/m2. An unspecified transfer
// is sRGB's for an RGB clip (animated images, RGB codecs) and BT.709's for
// a YUV one, as players read them.
double LinearLight(AVColorTransferCharacteristic transfer, bool rgb, double v) {
  switch (transfer) {
    case AVCOL_TRC_LINEAR:
      return v;
    case AVCOL_TRC_IEC61966_2_1:
      return SrgbDecode(static_cast<float>(v));
    case AVCOL_TRC_GAMMA22:
      return std::pow(v, 2.2);
    case AVCOL_TRC_GAMMA28:
      return std::pow(v, 2.8);
    case AVCOL_TRC_SMPTE240M:
      return CameraCurve(v, 4.0 * 0.0228, 4.0, 0.1115, 0.45);
    case AVCOL_TRC_LOG:
      return v > 0 ? std::pow(10.0, (v - 1.0) * 2.0) : 0.0;
    case AVCOL_TRC_LOG_SQRT:
      return v > 0 ? std::pow(10.0, (v - 1.0) * 2.5) : 0.0;
    case AVCOL_TRC_SMPTE428:
      return std::pow(v, 2.6) * 52.37 / 48.0;
    case AVCOL_TRC_SMPTE2084: {
      // PQ: absolute light, 10000 cd/m2 at 1.0, as a multiple of 100 cd/m2.
      const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                   c3 = 2392.0 / 4096 * 32;
      const double p = std::pow(v, 1.0 / m2);
      return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1) * 100.0;
    }
    case AVCOL_TRC_ARIB_STD_B67: {
      // HLG: scene light, 0 to 1.
      const double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.5 - a * std::log(4.0 * a);
      return v <= 0.5 ? v * v / 3.0 : (std::exp((v - c) / a) + b) / 12.0;
    }
    case AVCOL_TRC_UNSPECIFIED:
    case AVCOL_TRC_RESERVED:
    case AVCOL_TRC_RESERVED0:
    case AVCOL_TRC_NB:
      if (rgb) return SrgbDecode(static_cast<float>(v));
      return CameraCurve(v, 0.081, 4.5, 0.099, 0.45);
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
    case AVCOL_TRC_IEC61966_2_4:
    case AVCOL_TRC_BT1361_ECG:
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
      break;
  }
  return CameraCurve(v, 0.081, 4.5, 0.099, 0.45);
}

}  // namespace

std::vector<float> LinearLightTable(AVColorTransferCharacteristic transfer, bool rgb, int scale) {
  std::vector<float> table(static_cast<std::size_t>(scale) + 1);
  for (int v = 0; v <= scale; ++v)
    table[static_cast<std::size_t>(v)] = static_cast<float>(LinearLight(transfer, rgb, static_cast<double>(v) / scale));
  return table;
}

FramePtr ClipWriter::Convert(const Image& image, const video::HostFrame* source) {
  if (sequence_) return nullptr;
  FramePtr frame;
  {
    std::lock_guard lock(spareMutex_);
    if (!spare_.empty()) {
      frame = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // A frame the encoder still holds on its own threads (ProRes does) is
  // left to it, and a new one takes its place: copying its buffers only to
  // overwrite them would cost a frame's copy and its pages.
  if (frame && !av_frame_is_writable(frame.get())) frame.reset();
  if (!frame) {
    frame.reset(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->format = target_.format;
    frame->width = target_.width;
    frame->height = target_.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
  }
  if (turnFrames_) {
    TurnImage(image, turns_, turnedConverted_);
    FromHost(turnedConverted_, nullptr, *frame);
  } else {
    FromHost(image, source, *frame);
  }
  // Encoders that write the colour description into each picture (ProRes)
  // take it from the frame.
  frame->colorspace = target_.colorSpace;
  frame->color_range = target_.colorRange;
  frame->color_primaries = target_.primaries;
  frame->color_trc = target_.transfer;
  return frame;
}

void ClipWriter::WriteFrame(const Image& rendered, FramePtr converted, int64_t pts, int64_t duration) {
  if (sequence_) {
    if (turnFrames_) TurnImage(rendered, turns_, turnedWritten_);
    const Image& image = turnFrames_ ? turnedWritten_ : rendered;
    OutputSet outputs;
    OutputFile& target = outputs.Add(video::SequenceFileName(out_, video::AddSaturated(firstNumber_, framesWritten_++)));
    if (linear_) {
      const int scale = image.depth() == Depth::k8 ? 255 : 32768;
      if (linearLight_.size() != static_cast<std::size_t>(scale) + 1) {
        const AVPixFmtDescriptor* decoded = av_pix_fmt_desc_get(source_.frameFormat());
        const bool rgb = decoded && (decoded->flags & AV_PIX_FMT_FLAG_RGB);
        linearLight_ = LinearLightTable(options_.matte ? AVCOL_TRC_LINEAR : source_.colorTransfer(), rgb, scale);
      }
      WriteImage(target, image, like_, linearLight_);
    } else {
      WriteImage(target, image, like_);
    }
    outputs.Commit();
    return;
  }
  AVFrame* frame = converted.get();
  // Timestamps strictly increasing, whatever the source's were: where
  // they go back or repeat, the rest of the clip is moved on to follow
  // the frame before, its spacing kept.
  const int64_t length = av_rescale_q(duration, source_.stream()->time_base, encoder_->time_base);
  int64_t at = av_rescale_q_rnd(pts, source_.stream()->time_base, encoder_->time_base,
                                static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  at = video::AddSaturated(at, ptsShift_);
  if (lastPts_ != AV_NOPTS_VALUE && at <= lastPts_) {
    if (mendedFirst_ < 0) mendedFirst_ = framesWritten_;
    ++mended_;
    int64_t step = lastLength_ > 0 ? lastLength_ : 1;
    if (lastLength_ <= 0 && encoder_->framerate.num > 0)
      step = std::max<int64_t>(av_rescale_q(1, av_inv_q(encoder_->framerate), encoder_->time_base), 1);
    const int64_t moved = video::AddSaturated(lastPts_, step);
    ptsShift_ = video::AddSaturated(ptsShift_, video::SubtractSaturated(moved, at));
    at = moved;
  }
  lastLength_ = length;
  lastPts_ = at;
  ++framesWritten_;
  frame->pts = at;
  frame->pkt_duration = length;
  Encode(frame);
  std::lock_guard lock(spareMutex_);
  if (spare_.size() < kSpareFrames) spare_.push_back(std::move(converted));
}

void ClipWriter::OpenEncoder(const video::EncoderChoice& choice) {
  const AVCodec* codec = choice.codec;
  encoder_.reset(avcodec_alloc_context3(codec));
  if (!encoder_) throw std::bad_alloc();
  AVCodecContext* encoder = encoder_.get();
  const AVStream* stream = source_.stream();
  encoder->width = choice.width;
  encoder->height = choice.height;
  encoder->sample_aspect_ratio = stream->codecpar->sample_aspect_ratio;
  encoder->framerate = av_guess_frame_rate(source_.format(), const_cast<AVStream*>(stream), nullptr);
  encoder->time_base = choice.timeBase.num > 0 ? choice.timeBase : stream->time_base;
  if (choice.timeBase.num > 0) encoder->framerate = av_inv_q(choice.timeBase);
  encoder->pix_fmt = choice.format;
  encoder->thread_count = options_.threads;
  if (choice.profile != FF_PROFILE_UNKNOWN) {
    encoder->profile = choice.profile;
    // ProRes and DNx encoders take their profile as an option of their own.
    if (codec->id == AV_CODEC_ID_PRORES || codec->id == AV_CODEC_ID_DNXHD)
      av_opt_set_int(encoder->priv_data, "profile", choice.profile, 0);
  }
  // The rate asked for; none besides a constant rate factor, which some
  // encoders (VP8, VP9, AV1) would otherwise cap at the default rate.
  if (choice.bitRate > 0) encoder->bit_rate = choice.bitRate;
  if (choice.bitRate == 0 && !choice.options.empty()) encoder->bit_rate = 0;
  if (choice.globalQuality >= 0) {
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    encoder->global_quality = choice.globalQuality;
  }
  const bool rgbOut = IsRgb(encoder->pix_fmt) || (av_pix_fmt_desc_get(encoder->pix_fmt)->flags & AV_PIX_FMT_FLAG_PAL);
  if (rgbOut) {
    encoder->colorspace = AVCOL_SPC_RGB;
    encoder->color_range = AVCOL_RANGE_JPEG;
    // The source's primaries and transfer; an untagged RGB source is sRGB,
    // an untagged YUV one has the usual ones for its size.
    const AVPixFmtDescriptor* decoded = av_pix_fmt_desc_get(source_.frameFormat());
    const bool rgbSource = decoded && (decoded->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
    const AVColorSpace usual = video::GuessColorSpace(source_.width(), source_.height());
    encoder->color_primaries = source_.colorPrimaries();
    encoder->color_trc = source_.colorTransfer();
    if (encoder->color_primaries == AVCOL_PRI_UNSPECIFIED)
      encoder->color_primaries = rgbSource || usual == AVCOL_SPC_BT709 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
    if (encoder->color_trc == AVCOL_TRC_UNSPECIFIED)
      encoder->color_trc = rgbSource               ? AVCOL_TRC_IEC61966_2_1
                           : usual == AVCOL_SPC_BT709 ? AVCOL_TRC_BT709
                                                      : AVCOL_TRC_SMPTE170M;
  } else {
    // Encode with the matrix and range the source was decoded with (the
    // usual ones for the size when the source is RGB), and say so in the
    // file, with its primaries and transfer.
    AVColorSpace space = source_.colorSpace();
    if (space == AVCOL_SPC_RGB || space == AVCOL_SPC_UNSPECIFIED)
      space = video::GuessColorSpace(choice.width, choice.height);
    encoder->colorspace = space;
    const bool sourceFull = source_.colorSpace() != AVCOL_SPC_RGB && source_.colorRange() == AVCOL_RANGE_JPEG;
    // JPEG's samples are full range.
    encoder->color_range = video::IsFullRange(encoder->pix_fmt, sourceFull ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG) ||
                                   codec->id == AV_CODEC_ID_MJPEG
                               ? AVCOL_RANGE_JPEG
                               : AVCOL_RANGE_MPEG;
    // Chroma sited as the source's, which the conversion honours.
    encoder->chroma_sample_location = source_.chromaLocation();
    encoder->color_primaries = source_.colorPrimaries();
    encoder->color_trc = source_.colorTransfer();
    if (encoder->color_primaries == AVCOL_PRI_UNSPECIFIED)
      encoder->color_primaries = space == AVCOL_SPC_BT709 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
    if (encoder->color_trc == AVCOL_TRC_UNSPECIFIED)
      encoder->color_trc = space == AVCOL_SPC_BT709 ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
  }
  if (format_->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  for (const auto& [key, value] : choice.options) av_dict_set(&options, key.c_str(), value.c_str(), 0);
  int opened = 0;
  {
    // An external encoder (libx264) that fails to start prints its own
    // lines; the failure is reported once, below, in the program's words.
    QuietStandardError quiet;
    opened = avcodec_open2(encoder, codec, &options);
  }
  av_dict_free(&options);
  if (opened < 0) {
    // An encoder that cannot start its threads or allocate its buffers says
    // so with these codes, or, through an external library (libx264), with
    // a generic error: then whether the threads it asked for can start
    // tells a lack of memory from a refusal of the settings.
    const int wanted = encoder->thread_count > 0 ? encoder->thread_count
                                                 : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (opened == AVERROR(EAGAIN) || opened == AVERROR(ENOMEM) ||
        (opened == AVERROR_EXTERNAL && !CanStartThreads(wanted)))
      throw Error(ErrorKind::kOutOfMemory, std::string("out of memory: cannot start the ") + codec->name +
                                               " encoder for " + name_ + ": " + AvError(opened));
    throw Error(ErrorKind::kOutput, std::string("cannot start the ") + codec->name + " encoder for " + name_ + ": " +
                                    AvError(opened));
  }
  target_ = {.width = encoder->width, .height = encoder->height, .format = encoder->pix_fmt,
             .colorSpace = encoder->colorspace, .colorRange = encoder->color_range,
             .chromaLocation = encoder->chroma_sample_location, .primaries = encoder->color_primaries,
             .transfer = encoder->color_trc};
  keepsSource_ = !sequence_ && source_.frameFormat() == target_.format && source_.width() == target_.width &&
                 source_.height() == target_.height && video::KeepsUnchanged(target_.format);
  spare_.clear();
}

void ClipWriter::FromHost(const Image& image, const video::HostFrame* from, AVFrame& frame) {
  const bool wide = image.depth() == Depth::k16;
  const int width = target_.width, height = target_.height;
  if (target_.format == AV_PIX_FMT_PAL8) {
    if (gif_.Fit(image, frame.data[0], frame.linesize[0], reinterpret_cast<uint32_t*>(frame.data[1])))
      partialAlpha_ = true;
    return;
  }
  // The source's own samples where the render left a pixel unchanged: for
  // a frame decoded in the encoder's format and size, with the matrix and
  // range it is encoded with (RGB has neither).
  const AVFrame* decoded = from ? from->decoded.get() : nullptr;
  const bool keep = keepsSource_ && decoded && decoded->format == target_.format && decoded->width == width &&
                    decoded->height == height && from->input.width() == width &&
                    from->input.height() == height && from->input.depth() == image.depth() &&
                    image.width() == width && image.height() == height &&
                    (IsRgb(target_.format) ||
                     (from->space == target_.colorSpace && from->range == target_.colorRange));
  const auto keepRows = [&](int first, int end) {
    if (keep) video::KeepUnchanged(*decoded, from->input, image, frame, first, end);
  };
  // The common planar YUV formats straight from the host's layout, in bands
  // of chroma rows on the converter's threads.
  if (const std::optional<video::YuvLayout> layout = video::LayoutOf(target_.format);
      layout && image.width() == width && image.height() == height) {
    const bool full = target_.colorRange == AVCOL_RANGE_JPEG;
    const video::ChromaSiting siting = video::SitingOf(target_.chromaLocation);
    if (!yuv_ || yuv_->layout() != *layout || yuv_->space() != target_.colorSpace || yuv_->fullRange() != full ||
        yuv_->depth() != image.depth() || yuv_->siting() != siting)
      yuv_.emplace(*layout, target_.colorSpace, full, image.depth(), siting);
    const video::MutableYuvPlanes planes{{frame.data[0], frame.data[1], frame.data[2]},
                                         {frame.linesize[0], frame.linesize[1], frame.linesize[2]}};
    // The chroma rows of the layout are the rows KeepUnchanged works in.
    converter_.ForRows(yuv_->ChromaRows(height), [&](int first, int end) {
      yuv_->FromHost(image, planes, first, end);
      keepRows(first, end);
    });
    return;
  }
  const video::ConversionColours colours{.sourceMatrix = nullptr,
                                         .sourceFull = true,
                                         .destinationMatrix = sws_getCoefficients(target_.colorSpace),
                                         .destinationFull = target_.colorRange == AVCOL_RANGE_JPEG};
  // Other 16-bit frames to YUV without alpha go through planar RGB, which
  // swscale converts several times faster than packed RGB, to the same
  // values.
  const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(target_.format);
  const bool planar = wide && described &&
                      !(described->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL |
                                            AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_HWACCEL)) &&
                      described->nb_components == 3;
  const AVPixelFormat source = planar ? AV_PIX_FMT_GBRP16 : wide ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_ARGB;
  if (!converter_.Configure(width, height, source, width, height, target_.format,
                            SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, colours))
    throw Error(ErrorKind::kOutput, std::string("cannot convert frames to ") + av_get_pix_fmt_name(target_.format));
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  if (!wide) {
    planes[0] = reinterpret_cast<const uint8_t*>(image.Row8(0));
    strides[0] = static_cast<int>(image.rowBytes());
  } else if (planar) {
    // In samples; every row with the converter's slack after it.
    const std::size_t stride = (static_cast<std::size_t>(width) + video::kConverterSlack / 2 + 31) / 32 * 32;
    const std::size_t plane = stride * height;
    wide_.resize(plane * 3 + video::kConverterSlack / sizeof(uint16_t));
    uint16_t* g = wide_.data();
    uint16_t* b = g + plane;
    uint16_t* r = b + plane;
    converter_.ForRows(height, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        const Pixel16* pixel = image.Row16(y);
        const std::size_t row = stride * y;
        for (int x = 0; x < width; ++x) {
          r[row + x] = video::HostToEncoded16(pixel[x].red);
          g[row + x] = video::HostToEncoded16(pixel[x].green);
          b[row + x] = video::HostToEncoded16(pixel[x].blue);
        }
      }
    });
    planes[0] = reinterpret_cast<const uint8_t*>(g);
    planes[1] = reinterpret_cast<const uint8_t*>(b);
    planes[2] = reinterpret_cast<const uint8_t*>(r);
    strides[0] = strides[1] = strides[2] = static_cast<int>(stride * sizeof(uint16_t));
  } else {
    const std::size_t rowSamples = static_cast<std::size_t>(width) * 4 + video::kConverterSlack / sizeof(uint16_t);
    wide_.resize(rowSamples * height);
    converter_.ForRows(height, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        uint16_t* sample = wide_.data() + rowSamples * y;
        const Pixel16* pixel = image.Row16(y);
        for (int x = 0; x < width; ++x, sample += 4) {
          sample[0] = video::HostToEncoded16(pixel[x].red);
          sample[1] = video::HostToEncoded16(pixel[x].green);
          sample[2] = video::HostToEncoded16(pixel[x].blue);
          sample[3] = video::HostToEncoded16(pixel[x].alpha);
        }
      }
    });
    planes[0] = reinterpret_cast<const uint8_t*>(wide_.data());
    strides[0] = static_cast<int>(rowSamples * sizeof(uint16_t));
  }
  if (!converter_.Convert(planes, strides, frame.data, frame.linesize)) throw std::bad_alloc();
  if (keep) converter_.ForRows(video::UnchangedRows(target_.format, height), keepRows);
}

void ClipWriter::Encode(const AVFrame* frame) {
  if (const int sent = avcodec_send_frame(encoder_.get(), frame); sent < 0) Fail(sent);
  for (;;) {
    const int received = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    if (received < 0) Fail(received);
    av_packet_rescale_ts(packet_.get(), encoder_->time_base, video_->time_base);
    packet_->stream_index = video_->index;
    if (!wroteVideo_) LeadIn(packet_->dts);
    wroteVideo_ = true;
    Write(packet_.get());
  }
}

}  // namespace huevane::media::clip

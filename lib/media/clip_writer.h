// A clip's output: the encoder, the muxer and the streams copied or
// re-encoded beside the video, or an image sequence's files. ClipWriter's
// set-up and its plan for the other streams are in clip_writer.cpp, the
// encoder in clip_encoder.cpp, the muxer in clip_muxer.cpp.
#ifndef HUEVANE_MEDIA_CLIP_WRITER_H
#define HUEVANE_MEDIA_CLIP_WRITER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/atomic_file.h"
#include "media/audio_transcode.h"
#include "media/subtitle_transcode.h"
#include "base/error.h"
#include "media/clip_format.h"
#include "media/frame_converter.h"
#include "media/image_io.h"
#include "media/video.h"
#include "media/video_io.h"
#include "media/yuv_convert.h"

namespace huevane::media::clip {

using runtime::Image;
using video::CodecPtr;
using video::FramePtr;
using video::FrameSource;
using video::PacketPtr;

struct OutputDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->flags & AVFMT_FLAG_CUSTOM_IO) {
      if (context->pb) av_freep(&context->pb->buffer);
      avio_context_free(&context->pb);
    } else if (!(context->oformat->flags & AVFMT_NOFILE)) {
      avio_closep(&context->pb);
    }
    avformat_free_context(context);
  }
};

// What becomes of a stream of the source besides the video.
enum class StreamAction { kCopy, kTranscode, kDrop };

// Every host value, 0 to `scale`, of a clip with transfer function
// `transfer` as linear light (the transfer function undone, the primaries
// kept): what an image sequence in a linear format holds. `rgb`: the clip
// is RGB, whose unspecified transfer is sRGB's (a YUV clip's is BT.709's).
std::vector<float> LinearLightTable(AVColorTransferCharacteristic transfer, bool rgb, int scale);

// The encoder, the muxer and the copied streams of one output.
class ClipWriter {
 public:
  // `file` is the output's temporary file, or null for an image sequence,
  // whose files go to the pattern `out` (in its staging folder), each
  // written by the image writer; `name` is the name the user gave, which
  // picks the format. The source has decoded its first frame, whose colour
  // description the output takes. `warn` hears what the output loses.
  ClipWriter(const std::string& out, const std::string& name, OutputFile* file, const FrameSource& source,
             const VideoOptions& options, int64_t firstNumber, const std::function<void(const std::string&)>& warn);

  ClipWriter(const ClipWriter&) = delete;
  ClipWriter& operator=(const ClipWriter&) = delete;

  // A rendered frame in the encoder's pixel format, or null for an image
  // sequence (whose frames are written as they were rendered). Runs on its
  // own thread, beside WriteFrame: it reads only what the encoder was
  // opened with, and frames that WriteFrame has handed back. With the
  // frame's source (its decoded samples, and the image the render was
  // given), the pixels the render left unchanged keep the source's samples
  // where the output has its pixel format.
  FramePtr Convert(const Image& image, const video::HostFrame* source = nullptr);

  // True when Convert can use the source's samples: frames are encoded in
  // the pixel format they were decoded in, at their size.
  bool KeepsSource() const { return keepsSource_; }

  // A rendered frame (`converted` from Convert); pts and duration in the
  // source stream's time base.
  void WriteFrame(const Image& image, FramePtr converted, int64_t pts, int64_t duration);

  // A packet of another stream, timestamps in its source stream's time base.
  void CopyPacket(PacketPtr packet);

  bool Copies(int sourceStream) const { return map_[sourceStream] >= 0; }

  void Finish();

  // Frames whose timestamps went back or repeated, moved on; and the first.
  int64_t mended() const { return mended_; }
  int64_t mendedFirst() const { return mendedFirst_; }
  // Packets of the other streams the muxer refused (their timestamps
  // broken), left out.
  int64_t refusedPackets() const { return refused_; }

 private:
  // The other streams: copied where the container holds them, audio
  // re-encoded where it does not, anything else left out.
  void PlanStreams(const video::ContainerRule& rule);

  // The output built, a stream the muxer turns down costing only itself:
  // copies become re-encoded audio (or are left out), and then those are
  // left out too. The muxer's last refusal if even the video alone fails.
  std::optional<Error> TryBuild();

  std::string Describe(unsigned index) const;

  // One step down after the muxer refused the streams: copied audio
  // re-encoded (other copies left out); then re-encoded audio left out.
  // False when there is nothing left to give up.
  bool Downgrade();

  // The muxer and its streams, to the end of the header. Throws
  // Error(ErrorKind::kOutput) when the muxer refuses them.
  void BuildOutput();

  void OpenEncoder(const video::EncoderChoice& choice);

  void FromHost(const Image& image, const video::HostFrame* from, AVFrame& frame);

  void Encode(const AVFrame* frame);

  // AVI times a frame by its place in the file and fills gaps with empty
  // frames, but not before the first one: one empty frame at 0 lets a
  // video that starts late keep its start.
  void LeadIn(int64_t dts);

  void Write(AVPacket* packet);

  // A packet of a copied or re-encoded stream: its decoding times made
  // increasing as the muxer needs; one the muxer still refuses (its
  // timestamps broken) is left out, and never costs the video.
  void WriteOther(AVPacket* packet);

  [[noreturn]] void Fail(int code);

  std::string out_, name_;
  OutputFile* file_ = nullptr;
  bool sequence_ = false;
  FileImage like_;  // an image sequence's frames are written as this still would be
  // An image sequence in a linear format (OpenEXR): each frame's colour as
  // linear light, the clip's transfer function undone (a matte as it is),
  // through this table of every host value, made at the first frame's depth.
  bool linear_ = false;
  std::vector<float> linearLight_;
  const FrameSource& source_;
  const VideoOptions& options_;
  int64_t firstNumber_ = 0;
  const AVOutputFormat* format_ = nullptr;
  std::vector<StreamAction> actions_;  // by source stream
  std::vector<std::string> leftOut_;
  const char* audioEncoder_ = nullptr;
  std::vector<std::unique_ptr<video::AudioTranscoder>> transcoders_;  // by source stream
  std::vector<std::unique_ptr<video::SubtitleTranscoder>> subtitleTranscoders_;  // by source stream
  std::vector<int64_t> lastDts_, dtsShift_, lastDuration_;  // by output stream
  int64_t ptsShift_ = 0, lastLength_ = 0;
  int64_t lastPts_ = AV_NOPTS_VALUE, framesWritten_ = 0, mended_ = 0, mendedFirst_ = -1, refused_ = 0;
  int fd_ = -1;  // the temporary file's descriptor, for the muxer's I/O
  std::function<void(const std::string&)> warn_;
  std::unique_ptr<AVFormatContext, OutputDeleter> output_;
  CodecPtr encoder_;
  AVStream* video_ = nullptr;
  bool wroteVideo_ = false;
  std::vector<int> map_;  // source stream index to output stream index, -1 if not copied
  PacketPtr packet_;
  // What frames are converted to: the encoder's size, format and colours,
  // as it was opened.
  struct Target {
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    AVColorRange colorRange = AVCOL_RANGE_UNSPECIFIED;
    AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
  } target_;
  bool keepsSource_ = false;
  video::FrameConverter converter_{options_.threads};
  std::optional<video::YuvConversion> yuv_;  // the last frames' YUV conversion, if they had one
  // Frames the encoder is done with, for Convert to fill again.
  static constexpr std::size_t kSpareFrames = 4;
  std::mutex spareMutex_;
  std::vector<FramePtr> spare_;
  std::vector<uint16_t> wide_;
};

}  // namespace huevane::media::clip

#endif  // HUEVANE_MEDIA_CLIP_WRITER_H

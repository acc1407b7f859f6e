// FFmpeg plumbing for clips: owning handles (av_handles.h), and the source that decodes the
// video of a clip or image sequence into frames in the host's layout. Used by
// RenderVideo, and by the tests and benchmarks to read clips the same way.
//
// Host layout: 8-bit frames are Pixel8 as decoded (alpha 255 unless the
// source has alpha). 16-bit frames are Pixel16 on the host's scale. The
// common planar YUV formats convert straight to and from it (see
// media/yuv_convert.h); the others go through swscale's RGB, where a decoded
// 16-bit sample v becomes (v * 32768 + 32767) / 65535, and a host channel h
// goes back as (h * 65535 + 16384) / 32768, both rounded to nearest, so
// that host to file and back is the identity.
#ifndef HUEVANE_MEDIA_VIDEO_IO_H
#define HUEVANE_MEDIA_VIDEO_IO_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "media/av_handles.h"
#include "media/frame_converter.h"
#include "media/image_io.h"
#include "media/progress.h"
#include "media/yuv_convert.h"
#include "runtime/host.h"

namespace huevane::media::video {

// Bytes the frame converter may read or write past the end of a row: its
// vector code loads and stores whole registers, so a row whose width is not
// a multiple of the register reaches up to one register's worth beyond it.
// Every row the converter reads or writes has this much room after it.
inline constexpr int kConverterSlack = 64;

// FFmpeg's text for an error code.
std::string AvError(int code);

// True when the file name holds a printf-style frame number, %d or %0Nd.
bool IsSequencePattern(const std::string& path);

// Every frame number for which a file of the pattern exists, in order.
std::vector<int64_t> SequenceNumbers(const std::string& pattern);

using media::InterruptFunc;

// FFmpeg's interrupt callback (AVIOInterruptCB) for an InterruptFunc*: 1
// when the function is set and says stop.
int InterruptCallback(void* opaque);

// a + b and a - b, held at the ends of int64_t instead of overflowing:
// timestamps and frame numbers come from files and from the command line.
inline int64_t AddSaturated(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
inline int64_t SubtractSaturated(int64_t a, int64_t b) {
  int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

// An enum field that FFmpeg filled from a file, and so may hold any number:
// its value when it is one of the enum's first `count`, else `otherwise`.
// It is read as the int it is stored as, since loading an enum of a value
// it does not declare is undefined.
template <typename Enum>
Enum KnownValue(const Enum& field, int count, Enum otherwise) {
  static_assert(sizeof(Enum) == sizeof(int), "FFmpeg's enums are stored as int");
  int value;
  std::memcpy(&value, &field, sizeof value);
  return value >= 0 && value < count ? static_cast<Enum>(value) : otherwise;
}

// Host sample conversions of 16-bit frames (see the top of this file).
inline uint16_t DecodedToHost16(uint16_t v) {
  return static_cast<uint16_t>((uint32_t{v} * 32768 + 32767) / 65535);
}
inline uint16_t HostToEncoded16(uint16_t h) {
  return static_cast<uint16_t>((uint32_t{h} * 65535 + 16384) / 32768);
}

// A decoded frame in the host's layout. pts and duration are in the
// stream's time base; number is the frame's index, from 0.
struct HostFrame {
  runtime::Image image;
  // With FrameSource::KeepDecoded: the decoded frame the image came from
  // (null for an image sequence's), and once rendered, the image the
  // render was given, for the output to keep the samples the render left
  // unchanged.
  FramePtr decoded;
  AVColorSpace space = AVCOL_SPC_UNSPECIFIED;  // the matrix and range `decoded` was read with
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  runtime::Image input;
  int64_t pts = 0;
  int64_t duration = 0;
  int64_t number = 0;
};

// A clip read through an I/O context of the caller's (bytes in memory, for
// instance) rather than from a file.
struct CustomInput {
  AVIOContext* io = nullptr;  // stays the caller's, and must outlive the source
  std::string name;           // names the clip in messages
  int threads = 0;            // decoder threads; 0: as many as the decoder finds useful
  int64_t maxPixels = 0;      // largest frame the decoder may produce; 0: the size limit
};

// What the user says of a source's colours, in place of what its frames
// and tags say (or the guess from its size).
struct StatedColours {
  std::optional<AVColorSpace> matrix;
  std::optional<AVColorRange> range;
  std::optional<AVColorPrimaries> primaries;
  std::optional<AVColorTransferCharacteristic> transfer;
};

// The best video stream of a clip, decoded frame by frame, or an image
// sequence read file by file through the image reader, as stills are read
// (a sequence's frames are timed by its frame rate and must all have the
// first one's size). Every frame of a clip comes out at the first frame's
// size (a frame of another size is scaled to it) and at one depth. Throws Error(ErrorKind::kInput) when the path
// cannot be opened, holds no video, or its video cannot be decoded (no
// decoder, no frame size, no time base).
class FrameSource {
 public:
  // firstNumber: for an image sequence, the number of its first file (found
  // from the files on disk when not given). depth: forced, else 16 bits for
  // sources deeper than 8 bits. frameRate: an image sequence's rate
  // (default 25 frames a second). threads: decoder threads, 0 as many as
  // the decoder finds useful.
  explicit FrameSource(const std::string& path, std::optional<int64_t> firstNumber = std::nullopt,
                       std::optional<runtime::Depth> depth = std::nullopt,
                       InterruptFunc interrupted = nullptr, std::optional<AVRational> frameRate = std::nullopt,
                       int threads = 0);
  explicit FrameSource(const CustomInput& input, std::optional<runtime::Depth> depth = std::nullopt);
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // The next frame, or false at the end of the stream. Packets of the other
  // streams read on the way are passed to `other` (if set) in file order.
  // Packets the decoder rejects are skipped and counted in dropped();
  // failures to read the file throw Error(ErrorKind::kInput).
  bool Next(HostFrame* frame, const std::function<void(PacketPtr)>& other = {});

  // Only frames `number` on are wanted (counted as Next counts them, from
  // 0): the video packets before the last key frame at or before it that
  // decoding can start from are read but not decoded, and decoding starts
  // again at that key frame, so the frames from it on are those a whole
  // run decodes. Such a key frame comes after exactly the frames shown
  // before it, and no frame after it is shown before it: the starts that
  // PlanClip (clip_plan.h) gives. Without one after the frames already
  // sent to the decoder, decoding goes on as before. The packets of the
  // other streams are read and passed to Next's `other` as ever. A clip
  // only; an image sequence reads every file.
  void SkipTo(int64_t number);

  // Colours stated by the user, for the frames decoded from now on.
  void State(const StatedColours& stated) { stated_ = stated; }
  // Keep each frame's decoded picture in HostFrame::decoded.
  void KeepDecoded(bool keep) { keepDecoded_ = keep; }

  // The memory budget of the run (memory_budget.h), with `queued` frames
  // per queue: a frame larger than the stream announced is decoded only when
  // a run of frames its size fits the budget. One that does not is refused
  // before the decoder allocates it, and counted in dropped() and
  // oversized(). Without a budget only the size limit applies.
  void LimitMemory(int64_t budget, std::size_t queued);

  // Once Next has met the end of the file: what is missing from it against
  // what its container announced, as "cut short: ..." for a message. Empty
  // when nothing is missing, within a frame or two, or when the container
  // announced nothing it can be trusted on (a count it estimated, a
  // duration it took from the file's own last packets or its bit rate).
  std::string Shortfall() const;

  AVFormatContext* format() const { return input_.get(); }
  AVStream* stream() const { return stream_; }
  // The frames' size: the stream's as it announces it, and from the first
  // frame on, that frame's, where it is smaller (every frame comes out at
  // the first frame's size).
  int width() const { return width_; }
  int height() const { return height_; }
  runtime::Depth depth() const { return depth_; }
  bool hasAlpha() const { return hasAlpha_; }
  // The decoder's pixel format (AV_PIX_FMT_NONE if not known yet).
  AVPixelFormat sourceFormat() const;
  // The frames' colour description, as the conversion to RGB read it from
  // the last frame: each from the frame, else from the stream's tags, else
  // guessed from the frame size (BT.709 for HD, else BT.601; limited range
  // for YUV). AVCOL_SPC_RGB for RGB frames.
  AVColorSpace colorSpace() const { return colorSpace_; }
  AVColorRange colorRange() const { return colorRange_; }
  AVColorPrimaries colorPrimaries() const { return colorPrimaries_; }
  AVColorTransferCharacteristic colorTransfer() const { return colorTransfer_; }
  // True when a YUV frame's matrix was guessed from its size: neither the
  // frame, its stream nor the user said it.
  bool matrixGuessed() const { return matrixGuessed_; }
  // The chroma location of the last frame, else its stream's.
  AVChromaLocation chromaLocation() const { return chromaLocation_; }
  // The pixel format of the last decoded frame (the source's before any).
  AVPixelFormat frameFormat() const { return frameFormat_ != AV_PIX_FMT_NONE ? frameFormat_ : sourceFormat(); }
  // Frames whose size differed from the first one's, scaled to it, and the
  // number of the first of them.
  int64_t resized() const { return resized_; }
  int64_t firstResized() const { return firstResized_; }
  int64_t firstNumber() const { return firstNumber_; }
  // Frames lost to damaged data: packets the decoder rejected or frames it
  // could not produce.
  int64_t dropped() const { return dropped_; }
  // Of those, frames larger than the stream announced, over the memory
  // budget (see LimitMemory).
  int64_t oversized() const { return oversized_.load(); }
  // Frames the decoder produced from damaged data, its repairs showing.
  int64_t repaired() const { return repaired_; }
  // Seconds spent converting decoded frames to the host's layout.
  double convertSeconds() const { return convertSeconds_; }
  // The number of frames the container announces, or an estimate from its
  // duration and frame rate; 0 if neither is known.
  int64_t ExpectedFrames() const;

 private:
  // Opens path_ (through `io` when set) and its decoder.
  void Open(AVIOContext* io, AVDictionary** options, std::optional<runtime::Depth> depth, int threads,
            int64_t maxPixels);
  // An image sequence, read file by file through the image reader.
  void OpenSequence(std::optional<int64_t> firstNumber, std::optional<runtime::Depth> depth, AVRational rate);
  bool NextFile(HostFrame* frame);
  void ToHost(const AVFrame& frame, runtime::Image& image);
  // The decoder's request for a frame's memory (AVCodecContext::get_buffer2):
  // refused for a frame over the budget, else FFmpeg's own. Called on the
  // decoder's threads.
  static int GetBuffer(AVCodecContext* decoder, AVFrame* frame, int flags);
  bool FrameFits(int width, int height, AVPixelFormat format) const;
  // Counts a packet read from the file towards what the file holds.
  void Counted(const AVPacket& packet);
  // A video packet read while skipping (SkipTo): kept until it is known
  // whether decoding starts at or before it, then queued to be decoded or
  // dropped. `end`: the file has ended (packet null).
  void Skipping(PacketPtr packet, bool end);

  std::string path_;
  InputPtr input_;
  AVStream* stream_ = nullptr;
  CodecPtr decoder_;
  FramePtr frame_;
  PacketPtr packet_;
  InterruptFunc interrupted_ = nullptr;
  int threads_ = 0;                        // decoder and converter threads; 0: one per core
  std::unique_ptr<FrameConverter> converter_;  // made at the first frame
  std::optional<YuvConversion> yuv_;           // the last frames' YUV conversion, if they had one
  double convertSeconds_ = 0;
  std::vector<uint16_t> wide_;  // RGBA64 rows of a 16-bit conversion
  std::vector<uint8_t> planes_;  // the planes of a conversion to planar RGB
  int width_ = 0, height_ = 0;
  runtime::Depth depth_ = runtime::Depth::k8;
  bool hasAlpha_ = false;
  AVColorSpace colorSpace_ = AVCOL_SPC_UNSPECIFIED;
  AVColorRange colorRange_ = AVCOL_RANGE_UNSPECIFIED;
  AVColorPrimaries colorPrimaries_ = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic colorTransfer_ = AVCOL_TRC_UNSPECIFIED;
  AVChromaLocation chromaLocation_ = AVCHROMA_LOC_UNSPECIFIED;
  bool matrixGuessed_ = false;
  StatedColours stated_;
  bool keepDecoded_ = false;
  AVPixelFormat frameFormat_ = AV_PIX_FMT_NONE;
  int64_t resized_ = 0, firstResized_ = 0;
  bool sequence_ = false;
  int64_t lastNumber_ = 0;                // an image sequence's last file number
  std::optional<FileImage> pendingFile_;  // its first file, read when it was opened
  int64_t firstNumber_ = 0;
  int64_t decoded_ = 0;
  int64_t dropped_ = 0;
  int64_t repaired_ = 0;
  int failedInARow_ = 0;
  int64_t nextPts_ = 0;
  bool flushing_ = false;
  // The video packets read so far that are shown (not an edit's lead-in),
  // and the latest time of any of them: where a key frame read next would
  // start decoding.
  int64_t shownPackets_ = 0;
  int64_t highestTime_ = INT64_MIN;
  // SkipTo: the frame wanted, the packets to decode before reading more,
  // and the packets kept, not yet decoded: from the key frame decoding
  // starts at (`base_`), or without one from a later key frame that may
  // yet prove a start (`candidate_`, kept_[candidateAt_], followed by
  // `candidateFollowers_` packets so far). A candidate is proved by the
  // next key frame, or by kReorderWindow packets after it, each shown
  // after it: no decoder reorders frames further.
  struct SkipStart {
    int64_t number = 0;  // the frame it is
    int64_t time = 0;
  };
  static constexpr int kReorderWindow = 64;
  std::optional<int64_t> skipTo_;
  std::deque<PacketPtr> ready_;
  std::deque<PacketPtr> kept_;
  std::optional<SkipStart> base_, candidate_;
  std::size_t candidateAt_ = 0;
  int candidateFollowers_ = 0;
  bool ended_ = false;
  // What the run's budget allows, set before the first packet is decoded
  // and read by the decoder's threads after (LimitMemory).
  int64_t budget_ = 0;
  std::size_t budgetQueued_ = 1;
  int announcedWidth_ = 0, announcedHeight_ = 0;  // the stream's size, as opened
  std::atomic<int64_t> oversized_{0};
  // What was read of the file, for Shortfall: the video packets and the
  // end of the latest (in the stream's time base), and the end of the
  // latest packet of any stream (microseconds).
  bool reachedEnd_ = false;
  int64_t videoPackets_ = 0;
  std::optional<int64_t> videoEnd_, readEnd_;
};

// The full-range flag of a pixel format and colour range, as swscale reads it.
bool IsFullRange(AVPixelFormat format, AVColorRange range);

// The file name of frame `number` of a sequence pattern.
std::string SequenceFileName(const std::string& pattern, int64_t number);

// A pattern written with "#" or "@" (one per digit, zero-padded: "####" is
// 0001) in the printf form the readers take ("%04d"); others unchanged.
std::string PrintfPattern(const std::string& path);

}  // namespace huevane::media::video

#endif  // HUEVANE_MEDIA_VIDEO_IO_H

// Which frames and packets of a clip's source go to the output.
#ifndef HUEVANE_MEDIA_CLIP_SELECTION_H
#define HUEVANE_MEDIA_CLIP_SELECTION_H

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "media/video.h"
#include "media/video_io.h"

namespace huevane::media::clip {

using video::FrameSource;
using video::HostFrame;
using video::PacketPtr;

// Frames are chosen by number; the packets of the copied streams by time,
// from the first chosen frame's start to the last one's end (a subtitle
// cue shown at the first frame kept, trimmed to start there). A clip cut
// from the middle is moved to start where the source starts.
class Selection {
 public:
  Selection(const FrameSource& source, const VideoOptions& options);

  bool Before(const HostFrame& frame) const { return first_ && frame.number < *first_; }
  bool After(const HostFrame& frame) const { return last_ && frame.number > *last_; }
  bool IsLast(const HostFrame& frame) const { return last_ && frame.number == *last_; }

  // Called for every decoded frame in order; `chosen` says whether it is
  // output. Returns the packets now due, their timestamps moved.
  std::vector<PacketPtr> OnFrame(const HostFrame& frame, bool chosen);

  void OnPacket(PacketPtr packet) { pending_.push_back(std::move(packet)); }

  // The packets still due at the end of the output.
  std::vector<PacketPtr> Rest();

  int64_t offset() const { return offset_; }
  bool ended() const { return haveEnd_; }

 private:
  static int64_t Time(const AVPacket& packet);
  // The packet's time against a video timestamp: <0, 0, >0. Packets without
  // a time go with the frame they arrive next to.
  int Compare(const AVPacket& packet, int64_t videoPts) const;
  AVRational StreamBase(const AVPacket& packet) const;
  // Drops the packets before `videoPts`, but for subtitle cues still shown
  // at it.
  void Drop(int64_t videoPts);
  // Whether the packet is a subtitle cue still shown at `videoPts`.
  bool Covers(const AVPacket& packet, int64_t videoPts) const;
  // Cues that began before the first chosen frame start at it, shortened
  // by as much.
  void TrimToStart();
  PacketPtr Shift(PacketPtr packet);

  const FrameSource& source_;
  std::optional<int64_t> first_, last_;
  std::optional<int64_t> sourceStart_;
  bool haveStart_ = false, haveEnd_ = false;
  int64_t start_ = 0, end_ = 0, offset_ = 0;
  std::deque<PacketPtr> pending_;
};

}  // namespace huevane::media::clip

#endif  // HUEVANE_MEDIA_CLIP_SELECTION_H

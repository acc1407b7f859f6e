/*
 * Holds packets in arrival order until a decoded frame settles whether they belong to the output.
 * Frames before the first chosen one discard what they have passed; from then on each chosen frame
 * releases the packets up to its own time, and Rest() judges what remains. Every comparison is
 * made in source timestamps, so Shift() is applied only as a packet leaves the queue.
 */
#include "media/clip_selection.h"

#include <algorithm>
#include <iterator>

namespace huevane::media::clip {

Selection::Selection(const FrameSource& source, const VideoOptions& options)
    : source_(source), last_(options.lastFrame) {
  // From the first frame on: the packets before it too.
  if (options.firstFrame && *options.firstFrame > 0) first_ = options.firstFrame;
  // With no first frame, or frame 0, the start counts as found: nothing is dropped or trimmed and
  // the offset stays 0.
  haveStart_ = !first_;
}

std::vector<PacketPtr> Selection::OnFrame(const HostFrame& frame, bool chosen) {
  if (!sourceStart_) sourceStart_ = frame.pts;
  std::vector<PacketPtr> due;
  if (!chosen) {
    // Packets before a frame that is not output belong to no output frame.
    if (!haveStart_) Drop(frame.pts);
    return due;
  }
  if (!haveStart_) {
    haveStart_ = true;
    start_ = frame.pts;
    offset_ = video::SubtractSaturated(frame.pts, *sourceStart_);
    Drop(frame.pts);
    TrimToStart();
  }
  if (IsLast(frame)) {
    haveEnd_ = true;
    // At least one tick long, so that a last frame without a duration still takes packets at its
    // own time.
    end_ = video::AddSaturated(frame.pts, std::max<int64_t>(frame.duration, 1));
  }
  // Once the end is known packets wait for Rest(), which checks them against it.
  while (!pending_.empty() && !haveEnd_ && Compare(*pending_.front(), frame.pts) <= 0)
    due.push_back(Shift(std::move(pending_.front()))), pending_.pop_front();
  return due;
}

std::vector<PacketPtr> Selection::Rest() {
  std::vector<PacketPtr> due;
  for (PacketPtr& packet : pending_)
    if (haveStart_ && (!haveEnd_ || Compare(*packet, end_) < 0) && (!first_ || Compare(*packet, start_) >= 0))
      due.push_back(Shift(std::move(packet)));
  pending_.clear();
  return due;
}

int64_t Selection::Time(const AVPacket& packet) {
  return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
}

int Selection::Compare(const AVPacket& packet, int64_t videoPts) const {
  const int64_t time = Time(packet);
  if (time == AV_NOPTS_VALUE) return 0;
  return av_compare_ts(time, StreamBase(packet), videoPts, source_.stream()->time_base);
}

AVRational Selection::StreamBase(const AVPacket& packet) const {
  return source_.format()->streams[packet.stream_index]->time_base;
}

void Selection::Drop(int64_t videoPts) {
  std::deque<PacketPtr> shown;
  // A packet without a time compares as 0 and stops the loop. Cues still shown go back in front,
  // in their old order.
  while (!pending_.empty() && Compare(*pending_.front(), videoPts) < 0) {
    if (Covers(*pending_.front(), videoPts)) shown.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  pending_.insert(pending_.begin(), std::make_move_iterator(shown.begin()), std::make_move_iterator(shown.end()));
}

bool Selection::Covers(const AVPacket& packet, int64_t videoPts) const {
  const AVStream* stream = source_.format()->streams[packet.stream_index];
  const int64_t time = Time(packet);
  if (stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE || time == AV_NOPTS_VALUE || packet.duration <= 0)
    return false;
  return av_compare_ts(video::AddSaturated(time, packet.duration), stream->time_base, videoPts,
                       source_.stream()->time_base) > 0;
}

// Relies on Drop() having just run: what is still before the start is then a cue with a time and a
// positive duration.
void Selection::TrimToStart() {
  for (PacketPtr& packet : pending_) {
    if (Compare(*packet, start_) >= 0) break;
    const AVRational base = StreamBase(*packet);
    const int64_t time = Time(*packet);
    const int64_t end = video::AddSaturated(time, packet->duration);
    // Rounded up, or Rest() could find the cue before the start and leave it out. With the start
    // at 1/24 s, a cue in milliseconds at 30 lasting 100 moves to 42 and lasts 88.
    const int64_t start = av_rescale_q_rnd(start_, source_.stream()->time_base, base,
                                           static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
    packet->pts = packet->dts = start;
    packet->duration = std::max<int64_t>(video::SubtractSaturated(end, start), 1);
  }
}

PacketPtr Selection::Shift(PacketPtr packet) {
  if (offset_ != 0) {
    // An offset of 50 at 1/25 s is 96000 at 1/48000 s.
    const int64_t shift = av_rescale_q(offset_, source_.stream()->time_base, StreamBase(*packet));
    if (packet->pts != AV_NOPTS_VALUE) packet->pts = video::SubtractSaturated(packet->pts, shift);
    if (packet->dts != AV_NOPTS_VALUE) packet->dts = video::SubtractSaturated(packet->dts, shift);
  }
  return packet;
}

}  // namespace huevane::media::clip

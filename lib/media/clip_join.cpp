/*
 * Joins rendered parts of one clip into a single file by copying their encoded video packets and
 * shifting the timestamps. Each part is read through once to count its frames and measure its time
 * span, then opened again for the copying. The parts are sorted and checked before an output file
 * is made. When a source file is given, its audio and subtitles are cut to the joined span and
 * added beside the video. The main loop merges the two packet sequences by time; streams must be
 * added before the header is written, and packets fetched after it.
 */
#include "media/clip_join.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>

#include "base/atomic_file.h"
#include "base/error.h"
#include "media/audio_transcode.h"
#include "media/av_handles.h"
#include "media/clip_format.h"
#include "media/clip_plan.h"
#include "media/video_io.h"

namespace huevane::media {

namespace {

using video::AvError;
using video::InputPtr;
using video::PacketPtr;

// Frees a muxer context together with the custom I/O attached to it, which avformat_free_context
// leaves alone. The buffer is taken from `pb->buffer` and not from the pointer first allocated,
// because FFmpeg may have replaced it. Nothing is flushed here, so bytes still buffered when an
// exception unwinds are dropped.
struct OutputDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->pb && (context->flags & AVFMT_FLAG_CUSTOM_IO)) {
      av_freep(&context->pb->buffer);
      avio_context_free(&context->pb);
    }
    avformat_free_context(context);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputDeleter>;

// Opens a media file and probes its streams. The context keeps the address `interrupted`, not a
// copy, so the function it points to must outlive the returned input.
InputPtr OpenInput(const std::string& path, InterruptFunc* interrupted) {
  AVFormatContext* opened = avformat_alloc_context();
  if (!opened) throw std::bad_alloc();
  opened->interrupt_callback = {video::InterruptCallback, interrupted};
  // On failure avformat_open_input frees the context itself, so the raw pointer is given to an
  // InputPtr only after it has succeeded.
  if (const int code = avformat_open_input(&opened, path.c_str(), nullptr, nullptr); code < 0) {
    if (code == AVERROR_EXIT) throw Error(ErrorKind::kInterrupted, "interrupted");
    throw Error(ErrorKind::kInput, "cannot read " + path + ": " + AvError(code));
  }
  InputPtr input(opened);
  if (const int code = avformat_find_stream_info(input.get(), nullptr); code < 0)
    throw Error(ErrorKind::kInput, "cannot read " + path + ": " + AvError(code));
  return input;
}

int VideoStream(AVFormatContext& input, const std::string& path) {
  const int stream = av_find_best_stream(&input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) throw Error(ErrorKind::kInput, path + ": no video stream");
  return stream;
}

// Reads the next packet; false at the end. Damage ends the file as its end
// does: the frame count then tells.
bool ReadPacket(AVFormatContext& input, AVPacket& packet) {
  // An interruption is told apart from the end of the file here; otherwise a cancelled read would
  // look like a short but complete file.
  const int code = av_read_frame(&input, &packet);
  if (code == AVERROR_EXIT) throw Error(ErrorKind::kInterrupted, "interrupted");
  return code >= 0;
}

// A frame's length where the packets do not say it (MP4 leaves it to the
// index): from the stream's frame rate, else one tick.
int64_t FrameLength(const AVStream& stream, const AVPacket& packet) {
  if (packet.duration > 0) return packet.duration;
  // At 25 frames a second and a time base of 1/12800 this gives 12800 / 25 = 512 ticks. The lower
  // bound of 1 keeps a frame from having no length where the time base is too coarse and the
  // result rounds to 0.
  if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0)
    return std::max<int64_t>(av_rescale_q(1, av_inv_q(stream.avg_frame_rate), stream.time_base), 1);
  return 1;
}

// One rendered range, as its file says.
struct Part {
  std::string path;
  PartTag tag;
  std::optional<PartRecord> record;  // what it was rendered with; unset for a part made before parts recorded it
  // Counted from the video packets, not taken from the tag; CheckParts relies on it to know where
  // the next part must begin.
  int64_t frames = 0;
  int64_t start = 0, end = 0;  // the first frame's time and the last one's end, in the stream's time base
  AVRational timeBase{};
  AVCodecParameters* parameters = nullptr;  // owned by `input`
  // Stands at its first packet when ReadPart returns. PartVideo reads it to the end and then
  // closes it, after which `parameters` no longer points to anything valid.
  InputPtr input;
  int video = -1;
};

// Reads the tags, then every packet of the file, to learn the part's frame count and time span. It
// returns the part with a newly opened input, since the first one has been read to its end.
Part ReadPart(const std::string& path, InterruptFunc* interrupted) {
  Part part;
  part.path = path;
  part.input = OpenInput(path, interrupted);
  part.video = VideoStream(*part.input, path);
  const AVDictionaryEntry* tag = av_dict_get(part.input->metadata, kPartTag, nullptr, 0);
  // A missing tag and one that does not parse end in the same error, because without a first frame
  // number and a source the part cannot be placed.
  std::optional<PartTag> parsed = tag ? ParsePartTag(tag->value) : std::nullopt;
  if (!parsed)
    throw Error(ErrorKind::kInput, path + ": not a part of a clip (render its frames with huevane render IN " + path +
                                       " --frames A-B, into MP4, QuickTime, Matroska, WebM or NUT)");
  part.tag = *parsed;
  if (const AVDictionaryEntry* record = av_dict_get(part.input->metadata, kRecordTag, nullptr, 0))
    part.record = ParsePartRecord(record->value);
  const AVStream* stream = part.input->streams[part.video];
  part.timeBase = stream->time_base;
  part.parameters = stream->codecpar;
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  bool first = true;
  while (ReadPacket(*part.input, *packet)) {
    if (packet->stream_index == part.video && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (time != AV_NOPTS_VALUE) {
        // Packets come in decoding order, so the first one read need not be the earliest nor the
        // last one the latest. Times of 0, 1536, 512, 1024 with a length of 512 give a start of 0
        // and an end of 2048.
        part.start = first ? time : std::min(part.start, time);
        const int64_t end = time + FrameLength(*stream, *packet);
        part.end = first ? end : std::max(part.end, end);
        first = false;
      }
      // A packet without any timestamp still counts as a frame; it only adds nothing to the span.
      ++part.frames;
    }
    av_packet_unref(packet.get());
  }
  if (part.frames == 0) throw Error(ErrorKind::kInput, path + ": no video frame");
  // The packets again, from the start, for the join itself.
  part.input.reset();
  part.input = OpenInput(path, interrupted);
  // The earlier pointer went away with the input just closed, so it must be taken again from the
  // new one.
  part.parameters = part.input->streams[part.video]->codecpar;
  return part;
}

// Names an inclusive range for messages: 5 and 5 give "frame 5", 5 and 9 give "frames 5-9".
std::string Frames(int64_t first, int64_t last) {
  return first == last ? "frame " + std::to_string(first) : "frames " + std::to_string(first) + "-" + std::to_string(last);
}

// Refuses parts of different formats: a join copies the first part's
// stream description, which must hold for every packet.
void CheckSameFormat(const Part& first, const Part& part) {
  const AVCodecParameters& a = *first.parameters;
  const AVCodecParameters& b = *part.parameters;
  std::string differs;
  // The tests run in order and the first difference found is the one reported. Extradata is
  // compared byte by byte because it carries the encoder's headers, and the output gets only the
  // first part's. The size test before memcmp also keeps it from being called on absent data.
  if (a.codec_id != b.codec_id)
    differs = std::string("codec ") + avcodec_get_name(a.codec_id) + " against " + avcodec_get_name(b.codec_id);
  else if (a.width != b.width || a.height != b.height)
    differs = "size " + std::to_string(a.width) + "x" + std::to_string(a.height) + " against " +
              std::to_string(b.width) + "x" + std::to_string(b.height);
  else if (a.format != b.format)
    differs = "pixel format";
  else if (av_cmp_q(first.timeBase, part.timeBase) != 0)
    differs = "timing";
  else if (a.extradata_size != b.extradata_size ||
           (a.extradata_size > 0 && std::memcmp(a.extradata, b.extradata, static_cast<std::size_t>(a.extradata_size)) != 0))
    differs = "encoder settings";
  if (!differs.empty())
    throw Error(ErrorKind::kInvalidArgument,
                "cannot join " + first.path + " and " + part.path + ": different formats (" + differs + ")");
}

// Refuses a part rendered with other controls (or another effect) than the
// first part that says what it was rendered with: its look would jump at
// the seam. Parts that do not say are named in one warning.
void CheckSameRender(const std::vector<Part>& parts, const std::function<void(const std::string&)>& warn) {
  const Part* reference = nullptr;
  std::size_t referenceNumber = 0;
  std::vector<std::string> unchecked;
  // The first part with a record becomes the reference, which need not be the first part. Numbers
  // in the message count from 1 in the order of `parts`, which CheckParts has sorted by frame, so
  // they can differ from the order the caller gave.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    if (!part.record) {
      unchecked.push_back(part.path);
      continue;
    }
    if (!reference) {
      reference = &part;
      referenceNumber = i + 1;
      continue;
    }
    const std::vector<std::string> differences = PartRecordDifferences(*reference->record, *part.record);
    if (differences.empty()) continue;
    std::string list;
    for (const std::string& difference : differences) list += (list.empty() ? "" : ", ") + difference;
    // Only chooses the wording; any difference in the records refuses the join.
    const bool effect = part.record->effect != reference->record->effect;
    throw Error(ErrorKind::kInput, "cannot join: part " + std::to_string(i + 1) + " (" + part.path +
                                       ") was rendered with " + (effect ? "another effect" : "other controls") +
                                       " than part " + std::to_string(referenceNumber) + " (" + reference->path +
                                       "): " + list);
  }
  // A part joined alone has nothing to be checked against.
  if (unchecked.empty() || parts.size() < 2 || !warn) return;
  std::string list;
  for (const std::string& path : unchecked) list += (list.empty() ? "" : ", ") + path;
  warn("could not check the controls of " + list + ": made before parts recorded what they were rendered with");
}

// Parts in frame order, contiguous, of one source, one format and one
// render's controls.
void CheckParts(std::vector<Part>& parts, const std::function<void(const std::string&)>& warn) {
  // Sorting lets the caller give the parts in any order, and lets the checks below look at
  // neighbours only. Equal sources between neighbours mean equal sources throughout.
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.tag.first < b.tag.first; });
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const Part& before = parts[i - 1];
    const Part& part = parts[i];
    if (part.tag.source != before.tag.source)
      throw Error(ErrorKind::kInvalidArgument,
                  "cannot join " + before.path + " and " + part.path + ": they were rendered from different sources");
  }
  CheckSameRender(parts, warn);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const Part& before = parts[i - 1];
    const Part& part = parts[i];
    CheckSameFormat(parts.front(), part);
    // The frame the next part must start with. A part from frame 0 with 100 frames gives 100: a
    // next part starting at 120 leaves frames 100-119 missing, and one starting at 90 with 50
    // frames repeats frames 90-99. The same part given twice is refused as an overlap too.
    const int64_t next = before.tag.first + before.frames;
    if (part.tag.first > next)
      throw Error(ErrorKind::kInvalidArgument, "cannot join: " + Frames(next, part.tag.first - 1) +
                                                   " missing between " + before.path + " and " + part.path);
    if (part.tag.first < next)
      throw Error(ErrorKind::kInvalidArgument,
                  "cannot join: " + Frames(part.tag.first, std::min(next, part.tag.first + part.frames) - 1) +
                      " in both " + before.path + " and " + part.path);
  }
}

// The output's bytes go to the temporary file's descriptor.
int WriteToDescriptor(void* opaque, uint8_t* data, int size) {
  const int fd = *static_cast<int*>(opaque);
  int written = 0;
  while (written < size) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
    // broken by a signal is repeated. A write of 0 bytes becomes an I/O error, as it would
    // otherwise loop forever.
    const ssize_t n = ::write(fd, data + written, static_cast<std::size_t>(size - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    written += static_cast<int>(n);
  }
  return written;
}

int64_t SeekDescriptor(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // With AVSEEK_SIZE FFmpeg asks for the file's size, and the position must not move. AVSEEK_FORCE
  // is a flag of FFmpeg's own that lseek does not know, so it is masked out below.
  if (whence & AVSEEK_SIZE) {
    struct stat status {};
    return fstat(fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : AVERROR(errno);
  }
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// The source's frames in presentation order: each one's time and, for the
// last, its end, in the video stream's time base.
struct SourceTimes {
  std::vector<int64_t> times;
  int64_t end = 0;
  AVRational timeBase{};
};

// Reads the whole file for its video packets' times. They are sorted at the end, because packets
// come in decoding order; after that `times[n]` is the time of frame n, counted from 0.
SourceTimes ReadSourceTimes(const std::string& path, InterruptFunc* interrupted) {
  InputPtr input = OpenInput(path, interrupted);
  const int video = VideoStream(*input, path);
  SourceTimes source;
  source.timeBase = input->streams[video]->time_base;
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  while (ReadPacket(*input, *packet)) {
    if (packet->stream_index == video && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (time != AV_NOPTS_VALUE) {
        source.times.push_back(time);
        source.end = std::max(source.end, time + FrameLength(*input->streams[video], *packet));
      }
    }
    av_packet_unref(packet.get());
  }
  std::sort(source.times.begin(), source.times.end());
  return source;
}

// The source's other streams over the joined span: cut as a render of the
// same frames cuts them (from the first frame's start to the last one's
// end, whole at an end of the clip), moved to start where the source does.
class SourceStreams {
 public:
  // Finds the span's bounds in the source and adds an output stream for each audio or subtitle
  // stream that can be carried. It must run before the output's header is written, as streams
  // cannot be added that way afterwards. `out` is kept by reference and has to outlive this
  // object.
  SourceStreams(const std::string& path, InterruptFunc* interrupted, AVFormatContext& out, int64_t first,
                int64_t frames, const std::function<void(const std::string&)>& warn)
      : out_(out) {
    const SourceTimes times = ReadSourceTimes(path, interrupted);
    if (times.times.empty()) throw Error(ErrorKind::kInput, path + ": no video frame");
    sourceStart_ = times.times.front();
    const int64_t count = static_cast<int64_t>(times.times.size());
    if (first + frames > count)
      throw Error(ErrorKind::kInvalidArgument, "cannot join: the parts hold " + Frames(first, first + frames - 1) +
                                                   ", and " + path + " has " + std::to_string(count) + " frames");
    // Opened a second time, since ReadSourceTimes has used up an input of its own.
    input_ = OpenInput(path, interrupted);
    const int video = VideoStream(*input_, path);
    videoBase_ = input_->streams[video]->time_base;
    // With `first` 100 and `frames` 50, the span runs from times[100] up to times[150]. A bound
    // stays unset where the span reaches that end of the clip, so sound before the first frame or
    // after the last one is kept. `offset_` is how far the span's start lies behind the source's
    // start.
    if (first > 0) {
      start_ = times.times[static_cast<std::size_t>(first)];
      offset_ = *start_ - times.times.front();
    }
    if (first + frames < count) end_ = times.times[static_cast<std::size_t>(first + frames)];
    const video::ContainerRule& rule = video::ContainerRuleFor(out.oformat);
    map_.assign(input_->nb_streams, -1);
    transcoders_.resize(input_->nb_streams);
    std::vector<std::string> leftOut;
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      const AVStream* stream = input_->streams[i];
      const AVMediaType type = stream->codecpar->codec_type;
      if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) continue;
      // Audio goes by the container's rule alone. Subtitles need both the rule's consent and the
      // muxer's own answer of 1, which means the codec is supported; an unknown answer counts as
      // no.
      const bool holds = type == AVMEDIA_TYPE_AUDIO ? video::ContainerHolds(out.oformat, stream->codecpar->codec_id)
                                                    : rule.subtitles && avformat_query_codec(out.oformat, stream->codecpar->codec_id,
                                                                                             FF_COMPLIANCE_NORMAL) == 1;
      if (holds) {
        AVStream* copy = avformat_new_stream(&out, nullptr);
        if (!copy || avcodec_parameters_copy(copy->codecpar, stream->codecpar) < 0) throw std::bad_alloc();
        // A codec tag belongs to the container it came from; 0 lets the output's muxer choose its
        // own.
        copy->codecpar->codec_tag = 0;
        copy->time_base = stream->time_base;
        copy->disposition = stream->disposition;
        av_dict_copy(&copy->metadata, stream->metadata, 0);
        map_[i] = copy->index;
      } else if (type == AVMEDIA_TYPE_AUDIO && rule.audioEncoder) {
        transcoders_[i] = std::make_unique<video::AudioTranscoder>(*stream, rule.audioEncoder, rule.audioRate, out);
        map_[i] = transcoders_[i]->stream()->index;
      } else {
        leftOut.push_back(std::string(av_get_media_type_string(type)) + " " + avcodec_get_name(stream->codecpar->codec_id));
      }
    }
    if (!leftOut.empty() && warn) {
      std::string list;
      for (const std::string& item : leftOut) list += (list.empty() ? "" : ", ") + item;
      warn(path + ": " + list + " left out: " + rule.label + " cannot hold it");
    }
  }

  // Where the source's first frame is shown, in `base`: a render of the
  // same frames starts its video there.
  int64_t VideoStart(AVRational base) const { return av_rescale_q(sourceStart_, videoBase_, base); }

  bool any() const {
    return std::any_of(map_.begin(), map_.end(), [](int index) { return index >= 0; });
  }

  // The next packet due, in its output stream's time base and index; null
  // at the end.
  AVPacket* Next() {
    // Encoded packets that are waiting go out before more is read. At the end of the input the
    // transcoders are finished, which may queue more, so the loop goes round once again before it
    // reports the end. The returned packet belongs to this object and lasts until the next call.
    for (;;) {
      if (!pending_.empty()) {
        packet_ = std::move(pending_.front());
        pending_.pop_front();
        return packet_.get();
      }
      if (ended_) return nullptr;
      PacketPtr packet(av_packet_alloc());
      if (!packet) throw std::bad_alloc();
      if (!ReadPacket(*input_, *packet)) {
        ended_ = true;
        for (auto& transcoder : transcoders_)
          if (transcoder) transcoder->Finish([this](AVPacket* encoded) { Keep(encoded); });
        continue;
      }
      const int index = packet->stream_index;
      // Streams that are not carried, the source's video among them, have -1 in the map. The size
      // test covers a stream that the demuxer adds only while reading.
      if (index < 0 || static_cast<unsigned>(index) >= map_.size() || map_[index] < 0) continue;
      const AVStream* stream = input_->streams[index];
      const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (time != AV_NOPTS_VALUE) {
        // The bounds are in source time, so this comes before the shift. The range is half open: a
        // packet at `start_` is kept and one at `end_` is dropped, so sound belonging to the next
        // frame stays out. Packets without a time pass. av_compare_ts compares across time bases
        // without rounding.
        if (start_ && av_compare_ts(time, stream->time_base, *start_, videoBase_) < 0) continue;
        if (end_ && av_compare_ts(time, stream->time_base, *end_, videoBase_) >= 0) continue;
      }
      if (offset_ != 0) {
        // An offset of 51200 at 1/12800 is 4 seconds, which is 192000 in an audio stream at
        // 1/48000. Both timestamps move by the same amount, so their distance stays.
        const int64_t shift = av_rescale_q(offset_, videoBase_, stream->time_base);
        if (packet->pts != AV_NOPTS_VALUE) packet->pts -= shift;
        if (packet->dts != AV_NOPTS_VALUE) packet->dts -= shift;
      }
      if (transcoders_[index]) {
        transcoders_[index]->Push(*packet, [this](AVPacket* encoded) { Keep(encoded); });
        continue;
      }
      // The output's time base is read now and not stored earlier, because writing the header may
      // change it.
      av_packet_rescale_ts(packet.get(), stream->time_base, out_.streams[map_[index]]->time_base);
      packet->stream_index = map_[index];
      packet->pos = -1;
      packet_ = std::move(packet);
      return packet_.get();
    }
  }

 private:
  // Clones the packet so that the queue owns one of its own. Next hands it out unchanged, so it
  // must already carry the output's stream index and time base.
  void Keep(AVPacket* encoded) {
    PacketPtr copy(av_packet_clone(encoded));
    if (!copy) throw std::bad_alloc();
    pending_.push_back(std::move(copy));
  }

  AVFormatContext& out_;
  InputPtr input_;
  AVRational videoBase_{};
  std::optional<int64_t> start_, end_;
  int64_t offset_ = 0;
  int64_t sourceStart_ = 0;
  // Output stream index for each input stream, or -1 where the stream is not carried.
  std::vector<int> map_;
  std::vector<std::unique_ptr<video::AudioTranscoder>> transcoders_;
  std::deque<PacketPtr> pending_;
  // Holds the packet last returned by Next, so that the caller's plain pointer stays valid.
  PacketPtr packet_;
  bool ended_ = false;
};

// The parts' video packets one after the other, each part's timestamps
// moved to follow the parts before it.
class PartVideo {
 public:
  // `start`: the first frame's time, in the first part's time base.
  PartVideo(std::vector<Part>& parts, AVStream& out, int64_t start) : parts_(parts), out_(out), start_(start) {}

  // Returns the next video packet, going from one part to the next by itself, or null after the
  // last. The packet belongs to this object and lasts until the next call.
  AVPacket* Next() {
    while (index_ < parts_.size()) {
      Part& part = parts_[index_];
      PacketPtr packet(av_packet_alloc());
      if (!packet) throw std::bad_alloc();
      if (!ReadPacket(*part.input, *packet)) {
        // The offset grows by the part's measured span, so the last frame's length is included and
        // the next part begins right where this one ends.
        offset_ += av_rescale_q(part.end - part.start, part.timeBase, parts_.front().timeBase);
        part.input.reset();
        ++index_;
        continue;
      }
      if (packet->stream_index != part.video) continue;
      // Moves the part's own start to the joined start plus the length of the parts before. With a
      // joined start of 0, a part starting at 1024 and 51200 ticks already written, the shift is
      // 50176, and its first frame lands on 51200.
      const int64_t shift = av_rescale_q(start_, parts_.front().timeBase, part.timeBase) - part.start +
                            av_rescale_q(offset_, parts_.front().timeBase, part.timeBase);
      if (packet->pts != AV_NOPTS_VALUE) packet->pts += shift;
      if (packet->dts != AV_NOPTS_VALUE) packet->dts += shift;
      av_packet_rescale_ts(packet.get(), part.timeBase, out_.time_base);
      // Decoding times go forward across a seam even where one part's
      // encoder delayed its frames less than the one before.
      if (packet->dts != AV_NOPTS_VALUE) {
        // Muxers want decoding times that rise, so a time that is not past the last one is set one
        // tick after it. After 51200, a time of 50688 becomes 51201. If that passes the frame's
        // presentation time, the frame would be decoded after it is due, and the join is refused.
        if (lastDts_ != AV_NOPTS_VALUE && packet->dts <= lastDts_) packet->dts = lastDts_ + 1;
        if (packet->pts != AV_NOPTS_VALUE && packet->dts > packet->pts)
          throw Error(ErrorKind::kInvalidArgument, "cannot join " + part.path + ": its frames' timing does not follow the part before");
        lastDts_ = packet->dts;
      }
      packet->stream_index = out_.index;
      packet->pos = -1;
      packet_ = std::move(packet);
      return packet_.get();
    }
    return nullptr;
  }

 private:
  std::vector<Part>& parts_;
  AVStream& out_;
  int64_t start_ = 0;
  std::size_t index_ = 0;
  int64_t offset_ = 0;  // in the first part's time base
  int64_t lastDts_ = AV_NOPTS_VALUE;
  PacketPtr packet_;
};

// av_interleaved_write_frame takes over the packet's data and leaves the packet blank, on failure
// as well. Callers therefore must not look at the packet again, and fetch a new one instead.
void Write(AVFormatContext& out, AVPacket* packet, const std::string& name) {
  if (const int code = av_interleaved_write_frame(&out, packet); code < 0) {
    if (code == AVERROR_EXIT) throw Error(ErrorKind::kInterrupted, "interrupted");
    throw Error(ErrorKind::kOutput, "cannot write " + name + ": " + AvError(code));
  }
}

}  // namespace

JoinResult JoinClips(const std::string& out, const std::vector<std::string>& paths, const JoinOptions& options) {
  if (paths.empty()) throw Error(ErrorKind::kInvalidArgument, "join: no PART given");
  // The inputs and the output hold this variable's address for their interrupt callbacks, so it is
  // declared before all of them and destroyed after them.
  InterruptFunc interrupted = options.interrupted;
  const auto warn = options.warn ? options.warn : [](const std::string& note) {
    std::cerr << "huevane: warning: " << note << '\n';
  };
  std::vector<Part> parts;
  for (const std::string& path : paths) parts.push_back(ReadPart(path, &interrupted));
  CheckParts(parts, warn);
  JoinResult result{parts.front().tag.first, 0};
  for (const Part& part : parts) result.frames += part.frames;
  // Compared with the first part only, since CheckParts has made sure that the parts share one
  // source.
  if (!options.audioFrom.empty() && SourceIdentity(options.audioFrom) != parts.front().tag.source)
    throw Error(ErrorKind::kInvalidArgument,
                "cannot join: " + options.audioFrom + " is not the source the parts were rendered from");

  AVFormatContext* allocated = nullptr;
  if (avformat_alloc_output_context2(&allocated, nullptr, nullptr, out.c_str()) < 0 || !allocated)
    throw Error(ErrorKind::kInvalidArgument, out + ": no known kind of video file has this name");
  OutputPtr output(allocated);
  output->interrupt_callback = {video::InterruptCallback, &interrupted};
  const Part& first = parts.front();
  if (!video::ContainerHolds(output->oformat, first.parameters->codec_id))
    throw Error(ErrorKind::kInvalidArgument, out + ": " + video::ContainerRuleFor(output->oformat).label +
                                                 " cannot hold the parts' " + avcodec_get_name(first.parameters->codec_id));
  const AVStream* source = first.input->streams[first.video];
  AVStream* video = avformat_new_stream(output.get(), nullptr);
  if (!video || avcodec_parameters_copy(video->codecpar, source->codecpar) < 0) throw std::bad_alloc();
  // The parts' codec tag is kept only if the output container reads it as the same codec;
  // otherwise 0 leaves the choice to the muxer.
  if (av_codec_get_id(output->oformat->codec_tag, source->codecpar->codec_tag) != source->codecpar->codec_id)
    video->codecpar->codec_tag = 0;
  video->time_base = source->time_base;
  video->avg_frame_rate = source->avg_frame_rate;
  video->r_frame_rate = source->r_frame_rate;
  video->sample_aspect_ratio = source->sample_aspect_ratio;
  video->disposition = source->disposition;
  av_dict_copy(&video->metadata, source->metadata, 0);
  // Display data such as rotation is kept on the stream and not in its codec parameters, so it
  // needs a copy of its own.
  for (int i = 0; i < source->nb_side_data; ++i) {
    const AVPacketSideData& data = source->side_data[i];
    if (uint8_t* copy = av_stream_new_side_data(video, data.type, data.size)) std::memcpy(copy, data.data, data.size);
  }
  // This brings along the two tags that mark a part, so both are deleted below, which a null value
  // does. With them, ReadPart would accept the joined clip as a part.
  av_dict_copy(&output->metadata, first.input->metadata, 0);
  // The whole is no part.
  av_dict_set(&output->metadata, kPartTag, nullptr, 0);
  av_dict_set(&output->metadata, kRecordTag, nullptr, 0);

  std::optional<SourceStreams> others;
  if (!options.audioFrom.empty())
    others.emplace(options.audioFrom, &interrupted, *output, result.first, result.frames, warn);

  // The output file comes only after the checks on parts, source and container, so a refused join
  // does not touch it.
  OutputSet outputs(options.force);
  OutputFile& file = outputs.Add(out);
  int fd = file.fd();
  constexpr int kBufferBytes = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (!buffer) throw std::bad_alloc();
  // The I/O context writes and seeks but has no read callback. It keeps the address of `fd`, which
  // must stay in place until the last flush. The buffer belongs to the context once this succeeds,
  // and has to be freed by hand if it fails.
  output->pb = avio_alloc_context(buffer, kBufferBytes, 1, &fd, nullptr, WriteToDescriptor, SeekDescriptor);
  if (!output->pb) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (const int code = avformat_write_header(output.get(), nullptr); code < 0)
    throw Error(code == AVERROR_EXIT ? ErrorKind::kInterrupted : ErrorKind::kOutput,
                code == AVERROR_EXIT ? "interrupted" : "cannot write " + out + ": " + AvError(code));

  // With the source's other streams, the video starts where the source's
  // does, so that the muxer moves them all as it moves a whole run's.
  PartVideo frames(parts, *video, others ? others->VideoStart(first.timeBase) : first.start);
  AVPacket* nextVideo = frames.Next();
  AVPacket* nextOther = others ? others->Next() : nullptr;
  // Writes whichever packet has the earlier decoding time. Video at 512 in 1/12800 is 0.04 s and
  // audio at 1024 in 1/48000 is about 0.021 s, so the audio goes first. Video wins a tie, and also
  // goes first where either time is unknown.
  while (nextVideo || nextOther) {
    if (interrupted && interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted");
    const auto timeOf = [](const AVPacket* packet) { return packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts; };
    bool videoFirst = nextOther == nullptr;
    if (nextVideo && nextOther) {
      const int64_t a = timeOf(nextVideo), b = timeOf(nextOther);
      videoFirst = a == AV_NOPTS_VALUE || b == AV_NOPTS_VALUE ||
                   av_compare_ts(a, video->time_base, b, output->streams[nextOther->stream_index]->time_base) <= 0;
    }
    if (videoFirst) {
      Write(*output, nextVideo, out);
      nextVideo = frames.Next();
    } else {
      Write(*output, nextOther, out);
      nextOther = others->Next();
    }
  }
  if (const int code = av_write_trailer(output.get()); code < 0)
    throw Error(ErrorKind::kOutput, "cannot write " + out + ": " + AvError(code));
  // The trailer may leave bytes in the buffer, and avio_flush returns no result, so a failed write
  // shows only in `pb->error`. Commit comes last, once every byte is known to have been accepted.
  avio_flush(output->pb);
  if (output->pb->error < 0) throw Error(ErrorKind::kOutput, "cannot write " + out + ": " + AvError(output->pb->error));
  outputs.Commit();
  return result;
}

}  // namespace huevane::media

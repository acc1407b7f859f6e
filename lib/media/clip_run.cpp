#include "media/clip_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"
#include "media/clip_pipeline.h"
#include "media/clip_selection.h"
#include "media/clip_writer.h"
#include "media/composite.h"

namespace huevane::media::clip {

namespace {

// Frames to render, for the progress line: counted from the first chosen
// one, as far as the range and the source's announced length reach; 0 when
// neither says.
int64_t ExpectedFrames(const FrameSource& source, const VideoOptions& options) {
  const int64_t known = source.ExpectedFrames();
  int64_t end = known > 0 ? known : 0;
  if (options.lastFrame) {
    const int64_t afterLast = video::AddSaturated(*options.lastFrame, 1);
    end = end > 0 ? std::min(end, afterLast) : afterLast;
  }
  return std::max<int64_t>(video::SubtractSaturated(end, options.firstFrame.value_or(0)), 0);
}

// The four stages of one run and what they share: the queues between
// them, the images they hand back, the first failure and their clocks.
// Read, Convert and Encode each run on a thread of their own, Render on
// the calling thread. Each stage body is Guarded, so nothing escapes it: a
// failure is recorded, aborts every queue and ends the other stages.
class Stages {
 public:
  // `first` is the source's first frame, `early` the packets of the other
  // streams read before it.
  Stages(const std::string& in, FrameSource& source, const VideoOptions& options, const FrameRenderer& render,
         Counts& counts, std::size_t queuedFrames, ClipWriter& writer, HostFrame first, std::vector<PacketPtr> early)
      : in_(in), source_(source), options_(options), render_(render), counts_(counts), queuedFrames_(queuedFrames),
        writer_(writer), first_(std::move(first)), early_(std::move(early)), selection_(source, options),
        decoded_(queuedFrames), rendered_(queuedFrames), converted_(2 * queuedFrames),
        spareImages_(writer.KeepsSource() ? 3 * queuedFrames + 5 : 2 * queuedFrames + 4),
        expected_(ExpectedFrames(source, options)) {}

  // Demuxes and decodes the chosen frames into `decoded`, with the other
  // streams' packets in file order.
  void Read() {
    readClock_.Start();
    Guarded(failure_, [&] { ReadFrames(); });
    if (failure_.failed()) Abort();
    decoded_.Close();
    readClock_.Stop();
  }

  // Renders `decoded` into `rendered`. The renderer is called from this
  // one thread only.
  void Render() {
    renderClock_.Start();
    Guarded(failure_, [&] { RenderFrames(); });
    if (failure_.failed()) Abort();
    rendered_.Close();
    renderClock_.Stop();
  }

  // Converts `rendered` into the encoder's format, into `converted`.
  void Convert() {
    convertClock_.Start();
    Guarded(failure_, [&] {
      for (Item item; convertClock_.Waiting([&] { return rendered_.Pop(&item); });) {
        if (!item.packet) {
          item.converted = writer_.Convert(item.frame.image, &item.frame);
          // A clip's encoder needs only the converted frame: the images
          // go back to the reader at once, and the decoded frame to the
          // decoder.
          item.frame.decoded.reset();
          if (item.frame.input.width() > 0) spareImages_.Give(std::move(item.frame.input));
          if (item.converted) spareImages_.Give(std::move(item.frame.image));
        }
        if (!convertClock_.Waiting([&] { return converted_.Push(std::move(item)); })) break;
      }
    });
    if (failure_.failed()) Abort();
    converted_.Close();
    convertClock_.Stop();
  }

  // Encodes and muxes `converted`, then finishes the output.
  void Encode() {
    writeClock_.Start();
    Guarded(failure_, [&] {
      for (Item item; writeClock_.Waiting([&] { return converted_.Pop(&item); });) {
        if (item.packet) {
          writer_.CopyPacket(std::move(item.packet));
        } else {
          writer_.WriteFrame(item.frame.image, std::move(item.converted), item.frame.pts, item.frame.duration);
          if (item.frame.image.width() > 0) spareImages_.Give(std::move(item.frame.image));
        }
      }
      if (!failure_.failed()) writer_.Finish();
      counts_.mended = writer_.mended();
      counts_.firstMended = writer_.mendedFirst();
      counts_.refused = writer_.refusedPackets();
      counts_.audioPackets = writer_.droppedAudioPackets();
      counts_.audioFrames = writer_.droppedAudioFrames();
    });
    if (failure_.failed()) Abort();
    writeClock_.Stop();
  }

  // Wakes every stage and drops what the queues hold.
  void Abort() {
    decoded_.Abort();
    rendered_.Abort();
    converted_.Abort();
  }

  // Once every stage has ended: the times of a run that succeeded, with
  // -v; then the first failure, or an interruption, thrown.
  void Finish() {
    if (options_.verbose && !failure_.failed()) PrintTimes();
    if (options_.interrupted && options_.interrupted()) failure_.Set(ErrorKind::kInterrupted, "interrupted");
    failure_.Throw();
  }

 private:
  void ReadFrames() {
    auto pushPackets = [&](std::vector<PacketPtr> packets) {
      for (PacketPtr& packet : packets) decoded_.Push({{}, std::move(packet), nullptr});
    };
    auto keep = [&](PacketPtr packet) {
      if (writer_.Copies(packet->stream_index)) selection_.OnPacket(std::move(packet));
    };
    for (PacketPtr& packet : early_) keep(std::move(packet));
    bool any = false, pending = true, exhausted = false;
    for (HostFrame frame = std::move(first_); !selection_.ended(); pending = false) {
      if (options_.interrupted && options_.interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted");
      if (!pending) {
        if (frame.image.width() == 0) frame.image = spareImages_.Take();
        if (!source_.Next(&frame, keep)) {
          exhausted = true;
          break;
        }
      }
      if (selection_.After(frame)) break;
      const bool chosen = !selection_.Before(frame);
      pushPackets(selection_.OnFrame(frame, chosen));
      if (!chosen) continue;
      any = true;
      frame.pts = video::SubtractSaturated(frame.pts, selection_.offset());
      if (!readClock_.Waiting([&] { return decoded_.Push({std::move(frame), nullptr, nullptr}); })) return;
    }
    // One more frame, so that packets stored just after the last frame
    // are seen; then whatever is due.
    if (selection_.ended()) {
      HostFrame next;
      source_.Next(&next, keep);
    }
    pushPackets(selection_.Rest());
    counts_.dropped = source_.dropped();
    counts_.repaired = source_.repaired();
    counts_.resized = source_.resized();
    counts_.firstResized = source_.firstResized();
    counts_.oversized = source_.oversized();
    if (!any && source_.dropped() > 0) throw Error(ErrorKind::kInput, in_ + ": damaged, no frame could be decoded");
    // A clip that ends before its container said it would, short of the
    // frames asked for, is damaged input, as a damaged file of a sequence
    // is: the run fails unless --skip-damaged keeps what it holds. (The
    // decoder reads ahead of the frames it returns: a range that ends
    // before the cut may have met the end of the file too.)
    if (std::string shortfall = exhausted ? source_.Shortfall() : std::string(); !shortfall.empty()) {
      if (!options_.skipDamaged || !any) throw Error(ErrorKind::kInput, in_ + ": damaged, " + shortfall);
      counts_.shortfall = std::move(shortfall);
    }
    if (!any) {
      if (options_.firstFrame)
        throw Error(ErrorKind::kInput, in_ + ": no frame in the range " + std::to_string(*options_.firstFrame) + "-" +
                                           (options_.lastFrame ? std::to_string(*options_.lastFrame) : ""));
      throw Error(ErrorKind::kInput, in_ + ": no video frames");
    }
  }

  void RenderFrames() {
    Image output;
    for (Item item; renderClock_.Waiting([&] { return decoded_.Pop(&item); });) {
      if (options_.interrupted && options_.interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted");
      if (!item.packet) {
        RenderFrame(item.frame, output);
        ++counts_.rendered;
        if (options_.progress) options_.progress->UpdateFrames(counts_.rendered, expected_, OutputTime(item.frame));
      }
      if (!renderClock_.Waiting([&] { return rendered_.Push(std::move(item)); })) break;
    }
  }

  // Renders the frame's image into `output`, which then takes its place;
  // `output` is kept for the next frame of the same size.
  void RenderFrame(HostFrame& frame, Image& output) {
    const Image& input = frame.image;
    // Where the output keeps the source's samples of unchanged pixels, the
    // render's input goes on with the frame to be compared with its
    // output, and the render takes an image of the reader's.
    if (frame.decoded && output.width() == 0) output = spareImages_.Take();
    if (output.width() != input.width() || output.height() != input.height() || output.depth() != input.depth())
      output = Image(input.width(), input.height(), input.depth(), video::kConverterSlack);
    if (options_.atFrame) options_.atFrame(frame.number);
    if (const int32_t code = render_(input, output); code == kErrOutOfMemory) {
      throw Error(ErrorKind::kOutOfMemory, "out of memory while rendering frame " + std::to_string(frame.number));
    } else if (code != 0) {
      throw Error(ErrorKind::kRender, "the effect failed on frame " + std::to_string(frame.number) + " with error " +
                                          std::to_string(code));
    }
    if (options_.composite) {
      // The render laid over the frame (composite.h), in place of it.
      options_.composite->Begin(frame.number, input.width(), input.height(), 1, in_);
      if (combined_.width() != output.width() || combined_.height() != output.height() ||
          combined_.depth() != output.depth())
        combined_ = Image(output.width(), output.height(), output.depth(), video::kConverterSlack);
      options_.composite->Blend(input, output, 0, 0, combined_);
      std::swap(output, combined_);
    }
    std::swap(frame.image, output);
    if (frame.decoded) frame.input = std::move(output);
  }

  // Where the output has come to with this frame, in microseconds from the
  // output's start (its first frame): the latest frame's timestamp, never
  // going back where the source's timestamps do.
  int64_t OutputTime(const HostFrame& frame) {
    if (!firstPts_) firstPts_ = frame.pts;
    const int64_t at = av_rescale_q(video::SubtractSaturated(frame.pts, *firstPts_), source_.stream()->time_base,
                                    AV_TIME_BASE_Q);
    outTimeUs_ = std::max(outTimeUs_, at);
    return outTimeUs_;
  }

  void PrintTimes() {
    const double seconds = std::chrono::duration<double>(StageClock::Clock::now() - runStart_).count();
    std::fprintf(stderr,
                 "huevane: %lld frames in %.2f s (%.1f fps), queues of %zu frames (%zu to the encoder)\n"
                 "huevane:   read   %6.2f s busy (converting %.2f s), %6.2f s waiting for the render\n"
                 "huevane:   render %6.2f s busy, %6.2f s waiting for frames or the converter\n"
                 "huevane:   convert %5.2f s busy, %6.2f s waiting for frames or the encoder\n"
                 "huevane:   encode %6.2f s busy, %6.2f s waiting for frames\n",
                 static_cast<long long>(counts_.rendered.load()), seconds,
                 seconds > 0 ? static_cast<double>(counts_.rendered.load()) / seconds : 0.0, queuedFrames_,
                 2 * queuedFrames_, readClock_.busy(), source_.convertSeconds(), readClock_.waiting(),
                 renderClock_.busy(), renderClock_.waiting(), convertClock_.busy(), convertClock_.waiting(),
                 writeClock_.busy(), writeClock_.waiting());
  }

  const std::string& in_;
  FrameSource& source_;
  const VideoOptions& options_;
  const FrameRenderer& render_;
  Counts& counts_;
  const std::size_t queuedFrames_;
  ClipWriter& writer_;
  HostFrame first_;
  std::vector<PacketPtr> early_;
  Selection selection_;
  ItemQueue decoded_, rendered_, converted_;
  Image combined_;  // a composite's result, before it takes the render's place
  Failure failure_;
  StageClock readClock_, renderClock_, convertClock_, writeClock_;
  // Every image in flight: one in each queue's place, and one being read,
  // rendered from, rendered into and converted; and where the source's
  // samples are kept, the render's input of each rendered frame too.
  ImagePool spareImages_;
  const StageClock::Clock::time_point runStart_ = StageClock::Clock::now();
  const int64_t expected_;
  std::optional<int64_t> firstPts_;  // the first rendered frame's, in the source stream's time base
  int64_t outTimeUs_ = 0;
};

}  // namespace

void RunStages(const std::string& in, const std::string& out, const std::string& name, OutputFile* file,
               FrameSource& source, const VideoOptions& options, const FrameRenderer& render, Counts& counts,
               std::size_t queuedFrames) {
  // The first frame before anything is written: the output takes its
  // colour description and size.
  HostFrame first;
  std::vector<PacketPtr> early;  // packets of the other streams read on the way
  // The decoded frames are kept where the output can take their samples,
  // which is known once the writer has seen the first frame.
  source.KeepDecoded(true);
  if (!source.Next(&first, [&](PacketPtr packet) { early.push_back(std::move(packet)); })) {
    if (source.dropped() > 0) throw Error(ErrorKind::kInput, in + ": damaged, no frame could be decoded");
    if (const std::string shortfall = source.Shortfall(); !shortfall.empty())
      throw Error(ErrorKind::kInput, in + ": damaged, " + shortfall);
    throw Error(ErrorKind::kInput, in + ": no video frames");
  }
  // A range from the middle decodes from the key frame it starts at (or
  // the last one before it), not from the clip's start: the first frame,
  // decoded all the same, gives the output its description and the range
  // its place in time.
  if (options.firstFrame && *options.firstFrame > 0) source.SkipTo(*options.firstFrame);
  const int64_t firstNumber = video::AddSaturated(source.firstNumber(), options.firstFrame.value_or(0));
  ClipWriter writer(out, name, file, source, options, firstNumber,
                    [&counts](const std::string& note) { counts.notes.push_back(note); });
  source.KeepDecoded(writer.KeepsSource());
  if (!writer.KeepsSource()) first.decoded.reset();
  Stages stages(in, source, options, render, counts, queuedFrames, writer, std::move(first), std::move(early));

  // Nothing from here to the joins below throws: a std::thread destroyed
  // unjoined would end the process.
  std::thread reader([&] { stages.Read(); });
  std::thread convert, encoder;
  try {
    convert = std::thread([&] { stages.Convert(); });
    encoder = std::thread([&] { stages.Encode(); });
  } catch (...) {
    // A stage's thread could not start: stop the others, then report why.
    stages.Abort();
    reader.join();
    if (convert.joinable()) convert.join();
    throw;
  }
  stages.Render();
  reader.join();
  convert.join();
  encoder.join();
  if (options.progress) options.progress->Finish();
  stages.Finish();
}

}  // namespace huevane::media::clip

#include "media/clip_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/error.h"
#include "media/clip_pipeline.h"
#include "media/clip_selection.h"
#include "media/clip_writer.h"

namespace huevane::media::clip {

void RunStages(const std::string& in, const std::string& out, const std::string& name, OutputFile* file,
            FrameSource& source, const VideoOptions& options, const FrameRenderer& render, Counts& counts,
            std::size_t queuedFrames) {
  // The first frame before anything is written: the output takes its
  // colour description and size.
  HostFrame first;
  std::vector<PacketPtr> early;  // packets of the other streams read on the way
  if (!source.Next(&first, [&](PacketPtr packet) { early.push_back(std::move(packet)); })) {
    if (source.dropped() > 0) throw Error(ErrorKind::kInput, in + ": damaged, no frame could be decoded");
    throw Error(ErrorKind::kInput, in + ": no video frames");
  }
  const int64_t firstNumber = video::AddSaturated(source.firstNumber(), options.firstFrame.value_or(0));
  ClipWriter writer(out, name, file, source, options, firstNumber,
                    [&counts](const std::string& note) { counts.notes.push_back(note); });
  Selection selection(source, options);

  ItemQueue decoded(queuedFrames), rendered(queuedFrames), converted(2 * queuedFrames);
  Failure failure;
  auto abort = [&] {
    decoded.Abort();
    rendered.Abort();
    converted.Abort();
  };
  StageClock readClock, renderClock, convertClock, writeClock;
  // Every image in flight: one in each queue's place, and one being read,
  // rendered from, rendered into and converted.
  ImagePool spareImages(2 * queuedFrames + 4);
  const auto runStart = StageClock::Clock::now();

  // Frames to render, for the progress line: counted from the first chosen
  // one, as far as the range and the source's announced length reach.
  const int64_t known = source.ExpectedFrames();
  int64_t end = known > 0 ? known : 0;
  if (options.lastFrame) {
    const int64_t afterLast = video::AddSaturated(*options.lastFrame, 1);
    end = end > 0 ? std::min(end, afterLast) : afterLast;
  }
  const int64_t expected = std::max<int64_t>(video::SubtractSaturated(end, options.firstFrame.value_or(0)), 0);

  // The stages' threads. Each body is Guarded, so nothing escapes it, and
  // nothing from here to the joins below throws: a std::thread destroyed
  // unjoined would end the process.
  std::thread reader([&] {
    readClock.Start();
    Guarded(failure, [&] {
      auto pushPackets = [&](std::vector<PacketPtr> packets) {
        for (PacketPtr& packet : packets) decoded.Push({{}, std::move(packet), nullptr});
      };
      auto keep = [&](PacketPtr packet) {
        if (writer.Copies(packet->stream_index)) selection.OnPacket(std::move(packet));
      };
      for (PacketPtr& packet : early) keep(std::move(packet));
      bool any = false, pending = true;
      for (HostFrame frame = std::move(first); !selection.ended(); pending = false) {
        if (options.interrupted && options.interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted");
        if (!pending) {
          if (frame.image.width() == 0) frame.image = spareImages.Take();
          if (!source.Next(&frame, keep)) break;
        }
        if (selection.After(frame)) break;
        const bool chosen = !selection.Before(frame);
        pushPackets(selection.OnFrame(frame, chosen));
        if (!chosen) continue;
        any = true;
        frame.pts = video::SubtractSaturated(frame.pts, selection.offset());
        if (!readClock.Waiting([&] { return decoded.Push({std::move(frame), nullptr, nullptr}); })) return;
      }
      // One more frame, so that packets stored just after the last frame
      // are seen; then whatever is due.
      if (selection.ended()) {
        HostFrame next;
        source.Next(&next, keep);
      }
      pushPackets(selection.Rest());
      counts.dropped = source.dropped();
      counts.repaired = source.repaired();
      counts.resized = source.resized();
      counts.firstResized = source.firstResized();
      if (!any) {
        if (source.dropped() > 0) throw Error(ErrorKind::kInput, in + ": damaged, no frame could be decoded");
        if (options.firstFrame)
          throw Error(ErrorKind::kInput, in + ": no frame in the range " + std::to_string(*options.firstFrame) + "-" +
                                         (options.lastFrame ? std::to_string(*options.lastFrame) : ""));
        throw Error(ErrorKind::kInput, in + ": no video frames");
      }
    });
    if (failure.failed()) abort();
    decoded.Close();
    readClock.Stop();
  });

  std::thread convert, encoder;
  try {
    convert = std::thread([&] {
      convertClock.Start();
      Guarded(failure, [&] {
        for (Item item; convertClock.Waiting([&] { return rendered.Pop(&item); });) {
          if (!item.packet) {
            item.converted = writer.Convert(item.frame.image);
            // A clip's encoder needs only the converted frame: the image
            // goes back to the reader at once.
            if (item.converted) spareImages.Give(std::move(item.frame.image));
          }
          if (!convertClock.Waiting([&] { return converted.Push(std::move(item)); })) break;
        }
      });
      if (failure.failed()) abort();
      converted.Close();
      convertClock.Stop();
    });
    encoder = std::thread([&] {
      writeClock.Start();
      Guarded(failure, [&] {
        for (Item item; writeClock.Waiting([&] { return converted.Pop(&item); });) {
          if (item.packet)
            writer.CopyPacket(std::move(item.packet));
          else
          {
            writer.WriteFrame(item.frame.image, std::move(item.converted), item.frame.pts, item.frame.duration);
            if (item.frame.image.width() > 0) spareImages.Give(std::move(item.frame.image));
          }
        }
        if (!failure.failed()) writer.Finish();
        counts.mended = writer.mended();
        counts.firstMended = writer.mendedFirst();
        counts.refused = writer.refusedPackets();
      });
      if (failure.failed()) abort();
      writeClock.Stop();
    });
  } catch (...) {
    // A stage's thread could not start: stop the others, then report why.
    abort();
    reader.join();
    if (convert.joinable()) convert.join();
    throw;
  }

  // Render on this thread: the renderer is called from one thread only.
  renderClock.Start();
  Guarded(failure, [&] {
    Image output;
    for (Item item; renderClock.Waiting([&] { return decoded.Pop(&item); });) {
      if (options.interrupted && options.interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted");
      if (!item.packet) {
        const Image& input = item.frame.image;
        if (output.width() != input.width() || output.height() != input.height() || output.depth() != input.depth())
          output = Image(input.width(), input.height(), input.depth(), video::kConverterSlack);
        if (const int32_t code = render(input, output); code == kErrOutOfMemory) {
          throw Error(ErrorKind::kOutOfMemory, "out of memory while rendering frame " + std::to_string(item.frame.number));
        } else if (code != 0) {
          throw Error(ErrorKind::kRender, "the effect failed on frame " + std::to_string(item.frame.number) +
                                                " with error " + std::to_string(code));
        }
        std::swap(item.frame.image, output);
        {
          ++counts.rendered;
          if (options.progress) options.progress->UpdateFrames(counts.rendered, expected, -1);
        }
      }
      if (!renderClock.Waiting([&] { return rendered.Push(std::move(item)); })) break;
    }
  });
  if (failure.failed()) abort();
  rendered.Close();
  renderClock.Stop();
  reader.join();
  convert.join();
  encoder.join();
  if (options.progress) options.progress->Finish();
  if (options.verbose && !failure.failed()) {
    const double seconds = std::chrono::duration<double>(StageClock::Clock::now() - runStart).count();
    std::fprintf(stderr,
                 "huevane: %lld frames in %.2f s (%.1f fps), queues of %zu frames (%zu to the encoder)\n"
                 "huevane:   read   %6.2f s busy (converting %.2f s), %6.2f s waiting for the render\n"
                 "huevane:   render %6.2f s busy, %6.2f s waiting for frames or the converter\n"
                 "huevane:   convert %5.2f s busy, %6.2f s waiting for frames or the encoder\n"
                 "huevane:   encode %6.2f s busy, %6.2f s waiting for frames\n",
                 static_cast<long long>(counts.rendered.load()), seconds,
                 seconds > 0 ? static_cast<double>(counts.rendered.load()) / seconds : 0.0, queuedFrames,
                 2 * queuedFrames,
                 readClock.busy(), source.convertSeconds(), readClock.waiting(), renderClock.busy(),
                 renderClock.waiting(), convertClock.busy(), convertClock.waiting(), writeClock.busy(),
                 writeClock.waiting());
  }
  if (options.interrupted && options.interrupted()) failure.Set(ErrorKind::kInterrupted, "interrupted");
  failure.Throw();
}

}  // namespace huevane::media::clip

// Unit test of the audio re-encoder (media/audio_transcode.h) on the AC-3
// audio of Debian's opencv-doc Megamind.avi: a sink that throws (the muxer
// failing) leaves nothing behind. Under the asan preset LeakSanitizer fails
// the test if a frame or packet of the re-encoder is lost with the throw.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/audio_transcode.h"
#include "media/video_io.h"

namespace huevane::media::video {
namespace {

const std::string kMegamind = std::string(HUEVANE_SAMPLE_DATA) + "/Megamind.avi";

struct OutputContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

TEST(ClipAudioTranscodeTest, SinkThatThrowsLeavesNothingBehind) {
  AVFormatContext* opened = nullptr;
  ASSERT_EQ(avformat_open_input(&opened, kMegamind.c_str(), nullptr, nullptr), 0);
  const InputPtr input(opened);
  ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
  const int audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  ASSERT_GE(audio, 0);
  AVFormatContext* made = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&made, nullptr, "matroska", nullptr), 0);
  const std::unique_ptr<AVFormatContext, OutputContextDeleter> output(made);

  AudioTranscoder transcoder(*input->streams[audio], "aac", 0, *output);
  int sunk = 0;
  const AudioTranscoder::Sink sink = [&](AVPacket*) {
    ++sunk;
    throw std::runtime_error("the muxer refused the packet");
  };
  const PacketPtr packet(av_packet_alloc());
  ASSERT_TRUE(packet);
  // Packets until the first encoded one reaches the sink, which throws from
  // inside the re-encoder while it holds a frame of its own.
  bool threw = false;
  for (int read = 0; !threw && read < 1000 && av_read_frame(input.get(), packet.get()) >= 0; ++read) {
    if (packet->stream_index == audio) {
      try {
        transcoder.Push(*packet, sink);
      } catch (const std::runtime_error&) {
        threw = true;
      }
    }
    av_packet_unref(packet.get());
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(sunk, 1);
}

}  // namespace
}  // namespace huevane::media::video

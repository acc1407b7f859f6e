// Clips through RenderVideo and the huevane program, on Debian's opencv-doc
// sample clips. Outputs are written with a lossless codec and read back with
// the same decoder the renderer's input came from, so that every frame can
// be compared bit for bit with a still rendered from the same input frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "cli/exit_codes.h"
#include "media/video.h"
#include "tests/video/render_video_code.h"
#include "media/video_io.h"
#include "controls/controls.h"
#include "runtime/host.h"
#include "tests/support/run_program.h"
#include "tests/support/image_compare.h"

namespace huevane::cli {

using namespace huevane::controls;
using namespace huevane::media;
namespace {

namespace fs = std::filesystem;
using runtime::Depth;
using runtime::Image;
using video::FrameSource;
using video::HostFrame;

// Namespace-scope objects in one file are initialised in the order they are declared, so this
// stands above the two paths built from it.
const std::string kData = HUEVANE_SAMPLE_DATA;
const std::string kMegamind = kData + "/Megamind.avi";  // 720x528 MPEG-4 part 2, 23.976 fps, AC-3 audio
const std::string kTree = kData + "/tree.avi";          // 320x240 Cinepak (RGB), variable frame rate

// Owns a fresh directory and deletes it with all its contents at the end of the scope. Since the
// directory starts empty, a test can compare the whole listing with the files it expects and so
// notice a leftover temporary file.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "huevane-video-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and it returns a
    // pointer into that same buffer.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Gives a string because the renderer and the FFmpeg calls take one. A frame pattern such as
  // "a.%04d.png" passes through unexpanded.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::vector<std::string> Files() const {
    return test_support::FileNames(path_);
  }

 private:
  fs::path path_;
};

// Inverts red, green and blue at either depth; alpha stays.
int32_t Invert(const Image& input, Image& output) {
  // Applying this twice gives back the input, which the image sequence test uses to compare a
  // second pass with the source itself.
  for (int y = 0; y < input.height(); ++y) {
    for (int x = 0; x < input.width(); ++x) {
      if (input.depth() == Depth::k8) {
        const Pixel8 p = input.At8(x, y);
        // The braces fill the pixel in the order alpha, red, green, blue.
        output.At8(x, y) = {p.alpha, static_cast<uint8_t>(255 - p.red), static_cast<uint8_t>(255 - p.green),
                            static_cast<uint8_t>(255 - p.blue)};
      } else {
        const Pixel16 p = input.At16(x, y);
        // White is 32768 at this depth, not 65535, so 0 becomes 32768 and 8192 becomes 24576.
        output.At16(x, y) = {p.alpha, static_cast<uint16_t>(32768 - p.red), static_cast<uint16_t>(32768 - p.green),
                             static_cast<uint16_t>(32768 - p.blue)};
      }
    }
  }
  // Zero is success; Rendered expects it, and the failure test returns a nonzero value to make a
  // run fail.
  return 0;
}

using test_support::SameImage;

// Makes the reference still: the same renderer is run directly on one input frame, into an image
// of equal size and depth. A nonzero result fails the test, but the image is still returned so
// that the caller can go on.
Image Rendered(const Image& input, const FrameRenderer& render) {
  Image output(input.width(), input.height(), input.depth());
  EXPECT_EQ(render(input, output), 0);
  return output;
}

// A decoded file as the tests compare it. A frame's pts and duration count units of timeBase, so
// times from two files are comparable only after conversion with Seconds. naturalDepth is the
// depth the reader picks by itself, which can differ from the depth of the images held here.
struct Clip {
  std::vector<HostFrame> frames;
  AVRational timeBase{};
  int width = 0, height = 0;
  Depth naturalDepth = Depth::k8;
  std::string codec, pixelFormat;
};

// Every frame's timing; the pictures only of the frames `keep` picks.
Clip ReadClip(const std::string& path, std::optional<Depth> depth = std::nullopt, int64_t limit = INT64_MAX,
              const std::function<bool(int64_t)>& keep = {}) {
  // With no depth given, the source decides; a test that needs 16-bit pictures from an 8-bit
  // reading asks for them here.
  FrameSource source(path, std::nullopt, depth);
  Clip clip;
  clip.timeBase = source.stream()->time_base;
  clip.width = source.width();
  clip.height = source.height();
  // Opens the file a second time without a depth, so that the answer does not depend on the depth
  // requested above.
  clip.naturalDepth = FrameSource(path).depth();
  clip.codec = avcodec_get_name(source.stream()->codecpar->codec_id);
  const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(source.stream()->codecpar->format));
  // FFmpeg returns null for a format it does not know, and a std::string must not be built from
  // null.
  clip.pixelFormat = format ? format : "";
  // The limit is checked before Next, so no frame beyond it is requested: a limit of 3 calls Next
  // three times at most.
  for (HostFrame frame; static_cast<int64_t>(clip.frames.size()) < limit && source.Next(&frame);) {
    clip.frames.push_back(std::move(frame));
    // The moved-from frame is replaced with a new one before Next fills it again.
    frame = HostFrame();
    // Only the picture is dropped; the entry stays, so that an index into frames still matches the
    // frame's place in the clip and its timing can be used.
    if (keep && !keep(clip.frames.back().number)) clip.frames.back().image = Image();
  }
  return clip;
}

// For example, a pts of 3 in a time base of 1/24 is 0.125 seconds.
double Seconds(int64_t pts, AVRational base) { return pts * av_q2d(base); }

// The audio packets of a file: time in seconds, duration and payload.
struct AudioPacket {
  double time = 0, duration = 0;
  std::vector<uint8_t> data;
};

// Returns the packets in file order, still compressed, so equal payloads mean that the audio was
// copied and not encoded again.
std::vector<AudioPacket> AudioPackets(const std::string& path) {
  AVFormatContext* context = nullptr;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_EQ(avformat_open_input(&context, path.c_str(), nullptr, nullptr), 0) << path;
  if (!context) return {};
  avformat_find_stream_info(context, nullptr);
  std::vector<AudioPacket> packets;
  AVPacket* packet = av_packet_alloc();
  // A negative result ends the loop, at the end of the file as well as on a read error.
  while (av_read_frame(context, packet) >= 0) {
    const AVStream* stream = context->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      packets.push_back({Seconds(packet->pts, stream->time_base), Seconds(packet->duration, stream->time_base),
                         std::vector<uint8_t>(packet->data, packet->data + packet->size)});
    // Releases the packet's data before the next read, for packets of other streams too. The
    // payload was copied above, so it outlives this.
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return packets;
}

// Decodes both clips on the first call, whichever path is asked for, and shares them between the
// tests until the program ends. Of Megamind, frames 0 to 35 and 100 to 111 keep their pictures,
// while 36 to 99 hold timing only. A test that compares other frames must widen that choice, or it
// compares with empty images. A path other than kMegamind yields the tree clip.
const Clip& Source(const std::string& path) {
  // The frames the tests below render.
  static Clip megamind =
      ReadClip(kMegamind, std::nullopt, 112, [](int64_t n) { return n < 36 || n >= 100; });
  static Clip tree = ReadClip(kTree);
  return path == kMegamind ? megamind : tree;
}

// ---- Clips in, clips out ---------------------------------------------------------

struct ClipCase {
  const char* name;
  std::string in;
  // Both ends are inclusive, so 100 and 111 make 12 frames; left empty, that end of the range is
  // open.
  std::optional<int64_t> first, last;
  // An empty codec leaves the choice to the renderer, and the test then expects H.264 in 4:2:0.
  std::string out, codec;
  double tolerance;  // seconds the container may round a timestamp by
  std::size_t frames;
  // lossless decides whether pictures are compared at all; audio decides between matching the
  // packets and requiring that there are none.
  bool lossless, audio;
};

TEST(RenderVideo, KeepsSizeTimingFramesAndAudio) {
  // Matroska stores milliseconds; MP4 a late start in milliseconds too.
  const ClipCase cases[] = {
      {"first 24 frames, FFV1 in AVI: every timestamp as in the source, the late start too", kMegamind, 0, 23,
       "out.avi", "ffv1", 0, 24, true, true},
      {"variable frame rate, whole clip, FFV1 in Matroska", kTree, {}, {}, "out.mkv", "ffv1", 5e-4, 68, true, false},
      {"frames 100-111 cut from the middle: moved to start where the source starts", kMegamind, 100, 111,
       "out.mkv", "ffv1", 5e-4, 12, true, true},
      {"default codec in MP4: H.264, 4:2:0", kMegamind, 0, 23, "out.mp4", "", 1e-3, 24, false, true},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    VideoOptions options;
    options.codec = c.codec;
    options.firstFrame = c.first;
    options.lastFrame = c.last;
    options.inputMatrix = "bt601";  // as its size has it guessed
    std::vector<std::string> notes;
    options.warn = [&](const std::string& note) { notes.push_back(note); };
    std::string error;
    ASSERT_EQ(RenderVideoCode(c.in, dir / c.out, options, Invert, &error), kExitOk) << error;
    // A plain run must warn of nothing; comparing the whole list prints any note that did arrive.
    EXPECT_EQ(notes, std::vector<std::string>{});
    EXPECT_EQ(dir.Files(), std::vector<std::string>{c.out}) << "temporary file left behind";

    const Clip& source = Source(c.in);
    const Clip output = ReadClip(dir / c.out);
    // Stops here on a mismatch, since the loops below use these counts as indices.
    ASSERT_EQ(output.frames.size(), c.frames);
    EXPECT_EQ(output.width, source.width);
    EXPECT_EQ(output.height, source.height);
    if (c.codec.empty()) {
      EXPECT_EQ(output.codec, "h264");
      EXPECT_EQ(output.pixelFormat, "yuv420p");
    }

    const std::size_t first = c.first.value_or(0);
    // How far the chosen range is moved back: zero when it starts at frame 0, and about 4.17
    // seconds for a cut at frame 100 of a 23.976 fps clip. The source's own late start is not
    // subtracted, so it must survive in the output.
    const double shift = Seconds(source.frames[first].pts - source.frames[0].pts, source.timeBase);
    // A time may be off by half a unit of the output's time base or by the container's tolerance,
    // whichever is larger. With milliseconds in Matroska both are 0.0005. The last term absorbs
    // floating-point error, which matters where the tolerance is 0.
    const double tick = std::max(av_q2d(output.timeBase) / 2, c.tolerance) + 1e-9;
    for (std::size_t k = 0; k < output.frames.size(); ++k) {
      const HostFrame& in = source.frames[first + k];
      const HostFrame& out = output.frames[k];
      EXPECT_NEAR(Seconds(out.pts, output.timeBase), Seconds(in.pts, source.timeBase) - shift, tick) << "frame " << k;
      if (c.lossless) {
        EXPECT_TRUE(SameImage(out.image, Rendered(in.image, Invert))) << "frame " << k;
      }
    }

    // Audio: an unchanged, unbroken run of the source's packets that spans
    // the frames written, moved with them (compared by equality: a mismatch
    // would print whole packets).
    const std::vector<AudioPacket> sourceAudio = AudioPackets(c.in);
    const std::vector<AudioPacket> outputAudio = AudioPackets(dir / c.out);
    if (!c.audio) {
      EXPECT_TRUE(outputAudio.empty());
      continue;
    }
    // The code below reads the first and the last packet, so an empty list must stop the test
    // here.
    ASSERT_FALSE(outputAudio.empty());
    // Index of the source packet that the output's first packet should equal. The steps below move
    // it past the audio before a cut, and past one packet if the output begins with the one after
    // it.
    std::size_t run = 0;
    const double videoStart = Seconds(source.frames[first].pts, source.timeBase);
    // From frame 0 the audio before the first picture comes too; a cut
    // starts at the first chosen frame.
    while (first > 0 && run < sourceAudio.size() && sourceAudio[run].time < videoStart) ++run;
    // MP4 refuses the clip's first AC-3 packet, which holds a partial frame.
    if (run + 1 < sourceAudio.size() && outputAudio[0].data != sourceAudio[run].data &&
        outputAudio[0].data == sourceAudio[run + 1].data && sourceAudio[run].data.size() != sourceAudio[run + 1].data.size())
      ++run;
    // Keeps every index in the loop below inside sourceAudio.
    ASSERT_LE(run + outputAudio.size(), sourceAudio.size());
    for (std::size_t k = 0; k < outputAudio.size(); ++k) {
      EXPECT_TRUE(outputAudio[k].data == sourceAudio[run + k].data) << "audio packet " << k;
      // Within 2 ms: AVI times audio by its packet count, where the source's
      // own times drift by a little against it.
      EXPECT_NEAR(outputAudio[k].time, sourceAudio[run + k].time - shift, 2e-3) << "audio packet " << k;
    }
    const HostFrame& lastFrame = source.frames[first + c.frames - 1];
    // The end of the last chosen picture, moved onto the output's timeline as its audio is.
    const double videoEnd = Seconds(lastFrame.pts + lastFrame.duration, source.timeBase) - shift;
    const AudioPacket& lastAudio = outputAudio.back();
    // The last packet has to start before the pictures end, so no packet is written that lies
    // wholly after them.
    EXPECT_LT(lastAudio.time, videoEnd);
    // The audio may stop at most one packet short of the pictures. With packets of 0.03 seconds
    // and an end at 1.00, the last one must start at 0.94 or later.
    EXPECT_GE(lastAudio.time + 2 * lastAudio.duration, videoEnd) << "audio ends early";
  }
}

// ---- Through the effect -------------------------------------------------------------

TEST(RenderVideo, EffectRendersEveryFrameAsItsStill) {
  std::string error;
  auto library = runtime::EffectLibrary::Load(runtime::DefaultEffectPath(), &error);
  ASSERT_TRUE(library) << error;
  // The entry point belongs to the loaded library, so library is declared first and is destroyed
  // after the host.
  runtime::Host host(library->entry());
  // The order matters: GlobalInit, then DefineParams, and only then are there definitions to look
  // through and parameters to set.
  ASSERT_EQ(host.GlobalInit(), 0);
  ASSERT_EQ(host.DefineParams(), 0);
  // CSS orange to blue, as the program is told below.
  for (const controls::Control& control : controls::ControlsOf(host.definitions())) {
    // The value is in the order alpha, red, green, blue. The control is found by its word, so the
    // test does not depend on slot numbers.
    if (control.word == "from") host.ParamBySlot(control.slot)->u.color.value = {255, 255, 165, 0};
    if (control.word == "to") host.ParamBySlot(control.slot)->u.color.value = {255, 0, 0, 255};
  }
  // Holds the host by reference and serves both the clip and the reference stills, so it must not
  // be called after GlobalRelease.
  const FrameRenderer effect = [&host](const Image& input, Image& output) { return host.RenderFrame(input, output); };

  TempDir dir;
  VideoOptions options;
  options.codec = "ffv1";
  // Frames 24 to 35 are among those whose pictures Source keeps.
  options.firstFrame = 24;
  options.lastFrame = 35;
  ASSERT_EQ(RenderVideoCode(kMegamind, dir / "library.avi", options, effect, &error), kExitOk) << error;
  // The same job for the command line program: --frames is inclusive at both ends like the two
  // options above, and the two color names stand for the values set on the host. Both outputs can
  // then be checked against one set of stills.
  const std::string command = std::string(HUEVANE_PROGRAM) + " render " + kMegamind + " " + (dir / "program.avi") +
                              " --codec ffv1 --frames 24-35 --from orange --to blue -q";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const Clip& source = Source(kMegamind);
  for (const char* name : {"library.avi", "program.avi"}) {
    SCOPED_TRACE(name);
    const Clip output = ReadClip(dir / name);
    ASSERT_EQ(output.frames.size(), 12u);
    bool changed = false;
    for (std::size_t k = 0; k < output.frames.size(); ++k) {
      const Image& input = source.frames[24 + k].image;
      EXPECT_TRUE(SameImage(output.frames[k].image, Rendered(input, effect))) << "frame " << k;
      // One differing frame is enough. Without this check, an effect that merely copies its input
      // would pass the comparison above.
      changed = changed || !SameImage(output.frames[k].image, input);
    }
    EXPECT_TRUE(changed) << "the effect changed nothing: the comparison proves little";
    EXPECT_FALSE(AudioPackets(dir / name).empty());
  }
  EXPECT_EQ(host.GlobalRelease(), 0);
}

// ---- Image sequences -------------------------------------------------------------

TEST(RenderVideo, ImageSequencesInAndOut) {
  TempDir dir;
  std::string error;
  const Clip& source = Source(kTree);

  VideoOptions first10;
  first10.firstFrame = 0;
  first10.lastFrame = 9;
  ASSERT_EQ(RenderVideoCode(kTree, dir / "a.%04d.png", first10, Invert, &error), kExitOk) << error;
  std::vector<std::string> expected;
  // Appending the number to three zeros gives the four digits of %04d only while k is below 10.
  for (int k = 0; k < 10; ++k) expected.push_back("a.000" + std::to_string(k) + ".png");
  EXPECT_EQ(dir.Files(), expected);
  const Clip a = ReadClip(dir / "a.%04d.png");
  ASSERT_EQ(a.frames.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k)
    EXPECT_TRUE(SameImage(a.frames[k].image, Rendered(source.frames[k].image, Invert))) << "frame " << k;

  // A range of a sequence counts its frames from 0, and the output keeps
  // their file numbers.
  VideoOptions middle;
  middle.firstFrame = 3;
  middle.lastFrame = 5;
  // The input files are already inverted, so inverting them again must give frames 3 to 5 of the
  // original clip.
  ASSERT_EQ(RenderVideoCode(dir / "a.%04d.png", dir / "b.%03d.png", middle, Invert, &error), kExitOk) << error;
  for (const char* name : {"b.003.png", "b.004.png", "b.005.png"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_FALSE(fs::exists(dir / "b.006.png"));
  const Clip b = ReadClip(dir / "b.%03d.png");
  ASSERT_EQ(b.frames.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_TRUE(SameImage(b.frames[k].image, source.frames[3 + k].image)) << "inverted twice, frame " << k;

  // A sequence into a clip, starting from its lowest file number.
  VideoOptions toClip;
  // No range is set, so all three files, numbered 3 to 5, go into the clip.
  toClip.codec = "ffv1";
  ASSERT_EQ(RenderVideoCode(dir / "b.%03d.png", dir / "b.mkv", toClip, Invert, &error), kExitOk) << error;
  EXPECT_EQ(ReadClip(dir / "b.mkv").frames.size(), 3u);

  // 16 bits: written as 16-bit files, read back to the same host values.
  VideoOptions deep = first10;
  // Copied from first10, so the range still starts at 0 and now covers three frames.
  deep.lastFrame = 2;
  deep.depth = Depth::k16;
  ASSERT_EQ(RenderVideoCode(kTree, dir / "c.%02d.png", deep, Invert, &error), kExitOk) << error;
  // Read without asking for a depth; only then does naturalDepth 16 show that the files themselves
  // hold 16 bits.
  const Clip c = ReadClip(dir / "c.%02d.png");
  // The reference is decoded again at 16 bits, because the shared tree clip was read at its
  // natural depth.
  const Clip tree16 = ReadClip(kTree, Depth::k16, 3);
  EXPECT_EQ(c.naturalDepth, Depth::k16);
  ASSERT_EQ(c.frames.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_TRUE(SameImage(c.frames[k].image, Rendered(tree16.frames[k].image, Invert))) << "frame " << k;
}

// ---- Failures ------------------------------------------------------------------------

TEST(RenderVideo, FailuresSayWhyAndLeaveNoOutput) {
  TempDir dir;
  {
    // The inner block closes the stream, so the text is on disk before the renderer opens the
    // file.
    std::ofstream text(dir / "text.avi");
    text << "not a clip at all\n";
  }
  // Counts its own calls, so the third call is frame 2, the number expected in the message. The
  // table below stores a copy, whose count still starts at 0.
  const FrameRenderer failsAtThird = [calls = 0](const Image& in, Image& out) mutable {
    return ++calls == 3 ? int32_t{-108} : Invert(in, out);
  };
  struct Case {
    const char* name;
    std::string in, out, codec;
    std::optional<int64_t> first, last;
    std::optional<int> crf;
    FrameRenderer render;
    int code;
    // A fragment the message must contain, not the whole text, so the wording around it can
    // change.
    std::string message;
  };
  const Case cases[] = {
      {"missing input", dir / "none.avi", "out.mkv", "", {}, {}, {}, Invert, kExitInput, "none.avi"},
      {"not a video", dir / "text.avi", "out.mkv", "", {}, {}, {}, Invert, kExitInput, "not a video"},
      {"no file matches the pattern", dir / "none.%04d.png", "out.mkv", "", {}, {}, {}, Invert, kExitInput,
       "no file matches"},
      {"unknown codec", kTree, "out.mkv", "nosuchcodec", 0, 3, {}, Invert, kExitUsage, "--codec nosuchcodec"},
      {"an audio codec", kTree, "out.mkv", "aac", 0, 3, {}, Invert, kExitUsage, "not a video encoder"},
      {"codec the container cannot hold", kTree, "out.mp4", "ffv1", 0, 3, {}, Invert, kExitUsage, "cannot hold"},
      {"--crf for a codec without it", kTree, "out.mkv", "ffv1", 0, 3, 20, Invert, kExitUsage, "--crf"},
      {"--crf out of range", kTree, "out.mkv", "libx264", 0, 3, -5, Invert, kExitUsage, "--crf -5"},
      {"range past the end", kTree, "out.mkv", "ffv1", 500, 600, {}, Invert, kExitInput, "no frame in the range"},
      {"unknown output kind", kTree, "out.nosuchformat", "", 0, 3, {}, Invert, kExitOutput, "out.nosuchformat"},
      {"output folder missing", kTree, "missing/out.mkv", "ffv1", 0, 3, {}, Invert, kExitOutput, "out.mkv"},
      {"the effect fails", kTree, "out.mkv", "ffv1", 0, 9, {}, failsAtThird, kExitRenderFailed,
       "frame 2 with error -108"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoOptions options;
    options.codec = c.codec;
    options.firstFrame = c.first;
    options.lastFrame = c.last;
    options.crf = c.crf;
    std::string error;
    EXPECT_EQ(RenderVideoCode(c.in, dir / c.out, options, c.render, &error), c.code);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The message must stay on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // Checked after every case, which is why one directory can serve them all: only the file
    // written above may be there.
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"text.avi"}) << "output or temporary file left behind";
  }
}

TEST(RenderVideo, InterruptStopsCleanly) {
  TempDir dir;
  // A handler of the caller's, which the run must put back.
  struct sigaction mine {}, seen {};
  // A lambda without captures converts to the plain function pointer that sigaction needs.
  mine.sa_handler = [](int) {};
  sigaction(SIGINT, &mine, nullptr);
  const FrameRenderer interruptsAtFifth = [calls = 0](const Image& in, Image& out) mutable {
    // raise returns only after the handler has run, so the signal has arrived by the time the
    // fifth frame is rendered. The run then stops when it next looks at the interrupted callback,
    // which RenderVideoCode supplies because the options leave it empty.
    if (++calls == 5) raise(SIGINT);
    return Invert(in, out);
  };
  std::string error;
  EXPECT_EQ(RenderVideoCode(kMegamind, dir / "out.mkv", {}, interruptsAtFifth, &error), kExitInterrupted);
  // There was no out.mkv before the run, so left as it was means that none may exist now; the
  // listing below checks that.
  EXPECT_EQ(error, "interrupted; " + (dir / "out.mkv") + " left as it was");
  EXPECT_EQ(dir.Files(), std::vector<std::string>{}) << "output or temporary file left behind";
  sigaction(SIGINT, nullptr, &seen);
  // The handler installed above must be back in place once RenderVideoCode has returned.
  EXPECT_EQ(seen.sa_handler, mine.sa_handler);
  // Restores the default action, so that Ctrl+C ends the test program again in later tests.
  signal(SIGINT, SIG_DFL);
}

TEST(RenderVideo, DamagedFramesAreKeptAndReported) {
  // Megamind.avi with the payload of four video packets overwritten.
  TempDir dir;
  std::vector<char> bytes;
  {
    std::ifstream file(kMegamind, std::ios::binary);
    // The file is changed in memory and written out under another name; the sample itself stays
    // untouched.
    bytes.assign(std::istreambuf_iterator<char>(file), {});
  }
  AVFormatContext* context = nullptr;
  ASSERT_EQ(avformat_open_input(&context, kMegamind.c_str(), nullptr, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  // Reading comes before the count in the condition, so one more packet may be read after the
  // ninth video packet. av_packet_free releases that one.
  for (int video = 0; av_read_frame(context, packet) >= 0 && video < 9;) {
    // Only video packets are counted, as && skips the increment for the others. Packets 6 to 9 are
    // overwritten, starting 8 bytes after the packet's position: an AVI chunk opens with a
    // four-character code and a 32-bit size, and these must stay intact for the file to remain
    // readable as a container.
    if (context->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && ++video >= 6)
      for (int i = 0; i < packet->size; ++i) bytes[packet->pos + 8 + i] = static_cast<char>(i * 37 + 11);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  {
    std::ofstream file(dir / "damaged.avi", std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  VideoOptions options;
  options.codec = "ffv1";
  options.firstFrame = 0;
  options.lastFrame = 29;
  options.inputMatrix = "bt601";  // as its size has it guessed
  std::vector<std::string> notes;
  options.warn = [&](const std::string& note) { notes.push_back(note); };
  std::string error;
  ASSERT_EQ(RenderVideoCode(dir / "damaged.avi", dir / "out.mkv", options, Invert, &error), kExitOk) << error;
  // Four packets are damaged but a single note is expected, so the reports have to be gathered
  // into one.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("damaged"), std::string::npos) << notes[0];
  // The expected count comes from reading the damaged clip itself, limited to 30 like the range 0
  // to 29, so the renderer has to write as many frames as the reader delivers.
  EXPECT_EQ(ReadClip(dir / "out.mkv").frames.size(), ReadClip(dir / "damaged.avi", std::nullopt, 30).frames.size());
}

TEST(IsVideoPath, ClipsAndPatternsButNotStills) {
  // The cases fix three rules. A clip's extension counts in upper or lower case, but only at the
  // end of the path and after a dot, so "mp4" alone fails. A frame pattern counts in the file name
  // but not in a folder, so "%04d/x.png" fails. The marks must form a number field: "in.####.exr"
  // passes, while "a#1#2.png" and "100%.png" do not.
  const std::pair<const char*, bool> cases[] = {
      {"in.mp4", true},       {"IN.MOV", true},         {"a/b.mkv", true},     {"x.avi", true},
      {"in.%04d.png", true},  {"in.%d.tif", true},      {"in.png", false},     {"in.exr", false},
      {"100%.png", false},    {"mp4", false},           {"a.mp4/b.png", false}, {"%04d/x.png", false},
      {"in.####.exr", true},  {"in.@@@.tif", true},     {"a#1#2.png", false},  {"##/x.png", false},
  };
  for (const auto& [path, isVideo] : cases) EXPECT_EQ(IsVideoPath(path), isVideo) << path;
}

}  // namespace
}  // namespace huevane::cli

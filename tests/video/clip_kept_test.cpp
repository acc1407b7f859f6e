// What a clip keeps through the huevane program: colour description, the
// source's codec, profile, depth and alpha, its other streams and display
// metadata; every container of the table; quality options checked for the
// encoder; image sequences. Small clips made by ffmpeg here, the outputs
// checked with ffprobe.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "cli/exit_codes.h"
#include "media/video.h"
#include "tests/video/render_video_code.h"
#include "media/video_io.h"
#include "tests/support/run_program.h"
#include "tests/video/clip_folder.h"

namespace huevane::cli {

using namespace huevane::media;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ProgramRun;

// Runs the huevane program on small clips that ffmpeg makes in the test's folder, then checks the
// exit code, standard error and the output's description or decoded frames. A test usually makes
// its input with Ffmpeg, renders it with Huevane, and passes the output to Probe, whose JSON is
// read through Codecs, VideoStream and Field. The folder is the state the helpers share: names are
// resolved in it, and later steps see the files of earlier ones, so some tests remove files before
// they count or list names. The interruption test calls the renderer in this process instead,
// because its frame callback has to raise a signal.
class ClipKeptTest : public test_support::ClipFolderTest {
 protected:
  // ffprobe's description of a file: its streams and format.
  json Probe(const std::string& path) const {
    // Messages are held to errors, and the JSON is read from standard output alone, so nothing
    // ffprobe says can end up inside the text to be parsed.
    const ProgramRun run = test_support::RunProgram(
        HUEVANE_FFPROBE, {"-v", "error", "-show_streams", "-show_format", "-of", "json", path}, folder_);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // method that returns one. After a failure the parse below still runs.
    EXPECT_TRUE(run.exited && run.code == 0) << "ffprobe failed on " << path << ": " << run.err;
    // The last argument turns exceptions off: text that is not JSON gives a discarded value
    // instead of a throw that would cut the test short.
    return json::parse(run.out, nullptr, false);
  }

  // The average PSNR of `distorted` against `reference`, as ffmpeg measures it.
  double Psnr(const std::string& reference, const std::string& distorted) const {
    // There is no "-v error" here, unlike in the other ffmpeg runs: the psnr filter reports its
    // result as an ordinary log message on standard error, and a quieter level would hide it. The
    // null output throws the compared frames away.
    const ProgramRun run = test_support::RunProgram(
        HUEVANE_FFMPEG, {"-nostdin", "-i", reference, "-i", distorted, "-lavfi", "psnr", "-f", "null", "-"}, folder_);
    // The last match is the one wanted, as the summary comes at the end of the run. The 8 added
    // below is the length of "average:", and stod stops at the first character that is no number:
    // "average:41.27 min:40.1" gives 41.27.
    const std::size_t at = run.err.rfind("average:");
    EXPECT_NE(at, std::string::npos) << run.err;
    // Without this case, npos + 8 would wrap round to 7 and stod would read from the start of the
    // log. The 0 returned is a poor score, so a comparison that expects a good render does not
    // pass by accident.
    return at == std::string::npos ? 0 : std::stod(run.err.substr(at + 8));
  }

};

// The codec names of a probed file's streams, in order.
std::vector<std::string> Codecs(const json& probe) {
  // Data streams, such as the timecode track of a QuickTime file, are skipped, so the lists
  // expected by the tests name just picture, sound and subtitles. A stream without a codec name is
  // kept as "?", which makes a comparison fail visibly instead of shortening the list.
  std::vector<std::string> codecs;
  for (const json& stream : probe["streams"])
    if (stream.value("codec_type", "") != "data") codecs.push_back(stream.value("codec_name", "?"));
  return codecs;
}

// The reference points into `probe`, so the caller has to keep that object alive while using it; a
// temporary lasts only to the end of the full expression. The first video stream wins if there are
// several.
const json& VideoStream(const json& probe) {
  // Static, so that the reference returned for a file without video stays valid. It is an empty
  // object, for which Field gives "" whatever the key.
  static const json none = json::object();
  for (const json& stream : probe["streams"])
    if (stream.value("codec_type", "") == "video") return stream;
  return none;
}

// A field of a probed stream as text, whatever its JSON type.
std::string Field(const json& stream, const std::string& key) {
  // A missing key and an empty string look the same to the caller. Numbers come back as their JSON
  // text, width 14 as "14", which lets the tables below hold every expected value as a string.
  if (!stream.contains(key)) return "";
  const json& value = stream[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Rotates the first track of a QuickTime/MP4 file by 90 degrees: its
// display matrix (in the track header) set to a quarter turn.
void RotateFirstTrack(const std::string& path) {
  // The matrix is overwritten in place with the same number of bytes, so box sizes and sample
  // offsets elsewhere in the file stay right. The ASSERTs return from this function only, not from
  // the test that calls it, which therefore checks the rotation itself.
  std::string bytes = test_support::ReadWholeFile(path);
  const std::size_t header = bytes.find("tkhd");
  ASSERT_NE(header, std::string::npos);
  // `header` is where the box's type begins, so its version byte is 4 further on. Version 1 has
  // 64-bit times and duration, which would put the matrix 12 bytes later than the offset used
  // below.
  ASSERT_EQ(bytes[header + 4], 0) << "a version 0 track header";
  // Row by row, the first two columns in 16.16 fixed point and the last in 2.30: 0x00010000 is 1,
  // 0xFFFF0000 is -1 and 0x40000000 is 1.
  const uint32_t matrix[9] = {0, 0x00010000, 0, 0xFFFF0000, 0, 0, 0, 0, 0x40000000};
  // Big-endian, as the format stores its numbers: 0x00010000 is written as the bytes 0, 1, 0, 0.
  // The 40 skips what stands before the matrix in a version 0 header, counted from the version
  // byte: 24 bytes of version, flags, times, track number and duration, then 16 of reserved
  // fields, layer, group and volume.
  for (int i = 0; i < 9; ++i)
    for (int b = 0; b < 4; ++b)
      bytes[header + 4 + 40 + 4 * i + b] = static_cast<char>((matrix[i] >> (24 - 8 * b)) & 0xFF);
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // another process opens the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each row makes its own input, renders it with the row's options and compares the probed output.
// Rows may use the same input name, because Ffmpeg overwrites what is there.
TEST_F(ClipKeptTest, SourcePropertiesAndStreamsKept) {
  // `decoded` has a default and stands last, so a row that does not need it can leave it out. The
  // other fields are filled by position, which makes their order matter to every row.
  struct Case {
    const char* name;
    std::vector<std::string> make;  // ffmpeg arguments making IN
    std::string in, out;
    std::vector<std::string> options;
    std::map<std::string, std::string> video;  // ffprobe fields of the output's video stream
    std::vector<std::string> codecs;           // of every stream
    std::string warning;                       // a part of standard error; empty: none at all
    std::string decoded = "";                  // the pixel format its frames decode to; empty: not checked
  };
  const std::vector<std::string> testsrc = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24"};
  // Puts a row's arguments after the shared input. The output name has to come last, since Ffmpeg
  // resolves the last argument in the test's folder.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = testsrc;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // `video` names only the fields a row is about; others are not compared. In the odd-size row
  // 15x11 becomes 14x10, as one 4:2:0 chroma sample covers two pixels each way. The ProRes 4444
  // row is made from 10-bit frames but expects a 12-bit format, the one the probe reports for that
  // profile.
  const std::vector<Case> cases = {
      {"BT.709-tagged H.264: matrix, range, primaries and transfer kept",
       with({"-t", "0.5", "-vf", "scale=out_color_matrix=bt709,format=yuv420p", "-c:v", "libx264", "-colorspace",
             "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "h709.mp4"}),
       "h709.mp4", "out.mp4", {},
       {{"codec_name", "h264"}, {"pix_fmt", "yuv420p"}, {"color_space", "bt709"}, {"color_range", "tv"},
        {"color_primaries", "bt709"}, {"color_transfer", "bt709"}},
       {"h264"}, ""},
      {"untagged HD: BT.709 from its size, and tagged so",
       {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24", "-frames:v", "2", "-c:v", "libx264", "-pix_fmt",
        "yuv420p", "hd.mp4"},
       "hd.mp4", "out.mp4", {},
       {{"color_space", "bt709"}, {"color_primaries", "bt709"}, {"color_transfer", "bt709"}}, {"h264"},
       "hd.mp4: no matrix tagged; read as BT.709, the usual one for its size (--input-matrix says which)"},
      {"BT.2020 10-bit PQ HEVC: stays 10-bit HEVC with all four tags",
       with({"-t", "0.5", "-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le",
             "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "hdr.mp4"}),
       "hdr.mp4", "out.mp4", {},
       {{"codec_name", "hevc"}, {"pix_fmt", "yuv420p10le"}, {"color_space", "bt2020nc"},
        {"color_primaries", "bt2020"}, {"color_transfer", "smpte2084"}},
       {"hevc"}, ""},
      {"10-bit into YUV4MPEG: raw 10-bit samples",
       with({"-t", "0.5", "-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le",
             "hdr.mp4"}),
       "hdr.mp4", "out.y4m", {}, {{"pix_fmt", "yuv420p10le"}}, {"rawvideo"}, ""},
      {"ProRes 4444 with alpha: ProRes 4444, alpha kept",
       with({"-t", "0.5", "-vf", "format=yuva444p10le", "-c:v", "prores_ks", "-profile:v", "4444", "p.mov"}),
       "p.mov", "out.mov", {}, {{"codec_name", "prores"}, {"profile", "4444"}, {"pix_fmt", "yuva444p12le"}},
       {"prores"}, ""},
      {"ProRes 422 HQ: the same profile and depth",
       with({"-t", "0.5", "-c:v", "prores_ks", "-profile:v", "3", "hq.mov"}), "hq.mov", "out.mov", {},
       {{"codec_name", "prores"}, {"profile", "HQ"}, {"pix_fmt", "yuv422p10le"}}, {"prores"}, ""},
      {"FFV1 and FLAC into MP4: H.264, the audio re-encoded, with one warning",
       {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24", "-f", "lavfi", "-i", "sine=d=0.5", "-t", "0.5",
        "-pix_fmt", "yuv420p", "-c:v", "ffv1", "-c:a", "flac", "f.mkv"},
       "f.mkv", "out.mp4", {}, {{"codec_name", "h264"}, {"pix_fmt", "yuv420p"}}, {"h264", "aac"},
       "audio stream 1 (flac) re-encoded as aac"},
      {"FFV1 stays FFV1 in Matroska, its RGB kept",
       with({"-t", "0.5", "-pix_fmt", "bgr0", "-c:v", "ffv1", "rgb.mkv"}), "rgb.mkv",
       "out.mkv", {}, {{"codec_name", "ffv1"}, {"pix_fmt", "bgr0"}}, {"ffv1"}, ""},
      {"VP9 and Opus into QuickTime, which refuses VP9: H.264 and AAC",
       {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24", "-f", "lavfi", "-i", "sine=d=0.5", "-t", "0.5",
        "-c:v", "libvpx-vp9", "-c:a", "libopus", "v.webm"},
       "v.webm", "out.mov", {}, {{"codec_name", "h264"}}, {"h264", "aac"}, "refuses this libvpx-vp9 stream"},
      {"VP9 with alpha stays VP9 with alpha in WebM",
       with({"-t", "0.5", "-vf", "format=yuva420p", "-c:v", "libvpx-vp9", "a.webm"}), "a.webm", "out.webm", {},
       {{"codec_name", "vp9"}}, {"vp9"}, "", "yuva420p"},
      {"odd size: cropped by one pixel to even 4:2:0, with a warning",
       {"-f", "lavfi", "-i", "testsrc=size=15x11:rate=24", "-t", "0.5", "-pix_fmt", "yuv444p", "-c:v", "ffv1",
        "odd.mkv"},
       "odd.mkv",
       "out.mp4", {}, {{"width", "14"}, {"height", "10"}, {"pix_fmt", "yuv420p"}}, {"h264"},
       "frames cropped from 15x11 to 14x10"},
      {"--codec libx265 from RGB writes YUV", with({"-t", "0.5", "-pix_fmt", "bgr0", "-c:v", "ffv1", "rgb.mkv"}),
       "rgb.mkv", "out.mkv",
       {"--codec", "libx265"}, {{"codec_name", "hevc"}, {"pix_fmt", "yuv420p"}}, {"hevc"}, "chroma lowered"},
      {"--codec libaom-av1 writes YUV", with({"-frames:v", "2", "-pix_fmt", "bgr0", "-c:v", "ffv1", "rgb.mkv"}),
       "rgb.mkv", "out.mkv",
       {"--codec", "libaom-av1"}, {{"codec_name", "av1"}, {"pix_fmt", "yuv420p"}}, {"av1"}, "chroma lowered"},
      {"--audio drop: no audio, no warning",
       {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24", "-f", "lavfi", "-i", "sine=d=0.5", "-t", "0.5",
        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "s.mp4"},
       "s.mp4", "out.mkv", {"--audio", "drop"}, {{"codec_name", "h264"}}, {"h264"}, ""},
      {"--audio transcode: re-encoded as the container's usual codec",
       {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24", "-f", "lavfi", "-i", "sine=d=0.5", "-t", "0.5",
        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "s.mp4"},
       "s.mp4", "out.mkv", {"--audio", "transcode"}, {{"codec_name", "h264"}}, {"h264", "opus"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ffmpeg(c.make);
    // Many rows write the same output name. A file left by the row before could otherwise be
    // probed as if this render had made it.
    fs::remove(Path(c.out));
    std::vector<std::string> args = {Path(c.in), Path(c.out)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramRun run = Huevane(args);
    ASSERT_TRUE(run.exited && run.code == kExitOk) << run.code << ": " << run.err;
    if (c.warning.empty()) {
      // An untagged source's guessed matrix is said in a line of its own,
      // checked in the untagged case; nothing else is said.
      std::string err = run.err;
      // Cuts out the whole line holding the message: from just after the newline before it, or
      // from 0 if there is none, through its own newline. With "A\nB: no matrix tagged; read as
      // X\n" the cut starts at 2 and leaves "A\n", which still fails the check below.
      if (const std::size_t at = err.find("no matrix tagged; read as"); at != std::string::npos)
        err.erase(err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1,
                  err.find('\n', at) - (err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1) + 1);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
    }
    const json probe = Probe(Path(c.out));
    const json& video = VideoStream(probe);
    for (const auto& [key, value] : c.video) {
      std::string got = Field(video, key);
      if (key.starts_with("tag:")) got = video.contains("tags") ? Field(video["tags"], key.substr(4)) : "";
      EXPECT_EQ(got, value) << key;
    }
    // Compared as a whole, so an extra stream, a lost one or a changed order fails as well as a
    // wrong codec.
    EXPECT_EQ(Codecs(probe), c.codecs);
    // For the VP9 row with alpha, the probed fields compared are the codec name alone; whether
    // alpha survived is seen from the format a frame decodes to. A frame is read first, and then
    // the source is asked for its format.
    if (!c.decoded.empty()) {
      video::FrameSource source(Path(c.out));
      video::HostFrame frame;
      ASSERT_TRUE(source.Next(&frame));
      EXPECT_STREQ(av_get_pix_fmt_name(source.frameFormat()), c.decoded.c_str());
    }
  }
}

TEST_F(ClipKeptTest, RotationTimecodeAndTagsKept) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x16:rate=24", "-f", "lavfi", "-i", "sine", "-t", "3", "-c:v",
          "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-timecode", "01:00:00:00", "-metadata",
          "creation_time=2024-05-06T07:08:09Z", "-metadata:s:a", "language=fra", "phone.mov"});
  RotateFirstTrack(Path("phone.mov"));
  // Confirms with ffprobe that the patched header reads as a rotation, so that a failure further
  // down is about the render and not about the input.
  ASSERT_EQ(Field(VideoStream(Probe(Path("phone.mov")))["side_data_list"][0], "rotation"), "-90");

  // At 24 frames a second, frames 24 to 47 are the second of the clip's three seconds. The first
  // frame kept was at 24 / 24 = 1 s, so a start timecode of 01:00:00:00 has to become 01:00:01:00.
  const ProgramRun run = Huevane({Path("phone.mov"), Path("out.mov"), "--frames", "24-47"});
  ASSERT_TRUE(run.exited && run.code == kExitOk) << run.err;
  const json probe = Probe(Path("out.mov"));
  const json& video = VideoStream(probe);
  ASSERT_TRUE(video.contains("side_data_list")) << video.dump();
  EXPECT_EQ(Field(video["side_data_list"][0], "rotation"), "-90");
  EXPECT_EQ(Field(video["tags"], "timecode"), "01:00:01:00") << "moved by the 24 frames left out";
  // The same moment as was given to ffmpeg above; the probe prints it with microseconds.
  EXPECT_EQ(Field(probe["format"]["tags"], "creation_time"), "2024-05-06T07:08:09.000000Z");
  bool french = false;
  // Looks at all streams instead of a fixed index, because the order of the output's streams is
  // not what is tested here.
  for (const json& stream : probe["streams"])
    french = french || (stream.value("codec_type", "") == "audio" && Field(stream["tags"], "language") == "fra");
  EXPECT_TRUE(french) << probe.dump();
}

TEST_F(ClipKeptTest, UnchangedRenderLosesAboutWhatTheCodecAlone) {
  // A render that changes nothing, against the same encode by ffmpeg, on a
  // photograph: the conversion to RGB and back may cost a little, the wrong
  // matrix costs about 10 dB.
  const std::string photo = std::string(HUEVANE_SAMPLE_DATA) + "/fruits.jpg";
  struct Case {
    const char* name;
    std::vector<std::string> make;
    std::string in, out;
    std::vector<std::string> encode;  // ffmpeg's settings for the same output
  };
  // One still picture looped into three equal frames. `encode` uses libx264 or libx265 at quality
  // 18, the codec the source already has, so that the two outputs compared differ in the path
  // through huevane and not in the kind of compression.
  const Case cases[] = {
      {"BT.709 HD H.264",
       {"-loop", "1", "-i", photo, "-r", "24", "-frames:v", "3", "-vf",
        "scale=1280:720,scale=out_color_matrix=bt709,format=yuv420p", "-c:v", "libx264", "-crf", "12", "-colorspace", "bt709",
        "-color_primaries", "bt709", "-color_trc", "bt709", "hd.mp4"},
       "hd.mp4", "out.mp4", {"-c:v", "libx264", "-crf", "18"}},
      {"BT.2020 10-bit HEVC",
       {"-loop", "1", "-i", photo, "-r", "24", "-frames:v", "3", "-vf",
        "scale=320:240,scale=out_color_matrix=bt2020,format=yuv420p10le", "-c:v", "libx265", "-x265-params", "log-level=error",
        "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "hdr.mp4"},
       "hdr.mp4", "out.mp4", {"-c:v", "libx265", "-crf", "18", "-x265-params", "log-level=error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ffmpeg(c.make);
    const ProgramRun run = Huevane({Path(c.in), Path(c.out), "--hue-tolerance", "0"});
    ASSERT_TRUE(run.exited && run.code == kExitOk) << run.err;
    // ffmpeg encodes the very input that huevane was given, and both results are measured against
    // that input. What the first encode lost is thus no part of either figure.
    std::vector<std::string> reference = {"-i", Path(c.in)};
    reference.insert(reference.end(), c.encode.begin(), c.encode.end());
    reference.push_back(Path("ffmpeg.mp4"));
    Ffmpeg(reference);
    const double ours = Psnr(Path(c.in), Path(c.out)), theirs = Psnr(Path(c.in), Path("ffmpeg.mp4"));
    // The 3 dB leaves room for the conversion and for differing encoder settings, yet lies well
    // under the loss from a wrong matrix. If ffmpeg reaches 45 dB, 43 passes and 35 fails.
    EXPECT_GT(ours, theirs - 3) << "ours " << ours << " dB, ffmpeg's " << theirs << " dB";
  }
}

TEST_F(ClipKeptTest, EveryContainerRendersOrSaysWhy) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-f", "lavfi", "-i", "sine=r=44100", "-t", "1",
          "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "in.mp4"});
  // For the refused row: MXF takes a fixed set of frame rates, and 15 is not among them, while the
  // 25 of the clip above is.
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=15", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
          "in15.mp4"});
  // An empty `codecs` marks a row that has to be refused. In that row `out` is only a label for
  // the trace, and the loop picks the file name itself.
  struct Case {
    const char* out;
    std::string in;
    std::vector<std::string> codecs;  // of the output's streams; empty: refused
    std::string message;              // in the first line of standard error
  };
  const std::string in = Path("in.mp4");
  const Case cases[] = {
      {"out.mp4", in, {"h264", "aac"}, ""},
      {"out.mov", in, {"h264", "aac"}, ""},
      {"out.mkv", in, {"h264", "aac"}, ""},
      {"out.webm", in, {"vp9", "opus"}, "re-encoded as libopus"},
      {"out.avi", in, {"h264", "aac"}, ""},
      {"out.ts", in, {"h264", "aac"}, ""},
      {"out.m2ts", in, {"h264", "aac"}, ""},
      {"out.mxf", in, {"mpeg2video", "pcm_s16le"}, "re-encoded as pcm_s16le"},
      {"out.mpg", in, {"mpeg2video", "mp2"}, "re-encoded as mp2"},
      {"out.vob", in, {"mpeg2video", "ac3"}, "re-encoded as ac3"},
      {"out.m2v", in, {"mpeg2video"}, "left out"},
      {"out.3gp", in, {"h264", "aac"}, ""},
      {"out.ogv", in, {"theora", "vorbis"}, "re-encoded as libvorbis"},
      {"out.y4m", in, {"rawvideo"}, "left out"},
      {"out.gif", in, {"gif"}, "256"},
      {"15 fps into MXF", Path("in15.mp4"), {}, "MXF files take only the frame rates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string out = Path(c.codecs.empty() ? "refused.mxf" : c.out);
    // The matrix stated as its size would have it guessed: the warnings
    // checked here are the containers'.
    const ProgramRun run = Huevane({c.in, out, "--input-matrix", "bt601"});
    ASSERT_TRUE(run.exited);
    // Without a newline, find gives npos and substr takes the whole text, so a one-line message is
    // handled either way.
    const std::string first = run.err.substr(0, run.err.find('\n'));
    // A refusal has its own exit code and may not leave a file behind, not even an empty one.
    if (c.codecs.empty()) {
      EXPECT_EQ(run.code, kExitOutput) << run.err;
      EXPECT_FALSE(fs::exists(out));
    } else {
      ASSERT_EQ(run.code, kExitOk) << run.err;
      EXPECT_EQ(Codecs(Probe(out)), c.codecs);
    }
    // Containers that can hold the H.264 and AAC of the input have to render in silence. Any line
    // at all fails these rows, not just a warning about streams.
    if (c.message.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // A refusal has to give its reason at once: the message must be in the first line, whereas a
    // warning may come anywhere.
    if (c.codecs.empty()) {
      EXPECT_NE(first.find(c.message), std::string::npos) << run.err;
    }
  }
}

// Text subtitles go into containers of another text format converted, and
// a cue shown at the first frame of a range is kept, trimmed to start there.
TEST_F(ClipKeptTest, SubtitlesConvertedAndTrimmedToTheRange) {
  // Two cues with a gap between them, in a clip of 30 frames at 10 a second. The blank line after
  // each text is what ends a cue in this format.
  std::ofstream(Path("cues.srt")) << "1\n00:00:00,000 --> 00:00:02,000\nfirst\n\n"
                                     "2\n00:00:02,500 --> 00:00:03,000\nsecond\n\n";
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x16:rate=10", "-i", Path("cues.srt"), "-t", "3", "-c:v", "ffv1",
          "-c:s", "srt", Path("in.mkv")});
  struct Case {
    const char* out;
    const char* subtitles;  // the output's subtitle codec
  };
  for (const Case& c : {Case{"out.mp4", "mov_text"}, Case{"out.webm", "webvtt"}}) {
    SCOPED_TRACE(c.out);
    const ProgramRun run = Huevane({Path("in.mkv"), Path(c.out)});
    ASSERT_TRUE(run.exited && run.code == kExitOk) << run.err;
    // The subtitle is stream 1 because the video is stream 0 in the input.
    EXPECT_NE(run.err.find(std::string("subtitle stream 1 (subrip) converted to ") + c.subtitles), std::string::npos)
        << run.err;
    const std::vector<std::string> codecs = Codecs(Probe(Path(c.out)));
    EXPECT_NE(std::find(codecs.begin(), codecs.end(), c.subtitles), codecs.end()) << c.out;
    // Reads the subtitles back as SubRip whatever the container stores, so the same two strings
    // can check both formats for text and times.
    const ProgramRun text = test_support::RunProgram(HUEVANE_FFMPEG,
        {"-nostdin", "-v", "error", "-i", Path(c.out), "-map", "0:s", "-f", "srt", "-"}, folder_);
    EXPECT_NE(text.out.find("00:00:00,000 --> 00:00:02,000\nfirst"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("00:00:02,500 --> 00:00:03,000\nsecond"), std::string::npos) << text.out;
  }

  // From frame 10 (1 s): the first cue, shown from 0 to 2 s, is kept for its
  // last second, from the range's start.
  const ProgramRun range = Huevane({Path("in.mkv"), Path("range.mkv"), "--frames", "10-"});
  ASSERT_TRUE(range.exited && range.code == kExitOk) << range.err;
  const ProgramRun text = test_support::RunProgram(HUEVANE_FFMPEG,
      {"-nostdin", "-v", "error", "-i", Path("range.mkv"), "-map", "0:s", "-f", "srt", "-"}, folder_);
  EXPECT_NE(text.out.find("00:00:00,000 --> 00:00:01,000\nfirst"), std::string::npos) << text.out;
  // The second cue lies wholly inside the range and only moves: 2.5 to 3 s, less the 1 s left out,
  // is 1.5 to 2 s.
  EXPECT_NE(text.out.find("00:00:01,500 --> 00:00:02,000\nsecond"), std::string::npos) << text.out;
}

TEST_F(ClipKeptTest, QualityOptionsAreCheckedForTheEncoder) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-t", "0.4", "-c:v", "libx264", "-pix_fmt",
          "yuv420p", "in.mp4"});
  // `args` starts with the output name, followed by the options. The name cannot be left out: the
  // loop reads element 0 and inserts from the one after it.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Without --codec the encoder follows from the output's container, so the same option has other
  // limits from row to row. 51 is the last value libx264 takes and 52 is refused; for mpeg2video
  // 31 passes and 40 does not.
  const Case cases[] = {
      {{"out.mp4", "--crf", "51"}, kExitOk, ""},
      {{"out.mp4", "--crf", "52"}, kExitUsage, "--crf 52: out of range for libx264 (0 to 51)"},
      {{"out.webm", "--crf", "63"}, kExitOk, ""},
      {{"out.mpg", "--crf", "31"}, kExitOk, ""},
      {{"out.mpg", "--crf", "40"}, kExitUsage, "out of range for mpeg2video (1 to 31)"},
      {{"out.avi", "--crf", "20"}, kExitOk, ""},
      {{"out.mpg", "--bitrate", "2M"}, kExitOk, ""},
      {{"out.mp4", "--crf", "20", "--bitrate", "2M"}, kExitUsage, "--bitrate"},
      {{"out.mov", "--codec", "prores_ks", "--bitrate", "2M"}, kExitUsage, "--bitrate: the prores_ks encoder"},
      {{"out.mkv", "--codec", "ffv1", "--crf", "3"}, kExitUsage, "lossless"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {Path("in.mp4"), Path(c.args[0])};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const ProgramRun run = Huevane(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.code, c.code) << run.err;
    if (!c.message.empty()) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
  }
}

TEST_F(ClipKeptTest, ImageSequences) {
  // A 16-bit PNG sequence numbered from 1001.
  fs::create_directory(Path("seq"));
  // Eight frames numbered 1001 to 1008. Frame 0 of a range is therefore the file 1001, and the
  // names checked below follow from that offset.
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x16:rate=24", "-frames:v", "8", "-pix_fmt", "rgb48be",
          "-start_number", "1001", Path("seq/in.%04d.png")});

  // Frames counted from 0, written with the source's numbers, 16 bits kept;
  // "####" names the same files as "%04d". Each frame is the file a still
  // render of it writes.
  const ProgramRun run = Huevane({Path("seq/in.####.png"), Path("out.%04d.png"), "--frames", "0-4"});
  ASSERT_TRUE(run.exited && run.code == kExitOk) << run.err;
  // Frames 0 to 4 are the files 1001 to 1005. The full listing of the folder also shows that no
  // temporary file was left beside them.
  EXPECT_EQ(test_support::FileNames(folder_), (std::vector<std::string>{"out.1001.png", "out.1002.png", "out.1003.png",
                                                                        "out.1004.png", "out.1005.png", "seq"}));
  EXPECT_EQ(Field(VideoStream(Probe(Path("out.1001.png"))), "pix_fmt"), "rgb48be");
  const ProgramRun still = Huevane({Path("seq/in.1003.png"), Path("still.png")});
  ASSERT_TRUE(still.exited && still.code == kExitOk) << still.err;
  // The files are compared inside EXPECT_TRUE, so a mismatch does not print two binary files.
  EXPECT_TRUE(test_support::ReadWholeFile(Path("still.png")) == test_support::ReadWholeFile(Path("out.1003.png")));
  // Removed because the checks further down count the names in the folder; the TIFF folder is
  // removed later for the same reason.
  fs::remove(Path("still.png"));

  // TIFF sequences, from the 16-bit sequence and from an 8-bit clip: RGB at
  // the source's depth, as the image writer writes stills.
  fs::create_directory(Path("tif"));
  ASSERT_EQ(Huevane({Path("seq/in.%04d.png"), Path("tif/a.%04d.tif"), "--frames", "0"}).code, kExitOk);
  EXPECT_FALSE(fs::exists(Path("tif/a.1002.tif")));
  const ProgramRun past = Huevane({Path("seq/in.%04d.png"), Path("tif/p.%04d.tif"), "--frames", "6-20"});
  ASSERT_TRUE(past.exited && past.code == kExitOk) << past.err;
  // The eight files are frames 0 to 7, so of 6-20 only 6 and 7 exist.
  EXPECT_NE(past.err.find("the range 6-20 goes past the end of the input: 2 frames written"), std::string::npos)
      << past.err;
  // Still 16 bits a channel, as in the PNG files; only the byte order differs between rgb48be and
  // rgb48le.
  EXPECT_EQ(Field(VideoStream(Probe(Path("tif/a.1001.tif"))), "pix_fmt"), "rgb48le");
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x16:rate=24", "-frames:v", "2", "-pix_fmt", "yuv420p", "-c:v",
          "libx264", "tif/clip.mp4"});
  ASSERT_EQ(Huevane({Path("tif/clip.mp4"), Path("tif/b.%d.tif")}).code, kExitOk);
  EXPECT_EQ(Field(VideoStream(Probe(Path("tif/b.1.tif"))), "pix_fmt"), "rgb24");
  fs::remove_all(Path("tif"));

  // --fps sets the sequence's rate.
  const ProgramRun clip = Huevane({Path("seq/in.%04d.png"), Path("rate.mkv"), "--fps", "30000/1001", "--codec", "ffv1"});
  ASSERT_TRUE(clip.exited && clip.code == kExitOk) << clip.err;
  // The rate has to come through as the exact fraction, not as a rounded 29.97.
  EXPECT_EQ(Field(VideoStream(Probe(Path("rate.mkv"))), "r_frame_rate"), "30000/1001");

  // A damaged frame is named and fails the run, the numbering never shifts;
  // so does a missing one. Neither leaves output. --skip-damaged writes the
  // damaged file unchanged in its place.
  fs::remove_all(Path("seq2"));
  // Damage is done to a copy, and `seq` stays whole. Copying a folder this way takes the files
  // directly in it, which is all there is here.
  fs::copy(Path("seq"), Path("seq2"));
  // The PNG signature and header chunk take 33 bytes, so the picture's size can still be read
  // while its pixel data is cut off. The odd length also serves to recognise the file later.
  fs::resize_file(Path("seq2/in.1004.png"), 60);
  const ProgramRun damaged = Huevane({Path("seq2/in.%04d.png"), Path("d.%04d.png")});
  EXPECT_EQ(damaged.code, kExitInput) << damaged.err;
  EXPECT_NE(damaged.err.find("in.1004.png"), std::string::npos) << damaged.err;
  // The three good frames before the damaged one may not remain either: a d.1001.png would raise
  // the count to 9.
  EXPECT_EQ(test_support::FileNames(folder_).size(), 8u) << "partial output left behind";  // out.*, rate.mkv, seq, seq2
  // Input and output are the same pattern here, so the sequence is rendered onto itself.
  const ProgramRun skip = Huevane({Path("seq2/in.%04d.png"), Path("seq2/in.%04d.png"), "--skip-damaged"});
  EXPECT_EQ(skip.code, kExitOk) << skip.err;
  EXPECT_NE(skip.err.find("in.1004.png: damaged, written unchanged"), std::string::npos) << skip.err;
  // Still the 60 bytes it was cut to, so the damaged file was neither repaired nor replaced by a
  // rendered frame.
  EXPECT_EQ(fs::file_size(Path("seq2/in.1004.png")), 60u);
  EXPECT_EQ(test_support::FileNames(Path("seq2")).size(), 8u);
  // Leaves a hole in the middle: 1005 to 1008 are still there, so the sequence cannot be taken to
  // end at 1003.
  fs::remove(Path("seq2/in.1004.png"));
  const ProgramRun missing = Huevane({Path("seq2/in.%04d.png"), Path("m.%04d.png")});
  EXPECT_EQ(missing.code, kExitInput) << missing.err;
  EXPECT_NE(missing.err.find("in.1004.png: missing"), std::string::npos) << missing.err;
  const ProgramRun missingToClip = Huevane({Path("seq2/in.%04d.png"), Path("m.mkv")});
  EXPECT_EQ(missingToClip.code, kExitInput) << missingToClip.err;
  EXPECT_NE(missingToClip.err.find("in.1004.png: missing"), std::string::npos) << missingToClip.err;
  EXPECT_EQ(test_support::FileNames(folder_).size(), 8u) << "partial output left behind";  // out.*, rate.mkv, seq, seq2
}

TEST_F(ClipKeptTest, AnimatedGifAndPngAreClips) {
  const std::vector<std::string> source = {"-f", "lavfi", "-i", "testsrc2=size=32x24:rate=10"};
  auto make = [&](std::vector<std::string> more) {
    std::vector<std::string> args = source;
    args.insert(args.end(), more.begin(), more.end());
    Ffmpeg(args);
  };
  make({"-frames:v", "5", "anim.gif"});
  // The format is named because ffmpeg would choose its still image writer from the .png suffix.
  make({"-frames:v", "5", "-f", "apng", "anim.png"});  // named as a still
  make({"-frames:v", "1", "still.gif"});
  make({"-frames:v", "1", "still.png"});
  // Each suffix appears once animated and once still, so the answer cannot come from the name; it
  // has to come from what is in the file.
  const std::pair<const char*, bool> kinds[] = {
      {"anim.gif", true}, {"anim.png", true}, {"still.gif", false}, {"still.png", false}};
  for (const auto& [name, clip] : kinds) EXPECT_EQ(IsVideoPath(Path(name)), clip) << name;

  for (const char* name : {"anim.gif", "anim.png"}) {
    const ProgramRun run = Huevane({Path(name), Path("out.mkv"), "--codec", "ffv1"});
    ASSERT_TRUE(run.exited && run.code == kExitOk) << name << ": " << run.err;
    // Counted by decoding to the end rather than from a number in the container, so that each of
    // the five frames is known to be readable.
    int64_t frames = 0;
    video::FrameSource out(Path("out.mkv"));
    for (video::HostFrame frame; out.Next(&frame);) ++frames;
    EXPECT_EQ(frames, 5) << name;
  }
}

TEST_F(ClipKeptTest, InterruptedSequenceLeavesNoFrames) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x16:rate=24", "-frames:v", "12", "-c:v", "ffv1", "in.mkv"});
  // The counter lives in the lambda's own capture, hence `mutable`, and goes on from one frame to
  // the next.
  const FrameRenderer interruptsAtEighth = [calls = 0](const runtime::Image& in, runtime::Image& out) mutable {
    // The signal comes in the eighth of twelve frames, when seven are already rendered and more
    // are to come. It is raised in the test's own process, where its default action would end the
    // whole test program, so the test relies on RenderVideoCode catching it.
    if (++calls == 8) raise(SIGINT);
    // The interrupted frame is still completed and reported as a success, so the exit code checked
    // below can only come from the signal and not from a failed render.
    for (int y = 0; y < in.height(); ++y)
      for (int x = 0; x < in.width(); ++x) out.At8(x, y) = in.At8(x, y);
    return int32_t{0};
  };
  std::string error;
  EXPECT_EQ(RenderVideoCode(Path("in.mkv"), Path("f.%03d.png"), {}, interruptsAtEighth, &error), kExitInterrupted);
  // Only the input may remain: frames finished before the signal are removed too, and no temporary
  // file stays behind.
  EXPECT_EQ(test_support::FileNames(folder_), std::vector<std::string>{"in.mkv"});
}

}  // namespace
}  // namespace huevane::cli

// Real frei0r applications with the built plug-in, run as processes the way
// users run them: FFmpeg's frei0r filter, melt (MLT, under Kdenlive and
// Shotcut) and GStreamer's frei0r elements. Tiny generated fixtures, PNG
// frames out, and every frame compared byte for byte with `huevane render`
// of the same input frame with the same settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using huevane::test_support::ProgramRun;
using huevane::test_support::ReadWholeFile;
using huevane::test_support::RunProgram;

// Settings as `huevane render` takes them.
using Options = std::vector<std::string>;

class Frei0rHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The plug-in is found in its build folder only; GStreamer keeps its
    // registry of elements apart from the user's.
    setenv("FREI0R_PATH", fs::path(HUEVANE_FREI0R_PLUGIN).parent_path().c_str(), 1);
    unsetenv("DISPLAY");
#ifdef HUEVANE_SANITIZER_RUNTIME
    // The AddressSanitizer build's plug-in loads into the hosts with the
    // sanitizer's runtime loaded first; the hosts' own leaks are theirs.
    setenv("LD_PRELOAD", HUEVANE_SANITIZER_RUNTIME, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
#endif
  }

  void SetUp() override {
#ifdef HUEVANE_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer's plug-in loads only into programs built with its runtime; "
                    "the in-process slice tests check it for races";
#endif
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() /
              ("huevane-frei0r-" + std::to_string(getpid()) + "-" + test->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    setenv("GST_REGISTRY", (folder_ / "registry.bin").c_str(), 1);
  }
  void TearDown() override {
    if (!HasFailure() && !folder_.empty()) fs::remove_all(folder_);
  }

  // Runs a program with a time limit; fails the test if it does not exit 0.
  ProgramRun Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"120", program};
    all.insert(all.end(), args.begin(), args.end());
    ProgramRun run = RunProgram("/usr/bin/timeout", all, folder_);
    EXPECT_TRUE(run.exited && run.code == 0)
        << program << " failed (exit " << run.code << ", signal " << run.signal << "): " << run.err;
    return run;
  }

  // Frames 1 to count of FFmpeg's test pattern, as RGBA PNG files
  // in_001.png onward.
  void MakeFrames(const std::string& size, int count) {
    rendered_.clear();
    Run(HUEVANE_FFMPEG, {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=5",
                         "-frames:v", std::to_string(count), "-pix_fmt", "rgba",
                         (folder_ / "in_%03d.png").string()});
  }
  fs::path Frame(const std::string& prefix, int number) const {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%03d.png", prefix.c_str(), number);
    return folder_ / name;
  }

  // An image's pixels as RGBA bytes, however its file stores them.
  std::string Pixels(const fs::path& image) {
    const fs::path raw = folder_ / "pixels.raw";
    Run(HUEVANE_FFMPEG, {"-v", "error", "-y", "-i", image.string(), "-f", "rawvideo", "-pix_fmt",
                         "rgba", raw.string()});
    std::string pixels = ReadWholeFile(raw);
    fs::remove(raw);
    return pixels;
  }

  // `huevane render` of an input frame with these settings; each is made
  // once per test.
  std::string Rendered(const fs::path& input, const Options& options) {
    std::string key = input.string();
    for (const std::string& option : options) key += "\n" + option;
    auto [found, added] = rendered_.try_emplace(key);
    if (added) found->second = Render(input, options);
    return found->second;
  }
  std::string Render(const fs::path& input, const Options& options) {
    const fs::path output = folder_ / "reference.png";
    Options args = {"render", "-q"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {input.string(), output.string()});
    Run(HUEVANE_PROGRAM, args);
    return Pixels(output);
  }

  // Output frames first..first+count-1 of prefix against `huevane render`
  // of input frames 1..count; also that the settings change the frames.
  void ExpectRendered(const std::string& prefix, int first, int count, const Options& options,
                      const std::string& what) {
    for (int i = 0; i < count; ++i) {
      const std::string input = Pixels(Frame("in", i + 1));
      const std::string output = Pixels(Frame(prefix, first + i));
      EXPECT_FALSE(output.empty()) << what << ": frame " << i << " missing";
      EXPECT_TRUE(output == Rendered(Frame("in", i + 1), options)) << what << ": frame " << i;
      EXPECT_TRUE(output != input) << what << ": frame " << i << " unchanged; the case shows nothing";
    }
  }

  fs::path folder_;
  std::map<std::string, std::string> rendered_;
};

// The settings most cases use: a red-orange to blue, every component, wide
// tolerances, so that most of the test pattern changes. The plug-in takes
// every double from 0 to 1: Change 1 is its last choice, and the
// tolerances are twice the value given.
const Options kChangeAll = {"--from", "#ff3010", "--to", "#2040ff", "--change", "all", "--hue-tolerance", "0.5"};
const char* const kChangeAllParams = "#ff3010|#2040ff|1|0|0.25|0.5|0.5|0.5|n";

TEST_F(Frei0rHosts, FFmpegFramesAreHuevaneRender) {
  struct Row {
    const char* what;
    std::string size;
    std::string filter;  // %s is the frei0r filter
    std::string params;
    Options options;
  } const rows[] = {
      {"all controls positionally", "320x241", "%s", kChangeAllParams, kChangeAll},
      {"correction matte", "320x241", "%s", "#ff3010|#2040ff|1|0|0.25|0.5|0.5|0.5|y",
       {"--from", "#ff3010", "--to", "#2040ff", "--change", "all", "--hue-tolerance", "0.5", "--matte"}},
      // FFmpeg hands plug-ins rows padded to 16 pixels, which frei0r cannot
      // express: other widths are padded before the filter and cropped after.
      {"odd size, padded and cropped", "321x241", "pad=ceil(iw/16)*16:ih,%s,crop=321:241:0:0",
       kChangeAllParams, kChangeAll},
      // Values whose mapping is inexact in binary: 0.3 is 0.6 on a
      // tolerance, which the effect gets as the Fixed the command line
      // reads from "0.6"; round(0.7 * 3) is Hue & Saturation.
      {"mapped values, inexact in binary", "320x241", "%s", "#ff3010|#2040ff|0.7|1|0.3|0.35|0.8|0.3|n",
       {"--from", "#ff3010", "--to", "#2040ff", "--change", "hue-saturation", "--by", "transforming",
        "--hue-tolerance", "0.6", "--lightness-tolerance", "0.7", "--saturation-tolerance", "1.6",
        "--softness", "0.3"}},
      {"doubles outside 0 to 1 clamped", "320x241", "%s", "#ff3010|#2040ff|0.4|-4|7|0.5|1|-3|n",
       {"--from", "#ff3010", "--to", "#2040ff", "--change", "hue-lightness", "--by", "setting",
        "--hue-tolerance", "2", "--lightness-tolerance", "1", "--saturation-tolerance", "2",
        "--softness", "0"}},
  };
  int number = 0;
  for (const Row& row : rows) {
    MakeFrames(row.size, 2);
    const std::string prefix = "ffmpeg" + std::to_string(++number);
    std::string filter = row.filter;
    filter.replace(filter.find("%s"), 2, "frei0r=filter_name=huevane:filter_params=" + row.params);
    const ProgramRun run = Run(HUEVANE_FFMPEG, {"-v", "error", "-y", "-i", Frame("in", 0).replace_filename("in_%03d.png").string(),
                                                "-vf", filter, "-pix_fmt", "rgba",
                                                (folder_ / (prefix + "_%03d.png")).string()});
    ExpectRendered(prefix, 1, 2, row.options, row.what);
    // Each clamped value (Change By, Hue, Softness) is said once, not once
    // a frame.
    std::size_t reports = 0;
    for (std::size_t at = 0; (at = run.err.find("outside its range", at)) != std::string::npos; ++at) ++reports;
    EXPECT_EQ(reports, std::string(row.what).find("clamped") != std::string::npos ? 3u : 0u)
        << row.what << ": " << run.err;
  }
}

TEST_F(Frei0rHosts, MeltFramesAreHuevaneRenderOnEveryThreading) {
#ifdef HUEVANE_SANITIZER_RUNTIME
  GTEST_SKIP() << "melt does not finish with AddressSanitizer's runtime preloaded";
#endif
  MakeFrames("64x48", 3);
  const fs::path profile = folder_ / "profile.txt";
  {
    std::FILE* file = std::fopen(profile.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // melt needs the description line: without it, it crashes.
    std::fputs("description=64x48 at 5 frames a second\nwidth=64\nheight=48\nprogressive=1\nframe_rate_num=5\nframe_rate_den=1\n"
               "sample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=4\n"
               "display_aspect_den=3\ncolorspace=709\n", file);
    std::fclose(file);
  }
  auto melt = [&](const std::string& prefix, const std::vector<std::string>& filter,
                  const std::vector<std::string>& consumer) {
    std::vector<std::string> args = {"-silent", "-profile", profile.string(),
                                     (folder_ / "in_%03d.png").string(), "out=2",
                                     "-filter", "frei0r.huevane"};
    args.insert(args.end(), filter.begin(), filter.end());
    args.push_back("-consumer");
    args.push_back("avformat:" + (folder_ / (prefix + "_%03d.png")).string());
    args.push_back("vcodec=png");
    args.insert(args.end(), consumer.begin(), consumer.end());
    Run(HUEVANE_MELT, args);
  };
  // Parameters by name, colours as melt writes them.
  const std::vector<std::string> settings = {"From=#ff3010", "To=#2040ff", "Change=1", "Hue=0.25"};
  struct Row {
    const char* what;
    std::vector<std::string> filter, consumer;
  } const rows[] = {
      {"one thread", {}, {}},
      {"slices of one instance on many threads (threads=0)", {"threads=0"}, {}},
      {"an instance per thread (real_time=-4)", {}, {"real_time=-4"}},
  };
  int number = 0;
  for (const Row& row : rows) {
    const std::string prefix = "melt" + std::to_string(++number);
    std::vector<std::string> filter = settings;
    filter.insert(filter.end(), row.filter.begin(), row.filter.end());
    melt(prefix, filter, row.consumer);
    ExpectRendered(prefix, 1, 3, kChangeAll, row.what);
  }

  // Values whose mapping is inexact in binary, by name and by index
  // (3 is Change By).
  melt("mapped", {"From=#ff3010", "To=#2040ff", "Change=0.7", "3=1", "Hue=0.3", "Lightness=0.35", "Saturation=0.8",
                  "Softness=0.3"},
       {});
  ExpectRendered("mapped", 1, 3,
                 {"--from", "#ff3010", "--to", "#2040ff", "--change", "hue-saturation", "--by", "transforming",
                  "--hue-tolerance", "0.6", "--lightness-tolerance", "0.7", "--saturation-tolerance", "1.6",
                  "--softness", "0.3"},
                 "mapped values");

  // A keyframed slider: Hue 0 at frame 0 to 1 at frame 2, so the
  // tolerance goes from 0 through 1 to 2.
  melt("keyed", {"From=#ff3010", "To=#2040ff", "Change=1", "Hue=0=0;2=1"}, {});
  const char* const hues[] = {"0", "1", "2"};
  for (int i = 0; i < 3; ++i) {
    Options options = {"--from", "#ff3010", "--to", "#2040ff", "--change", "all", "--hue-tolerance", hues[i]};
    EXPECT_TRUE(Pixels(Frame("keyed", i + 1)) == Rendered(Frame("in", i + 1), options)) << "keyframe " << i;
  }
  EXPECT_TRUE(Pixels(Frame("keyed", 2)) != Pixels(Frame("keyed", 3)));
}

// MLT reads the generated metadata from its data folder's frei0r/ (here a
// copy of the system's, with the file added) in place of what it would
// guess from the plug-in.
TEST_F(Frei0rHosts, MeltReadsTheFilterMetadata) {
#ifdef HUEVANE_SANITIZER_RUNTIME
  GTEST_SKIP() << "melt does not finish with AddressSanitizer's runtime preloaded";
#endif
  const fs::path data = folder_ / "mlt";
  fs::copy(HUEVANE_MLT_DATA, data, fs::copy_options::recursive);
  fs::copy_file(fs::path(HUEVANE_FREI0R_PLUGIN).parent_path() / "filter_frei0r.huevane.yml",
                data / "frei0r" / "filter_frei0r.huevane.yml");
  setenv("MLT_DATA", data.c_str(), 1);
  const ProgramRun run = Run(HUEVANE_MELT, {"-query", "filter=frei0r.huevane"});
  unsetenv("MLT_DATA");
  for (const char* line : {"creator: The Huevane developers", "widget: combo", "1 = Hue, Lightness & Saturation",
                           "scale: 4", "identifier: View Correction Matte"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
}

TEST_F(Frei0rHosts, GStreamerFramesAreHuevaneRender) {
  MakeFrames("96x54", 2);
  // Colours as three components in 0..1. GStreamer refuses a double
  // outside 0 to 1 and keeps the default: Change 1 is the last choice and
  // Hue 1 the tolerance of 2, the top of the slider's range.
  auto component = [](int byte) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", byte / 255.0);
    return std::string(text);
  };
  Run(HUEVANE_GST_LAUNCH,
      {"-q", "multifilesrc", "location=" + (folder_ / "in_%03d.png").string(), "index=1", "stop-index=2",
       "caps=image/png,framerate=5/1", "!", "pngdec", "!", "videoconvert", "!", "frei0r-filter-huevane",
       "from-r=" + component(0xff), "from-g=" + component(0x30), "from-b=" + component(0x10),
       "to-r=" + component(0x20), "to-g=" + component(0x40), "to-b=" + component(0xff), "change=1",
       "change-by=1", "hue=1", "lightness=0.3", "softness=0.25", "!", "videoconvert", "!", "pngenc", "!",
       "multifilesink", "location=" + (folder_ / "gst_%03d.png").string()});
  ExpectRendered("gst", 0, 2,
                 {"--from", "#ff3010", "--to", "#2040ff", "--change", "all", "--by", "transforming",
                  "--hue-tolerance", "2", "--lightness-tolerance", "0.6", "--softness", "0.25"},
                 "GStreamer");
}

}  // namespace

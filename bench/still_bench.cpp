// Peak memory of a still render, end to end: the huevane program run as a
// child process on a 20000x12000 8-bit RGB TIFF (made once, uncompressed,
// in a temporary folder), its largest resident set read by wait4. The
// counters give the peak in MB and as a multiple of the decoded input at
// the render's depth (20000 x 12000 x 4 bytes at 8 bits, x 8 at 16); the
// time is the whole run's (reading, rendering, writing, checking).
//
// And a batch: 40 small JPEGs (512x480) rendered by one run with --out-dir
// against 40 runs of one file each, the start-up paid once against forty
// times; the batch's counter gives its time as a share of the separate
// runs' (measured in the same process, one after the other), and its peak.
//
// Speed per format, against OpenImageIO's own copy: a 3840x2160 noisy
// picture in each still format, rendered by huevane (IN OUT --from --to)
// and copied by `oiiotool IN -o OUT`, the two run one after the other in
// each iteration, so that both see the same load on the machine. The
// counters are the medians of both wall times and of their ratio
// (huevane's over oiiotool's; at or below 1 is at least as fast).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 20000, kHeight = 12000;

const fs::path& Folder() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("huevane-still-bench-" + std::to_string(getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

// A smooth picture with a band of reds (what the render changes).
const fs::path& Input() {
  static const fs::path path = [] {
    const fs::path in = Folder() / "large.tif";
    OIIO::ImageSpec spec(kWidth, kHeight, 3, OIIO::TypeUInt8);
    spec.attribute("compression", "none");
    auto out = OIIO::ImageOutput::create(in.string());
    if (!out || !out->open(in.string(), spec)) {
      std::fprintf(stderr, "cannot write %s\n", in.c_str());
      std::exit(1);
    }
    std::vector<unsigned char> row(static_cast<std::size_t>(kWidth) * 3);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool red = y % 1000 < 100;
        row[3 * static_cast<std::size_t>(x)] = red ? 220 : static_cast<unsigned char>(x * 255 / kWidth);
        row[3 * static_cast<std::size_t>(x) + 1] = red ? 30 : static_cast<unsigned char>(y * 255 / kHeight);
        row[3 * static_cast<std::size_t>(x) + 2] = red ? 20 : 128;
      }
      if (!out->write_scanline(y, 0, OIIO::TypeUInt8, row.data())) std::exit(1);
    }
    out->close();
    return in;
  }();
  return path;
}

void PeakMemory(benchmark::State& state, std::vector<std::string> extra, int hostBytes, bool sheet) {
  const fs::path in = Input();
  std::vector<std::string> args = {"render", "-q", in.string(), (Folder() / "out.tif").string(),
                                   "--from", "red", "--to", "blue"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (sheet) args.insert(args.end(), {"--sheet", (Folder() / "sheet.tif").string()});
  int64_t peak = 0;
  for (auto _ : state) {
    const huevane::test_support::ProgramRun run =
        huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, Folder());
    if (!run.exited || run.code != 0) {
      state.SkipWithError(("huevane failed: " + run.err).c_str());
      return;
    }
    peak = std::max(peak, run.peakKilobytes);
  }
  const double decoded = static_cast<double>(kWidth) * kHeight * hostBytes;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_per_decoded"] = static_cast<double>(peak) * 1024.0 / decoded;
}

constexpr int kFormatWidth = 3840, kFormatHeight = 2160;

// The picture of the format comparison, as `name` (its extension picks the
// format) with `type` samples and `tiles` (0: scanlines), made once: a
// gradient with noise, so that the codecs work as on a photograph.
fs::path FormatInput(const std::string& name, OIIO::TypeDesc type, int tiles) {
  const fs::path path = Folder() / name;
  if (fs::exists(path)) return path;
  OIIO::ImageSpec spec(kFormatWidth, kFormatHeight, 3, type);
  if (tiles > 0) {
    spec.tile_width = spec.tile_height = tiles;
  }
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out || !out->open(path.string(), spec)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  std::vector<float> pixels(static_cast<std::size_t>(kFormatWidth) * kFormatHeight * 3);
  for (int y = 0; y < kFormatHeight; ++y) {
    for (int x = 0; x < kFormatWidth; ++x) {
      float* p = &pixels[(static_cast<std::size_t>(y) * kFormatWidth + x) * 3];
      const float u = static_cast<float>(x) / kFormatWidth, v = static_cast<float>(y) / kFormatHeight;
      p[0] = std::clamp(0.8f * (1 - u) + 0.2f * v + noise(random), 0.0f, 1.0f);
      p[1] = std::clamp(0.4f + 0.4f * v + noise(random), 0.0f, 1.0f);
      p[2] = std::clamp(0.1f + 0.8f * u + noise(random), 0.0f, 1.0f);
    }
  }
  if (!out->write_image(OIIO::TypeFloat, pixels.data()) || !out->close()) std::exit(1);
  return path;
}

double Seconds(const std::string& program, const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const huevane::test_support::ProgramRun run = huevane::test_support::RunProgram(program, args, Folder());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run.exited && run.code == 0 ? seconds : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void AgainstOiiotool(benchmark::State& state, std::string name, OIIO::TypeDesc type, int tiles) {
  if (!fs::exists(OIIOTOOL_PROGRAM)) {
    state.SkipWithError("oiiotool is not installed");
    return;
  }
  const fs::path in = FormatInput(name, type, tiles);
  const std::string ours = (Folder() / ("huevane-" + name)).string(), theirs = (Folder() / ("oiiotool-" + name)).string();
  std::vector<double> huevane, oiiotool, ratio;
  for (auto _ : state) {
    const double a = Seconds(HUEVANE_PROGRAM, {"render", in.string(), ours, "--from", "#d06020", "--to", "#2060e0", "-q"});
    const double b = Seconds(OIIOTOOL_PROGRAM, {in.string(), "-o", theirs});
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "huevane failed" : "oiiotool failed");
      return;
    }
    huevane.push_back(a);
    oiiotool.push_back(b);
    ratio.push_back(a / b);
  }
  state.counters["huevane_s"] = Median(huevane);
  state.counters["oiiotool_s"] = Median(oiiotool);
  state.counters["ratio"] = Median(ratio);
}

BENCHMARK_CAPTURE(AgainstOiiotool, tiff_16bit, std::string("in16.tif"), OIIO::TypeUInt16, 0)
    ->Unit(benchmark::kSecond)->Iterations(7)->UseRealTime();
BENCHMARK_CAPTURE(AgainstOiiotool, exr_half, std::string("half.exr"), OIIO::TypeHalf, 0)
    ->Unit(benchmark::kSecond)->Iterations(7)->UseRealTime();
BENCHMARK_CAPTURE(AgainstOiiotool, exr_half_tiled, std::string("half-tiled.exr"), OIIO::TypeHalf, 64)
    ->Unit(benchmark::kSecond)->Iterations(7)->UseRealTime();
BENCHMARK_CAPTURE(AgainstOiiotool, exr_float, std::string("float.exr"), OIIO::TypeFloat, 0)
    ->Unit(benchmark::kSecond)->Iterations(7)->UseRealTime();
BENCHMARK_CAPTURE(AgainstOiiotool, exr_float_tiled, std::string("float-tiled.exr"), OIIO::TypeFloat, 64)
    ->Unit(benchmark::kSecond)->Iterations(7)->UseRealTime();
BENCHMARK_CAPTURE(AgainstOiiotool, png_8bit, std::string("in8.png"), OIIO::TypeUInt8, 0)
    ->Unit(benchmark::kSecond)->Iterations(7)->UseRealTime();
BENCHMARK_CAPTURE(AgainstOiiotool, jpeg, std::string("in.jpg"), OIIO::TypeUInt8, 0)
    ->Unit(benchmark::kSecond)->Iterations(7)->UseRealTime();

BENCHMARK_CAPTURE(PeakMemory, render_8bit, std::vector<std::string>{}, 4, false)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(PeakMemory, render_16bit, std::vector<std::string>{"--depth", "16"}, 8, false)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(PeakMemory, render_with_sheet, std::vector<std::string>{}, 4, true)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

constexpr int kBatchFiles = 40, kSmallWidth = 512, kSmallHeight = 480;

// The batch's inputs, small/in00.jpg to in39.jpg, each a little different.
const std::vector<std::string>& SmallInputs() {
  static const std::vector<std::string> inputs = [] {
    fs::create_directories(Folder() / "small");
    fs::create_directories(Folder() / "batch");
    std::vector<std::string> paths;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(kSmallWidth) * kSmallHeight * 3);
    for (int i = 0; i < kBatchFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "in%02d.jpg", i);
      const std::string path = (Folder() / "small" / name).string();
      for (int y = 0; y < kSmallHeight; ++y)
        for (int x = 0; x < kSmallWidth; ++x) {
          unsigned char* p = &pixels[(static_cast<std::size_t>(y) * kSmallWidth + x) * 3];
          const bool red = (y + i * 7) % 96 < 24;
          p[0] = red ? 220 : static_cast<unsigned char>((x + i) * 255 / (kSmallWidth + kBatchFiles));
          p[1] = red ? 30 : static_cast<unsigned char>(y * 255 / kSmallHeight);
          p[2] = red ? 20 : 128;
        }
      auto out = OIIO::ImageOutput::create(path);
      if (!out || !out->open(path, OIIO::ImageSpec(kSmallWidth, kSmallHeight, 3, OIIO::TypeUInt8)) ||
          !out->write_image(OIIO::TypeUInt8, pixels.data()) || !out->close()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
      }
      paths.push_back(path);
    }
    return paths;
  }();
  return inputs;
}

const std::vector<std::string> kRecolour = {"--from", "red", "--to", "blue"};

// One run per file: the time 40 files take as a user's loop renders them.
double SeparateRuns(int64_t* peak) {
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& in : SmallInputs()) {
    std::vector<std::string> args = {"render", "-q", in, (Folder() / "batch" / fs::path(in).filename()).string()};
    args.insert(args.end(), kRecolour.begin(), kRecolour.end());
    const auto run = huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, Folder());
    if (!run.exited || run.code != 0) return -1;
    *peak = std::max(*peak, run.peakKilobytes);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same files in one run, --out-dir.
double OneBatch(int64_t* peak) {
  std::vector<std::string> args = {"render", "-q"};
  args.insert(args.end(), SmallInputs().begin(), SmallInputs().end());
  args.insert(args.end(), {"--out-dir", (Folder() / "batch").string()});
  args.insert(args.end(), kRecolour.begin(), kRecolour.end());
  const auto start = std::chrono::steady_clock::now();
  const auto run = huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, Folder());
  if (!run.exited || run.code != 0) return -1;
  *peak = std::max(*peak, run.peakKilobytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void SmallFiles(benchmark::State& state, bool batch) {
  SmallInputs();
  int64_t peak = 0;
  double seconds = 0, separate = 0;
  for (auto _ : state) {
    seconds = batch ? OneBatch(&peak) : SeparateRuns(&peak);
    if (seconds < 0) {
      state.SkipWithError("huevane failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  if (batch) {
    int64_t ignored = 0;
    separate = SeparateRuns(&ignored);
    state.counters["share_of_separate_runs"] = seconds / separate;
  }
  state.counters["files"] = kBatchFiles;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
}

BENCHMARK_CAPTURE(SmallFiles, separate_runs_40, false)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(SmallFiles, out_dir_batch_40, true)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Folder());
  return 0;
}

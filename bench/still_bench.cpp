// Peak memory of a still render, end to end: the huevane program run as a
// child process on a 20000x12000 8-bit RGB TIFF (made once, uncompressed,
// in a temporary folder), its largest resident set read by wait4. The
// counters give the peak in MB and as a multiple of the decoded input at
// the render's depth (20000 x 12000 x 4 bytes at 8 bits, x 8 at 16); the
// time is the whole run's (reading, rendering, writing, checking).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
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

BENCHMARK_CAPTURE(PeakMemory, render_8bit, std::vector<std::string>{}, 4, false)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(PeakMemory, render_16bit, std::vector<std::string>{"--depth", "16"}, 8, false)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(PeakMemory, render_with_sheet, std::vector<std::string>{}, 4, true)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Folder());
  return 0;
}

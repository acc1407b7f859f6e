// Render farms on one machine: the wall time of a clip rendered in N parts
// by GNU parallel's local job slots, against one whole run; one range of
// four alone, the first against the last (a range decodes from its own
// key frame, so the two should cost about the same); and the join's own
// time. Runs the huevane program as a farm would.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
const std::string kProgram = HUEVANE_PROGRAM;

const fs::path& Folder() {
  static const fs::path folder = [] {
    const fs::path made = fs::temp_directory_path() / "huevane-farm-bench";
    fs::remove_all(made);
    fs::create_directories(made / "parts");
    return made;
  }();
  return folder;
}

void Run(const std::string& command, benchmark::State& state) {
  const std::string line = "cd '" + Folder().string() + "' && " + command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

// A 20-second 1280x720 clip at 25 fps with a tone: long enough that
// decoding the frames before a late range would show.
void MakeSource(benchmark::State& state) {
  if (fs::exists(Folder() / "src.mp4")) return;
  Run("ffmpeg -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=20 -f lavfi -i sine=duration=20 -shortest "
      "-c:v libx264 -g 25 -c:a aac src.mp4",
      state);
}

const std::string kRender = " render src.mp4 ";
const std::string kControls = " --from red --to blue -q --threads 2";

void BM_WholeRun(benchmark::State& state) {
  MakeSource(state);
  for (auto _ : state) Run(kProgram + kRender + "whole.mp4" + kControls, state);
}

void BM_ParallelParts(benchmark::State& state) {
  MakeSource(state);
  const std::string parts = std::to_string(state.range(0));
  for (auto _ : state)
    Run(kProgram + " plan src.mp4 --parts " + parts + " > ranges && parallel --will-cite -j " + parts + " " +
            kProgram + kRender + "parts/part-{}.mp4 --frames {}" + kControls + " :::: ranges",
        state);
}

// Range state.range(0) of a plan of four, alone.
void BM_OneRange(benchmark::State& state) {
  MakeSource(state);
  const std::string line = std::to_string(state.range(0) + 1);
  for (auto _ : state)
    Run(kProgram + " plan src.mp4 --parts 4 | sed -n " + line + "p > range && r=$(cat range) && " + kProgram +
            kRender + "parts/range-$r.mp4 --frames $r" + kControls,
        state);
}

void BM_Join(benchmark::State& state) {
  MakeSource(state);
  Run("rm -f parts/*; " + kProgram + " plan src.mp4 --parts 4 > ranges && parallel --will-cite -j 4 " + kProgram +
          kRender + "parts/part-{}.mp4 --frames {}" + kControls + " :::: ranges",
      state);
  for (auto _ : state) Run(kProgram + " join -q joined.mp4 parts/part-*.mp4 --audio-from src.mp4", state);
}

BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ParallelParts)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneRange)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Join)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

// The Python module's render() on a 4K frame (3840 x 2160, RGB), called
// through an embedded interpreter as a script calls it, against `huevane
// render` of the same frame in a file (a process, reading and writing PNG or
// OpenEXR), per call. The conversion cost on its own: the copy of the
// array into the render's input and the allocation of the result, and the
// same render of a strided view (copied contiguous first).
//   build/release/bin/huevane_python_bench
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace py = pybind11;

namespace {




// Never destroyed: it outlives the interpreter, which ends first.
py::object Globals() {
  static py::object* globals = [] {
    py::object scope = py::module_::import("__main__").attr("__dict__");
    scope["MODULE_DIR"] = HUEVANE_PYTHON_MODULE_DIR;
    py::exec(R"(
import sys
sys.path.insert(0, MODULE_DIR)
import numpy as np
import huevane
rng = np.random.default_rng(1)
frames = {
    "uint8": rng.integers(0, 256, (2160, 3840, 3), dtype=np.uint8),
    "uint16": rng.integers(0, 65536, (2160, 3840, 3), dtype=np.uint16),
    "float32": rng.uniform(0, 1, (2160, 3840, 3)).astype(np.float32),
}
wide = {k: np.concatenate([v, v], axis=1) for k, v in frames.items()}
strided = {k: v[:, ::2] for k, v in wide.items()}
controls = dict(from_="orange", to="#8020ff", hue_tolerance=0.15, softness=0.5)
)",
             scope);
    return new py::object(scope);
  }();
  return *globals;
}

const char* kTypes[] = {"uint8", "uint16", "float32"};

void SetPixels(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * 3840 * 2160);
  state.SetLabel(kTypes[state.range(0)]);
}

// render() of a contiguous array: the render, the copy in and the result.
void BM_ModuleRender(benchmark::State& state) {
  py::object globals = Globals();
  py::object render = globals["huevane"].attr("render");
  py::object frame = globals["frames"][py::str(kTypes[state.range(0)])];
  py::dict controls = globals["controls"];
  for (auto _ : state) benchmark::DoNotOptimize(render(frame, **controls));
  SetPixels(state);
}

// render() of a strided view: its contiguous copy first.
void BM_ModuleRenderStrided(benchmark::State& state) {
  py::object globals = Globals();
  py::object render = globals["huevane"].attr("render");
  py::object frame = globals["strided"][py::str(kTypes[state.range(0)])];
  py::dict controls = globals["controls"];
  for (auto _ : state) benchmark::DoNotOptimize(render(frame, **controls));
  SetPixels(state);
}

// The conversion alone: the copy of the array (as the render's input) and
// a result of its size, filled.
void BM_Conversion(benchmark::State& state) {
  py::object globals = Globals();
  py::object frame = globals["frames"][py::str(kTypes[state.range(0)])];
  py::object empty = globals["np"].attr("empty_like");
  for (auto _ : state) {
    py::object copy = frame.attr("copy")();
    py::object result = empty(frame);
    result.attr("fill")(0);
    benchmark::DoNotOptimize(copy);
  }
  SetPixels(state);
}

// `huevane render` of the same frame in a file: PNG for 8 and 16 bits,
// OpenEXR for float; the program started, the file read and written.
void BM_CommandLine(benchmark::State& state) {
  const std::string type = kTypes[state.range(0)];
  const std::string suffix = type == "float32" ? ".exr" : ".png";
  const auto folder = std::filesystem::temp_directory_path() / ("huevane-python-bench-" + type);
  std::filesystem::create_directories(folder);
  const std::string in = (folder / ("in" + suffix)).string(), out = (folder / ("out" + suffix)).string();
  {
    py::object globals = Globals();
    globals["TYPE"] = type;
    globals["PATH"] = in;
    py::exec(R"(
import OpenImageIO as oiio
frame = frames[TYPE]
spec = oiio.ImageSpec(frame.shape[1], frame.shape[0], 3, {"uint8": oiio.UINT8, "uint16": oiio.UINT16,
                                                           "float32": oiio.FLOAT}[TYPE])
image = oiio.ImageOutput.create(PATH)
image.open(PATH, spec)
image.write_image(frame)
image.close()
)",
             globals);
  }
  const std::string command = std::string("'") + HUEVANE_PROGRAM + "' render '" + in + "' '" + out +
                              "' --from orange --to '#8020ff' --hue-tolerance 0.15 --softness 0.5 -q";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("huevane render failed");
      break;
    }
  }
  SetPixels(state);
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_ModuleRender)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModuleRenderStrided)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conversion)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandLine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One interpreter for the whole run: the module, NumPy and the frames.
  py::scoped_interpreter scoped;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The Python module `huevane`: render(), render_file() and controls() on
// the effect through EffectMain and the standalone host runtime. The work
// is core.cpp's; this file turns Python's arrays, keywords and paths into
// its values, releases the GIL while it renders (watching for Python's
// signals meanwhile), and turns its failures into Python's exceptions.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "controls/suggestions.h"
#include "python/core.h"

namespace py = pybind11;

namespace huevane::python {
namespace {

// The failure being handled as a Python exception: a bad value ValueError,
// a file OSError, memory MemoryError, an interruption KeyboardInterrupt,
// and a failing effect RuntimeError; each with the program's message.
[[noreturn]] void RaiseCurrent() {
  const FailureReport report = CurrentFailure();
  char line[kMaxMessageBytes + 8];
  ReadableLine(report.message, line, sizeof line);
  PyObject* type = PyExc_RuntimeError;
  switch (report.kind) {
    case ErrorKind::kInvalidArgument:
    case ErrorKind::kTooLarge: type = PyExc_ValueError; break;
    case ErrorKind::kInput:
    case ErrorKind::kOutput: type = PyExc_OSError; break;
    case ErrorKind::kOutOfMemory: type = PyExc_MemoryError; break;
    case ErrorKind::kInterrupted: type = PyExc_KeyboardInterrupt; break;
    case ErrorKind::kEffect:
    case ErrorKind::kRender:
    case ErrorKind::kInternal: type = PyExc_RuntimeError; break;
  }
  PyErr_SetString(type, line);
  throw py::error_already_set();
}

// Runs `work`, its failures raised as Python's exceptions.
template <typename Work>
auto Guarded(Work&& work) {
  try {
    return work();
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (...) {
    RaiseCurrent();
  }
}

// Python's signals while a render called on the main thread runs with the
// GIL released. Python runs its signal handlers on the main thread alone,
// and only while that thread holds the GIL: the render's interrupt function
// (media::InterruptFunc, which takes no argument, hence the one watch in
// `watched_`) takes the GIL there for a moment, at most every
// kSignalInterval, for PyErr_CheckSignals to run them. A handler that
// raises (SIGINT's own raises KeyboardInterrupt) stops the render: every
// later poll, on any of the render's threads, says so, and the handler's
// exception is kept to be raised once the render has unwound. A render on
// another thread is not watched: Python's signals are the main thread's.
class SignalWatch {
 public:
  // Made and destroyed with the GIL held, around the render.
  SignalWatch() {
    const py::module_ threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    active_ = true;
    // A handler run by a poll may render too: its watch replaces this one
    // until it ends.
    previous_ = watched_.exchange(this);
  }
  ~SignalWatch() {
    if (active_) watched_.store(previous_);
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The render's interrupt function; null on a thread other than the main
  // one.
  media::InterruptFunc interrupted() const { return active_ ? &Poll : nullptr; }

  // With the GIL held, once the render has returned or unwound: the
  // exception of a handler that stopped it, raised.
  void RaiseIfSignalled() {
    if (!raised_.load()) return;
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    throw py::error_already_set();
  }

 private:
  static constexpr std::chrono::milliseconds kSignalInterval{50};

  static bool Poll() {
    SignalWatch* const watch = watched_.load();
    if (watch == nullptr) return false;
    if (watch->raised_.load()) return true;
    // The main thread alone runs the handlers; the render's other threads
    // only learn what it found.
    if (std::this_thread::get_id() != watch->caller_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < watch->nextCheck_) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&watch->type_, &watch->value_, &watch->traceback_);
      watch->raised_.store(true);
    }
    PyGILState_Release(state);
    // Counted from the GIL's release: a thread that holds it long delays
    // the next check, not the render.
    watch->nextCheck_ = std::chrono::steady_clock::now() + kSignalInterval;
    return watch->raised_.load();
  }

  static inline std::atomic<SignalWatch*> watched_{nullptr};
  bool active_ = false;
  SignalWatch* previous_ = nullptr;
  const std::thread::id caller_ = std::this_thread::get_id();
  std::chrono::steady_clock::time_point nextCheck_{};  // the caller's thread's alone
  std::atomic<bool> raised_{false};
  PyObject* type_ = nullptr;  // the handler's exception, until raised
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Runs `render(interrupted)` with the GIL released and Python's signals
// watched: a handler's exception raised when one stopped it, else the
// render's failures as Python's exceptions.
template <typename Render>
void RenderWatched(Render&& render) {
  SignalWatch signals;
  try {
    const py::gil_scoped_release unlocked;
    render(signals.interrupted());
  } catch (...) {
    signals.RaiseIfSignalled();
    RaiseCurrent();
  }
  // A signal's exception that stopped nothing is raised as well, as Python
  // would raise it after the call.
  signals.RaiseIfSignalled();
}

// A control's keyword: its option word with "_" for "-", and "from_" for
// "from", which Python keeps for itself.
std::string KeywordOf(const std::string& word) {
  if (word == "from") return "from_";
  std::string keyword = word;
  std::replace(keyword.begin(), keyword.end(), '-', '_');
  return keyword;
}

[[noreturn]] void RaiseType(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

// A keyword's value as the command line's text: a bool "true" or "false",
// a number as Python writes it (the shortest decimal that reads back to
// the same float), a text as it is, three numbers "rgb(r, g, b)".
std::string ValueText(const std::string& keyword, const py::handle value) {
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "true" : "false";
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return py::repr(value).cast<std::string>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if ((py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value)) && py::len(value) == 3) {
    std::string text = "rgb(";
    std::size_t i = 0;
    for (const py::handle channel : value) {
      if (py::isinstance<py::bool_>(channel) ||
          !(py::isinstance<py::int_>(channel) || py::isinstance<py::float_>(channel)))
        RaiseType(keyword + ": a colour's channels are numbers from 0 to 255");
      text += (i++ == 0 ? "" : ", ") + py::repr(channel).cast<std::string>();
    }
    return text + ")";
  }
  RaiseType(keyword + ": expected a str, int, float, bool or (r, g, b), not " +
            py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
}

std::string TypeName(const py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// The sample type of an array's dtype, if it is one of the module's.
std::optional<SampleType> SampleTypeOf(const py::array& array) {
  const py::dtype dtype = array.dtype();
  if (dtype.is(py::dtype::of<uint8_t>())) return SampleType::kUInt8;
  if (dtype.is(py::dtype::of<uint16_t>())) return SampleType::kUInt16;
  if (dtype.is(py::dtype::of<float>())) return SampleType::kFloat;
  return std::nullopt;
}

// An array's shape as Python writes it: "(4, 4, 3)", "(4,)".
std::string ShapeText(const py::array& array) {
  std::string shape = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i) shape += (i ? ", " : "") + std::to_string(array.shape(i));
  if (array.ndim() == 1) shape += ",";
  return shape + ")";
}

template <typename T>
std::vector<std::byte> SamplesOf(const py::array& array) {
  const auto contiguous = py::array_t<T, py::array::c_style>::ensure(array);
  if (!contiguous) throw py::error_already_set();
  const auto* data = reinterpret_cast<const std::byte*>(contiguous.data());
  return {data, data + contiguous.nbytes()};
}

// mask= as an array: shape (height, width) or (height, width, 1 to 4), in
// one of the module's dtypes; its samples copied, as contiguous rows.
std::shared_ptr<const MaskArray> MaskArrayOf(const char* function, const py::array& array) {
  const std::optional<SampleType> type = SampleTypeOf(array);
  if (!type)
    RaiseType(std::string(function) + "(): mask: expected dtype uint8, uint16 or float32, not " +
              py::str(static_cast<const py::handle&>(array.dtype())).cast<std::string>());
  if (!(array.ndim() == 2 || (array.ndim() == 3 && array.shape(2) >= 1 && array.shape(2) <= 4)))
    throw py::value_error(std::string(function) + "(): mask: expected an array of shape (height, width) or "
                          "(height, width, 1 to 4), not " + ShapeText(array));
  if (array.shape(0) > 32768 || array.shape(1) > 32768)
    throw py::value_error(std::string(function) + "(): mask: " + std::to_string(array.shape(1)) + "x" +
                          std::to_string(array.shape(0)) + " pixels are above the limit of 32768 on a side");
  auto mask = std::make_shared<MaskArray>();
  mask->type = *type;
  mask->height = static_cast<int>(array.shape(0));
  mask->width = static_cast<int>(array.shape(1));
  mask->channels = array.ndim() == 2 ? 1 : static_cast<int>(array.shape(2));
  switch (*type) {
    case SampleType::kUInt8: mask->samples = SamplesOf<uint8_t>(array); break;
    case SampleType::kUInt16: mask->samples = SamplesOf<uint16_t>(array); break;
    case SampleType::kFloat: mask->samples = SamplesOf<float>(array); break;
  }
  return mask;
}

// The keywords that lay the render over its input, and passes_from: each
// under its settings file's word.
const std::vector<std::string> kCompositeKeywords = {"mask",    "invert_mask", "region",     "region_feather",
                                                     "feather", "matte_alpha", "passes_from"};

// One of those keywords' value into `given`.
void TakeCompositeKeyword(const char* function, const std::string& keyword, const py::handle value, Given& given) {
  const std::string where = std::string(function) + "(): " + keyword + ": ";
  auto expected = [&](const char* what) { RaiseType(where + "expected " + what + ", not " + TypeName(value)); };
  controls::CompositeKeys& keys = given.composite;
  if (keyword == "mask") {
    if (py::isinstance<py::array>(value)) {
      given.maskArray = MaskArrayOf(function, py::reinterpret_borrow<py::array>(value));
      keys.mask.reset();
    } else if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || py::hasattr(value, "__fspath__")) {
      keys.mask = py::module_::import("os").attr("fsdecode")(value).cast<std::string>();
      given.maskArray.reset();
    } else {
      expected("a path or a NumPy array");
    }
  } else if (keyword == "invert_mask" || keyword == "matte_alpha") {
    if (!py::isinstance<py::bool_>(value)) expected("a bool");
    (keyword == "invert_mask" ? keys.invertMask : keys.matteAlpha) = value.cast<bool>();
  } else if (keyword == "region" || keyword == "passes_from") {
    if (!py::isinstance<py::str>(value)) expected("a str");
    if (keyword == "region")
      keys.region = value.cast<std::string>();
    else
      given.passesFrom = value.cast<std::string>();
  } else {
    if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)))
      expected("a number of pixels");
    (keyword == "feather" ? keys.feather : keys.regionFeather) = value.cast<double>();
  }
}

// The passes from a call's keywords: each control's keyword, the mask and
// region keywords, passes_from, and settings= (a path, or a dict of a
// settings file's shape). An unknown keyword is a TypeError naming the
// nearest known one.
Passes PassesFromKeywords(const char* function, const py::kwargs& keywords, const std::vector<std::string>& extra) {
  const std::vector<Control>& controls = Guarded([] { return &Effect::Get(); })->controls();
  std::vector<std::string> known;
  for (const Control& control : controls) known.push_back(KeywordOf(control.word));
  known.push_back("settings");
  known.insert(known.end(), kCompositeKeywords.begin(), kCompositeKeywords.end());
  known.insert(known.end(), extra.begin(), extra.end());

  Given given;
  Settings settings;
  for (const auto& [key, value] : keywords) {
    const std::string keyword = key.cast<std::string>();
    if (std::find(kCompositeKeywords.begin(), kCompositeKeywords.end(), keyword) != kCompositeKeywords.end()) {
      if (!value.is_none()) TakeCompositeKeyword(function, keyword, value, given);
      continue;
    }
    if (keyword == "settings") {
      if (value.is_none()) continue;
      settings.given = true;
      if (py::isinstance<py::dict>(value)) {
        settings.text = py::module_::import("json").attr("dumps")(value).cast<std::string>();
      } else if (py::isinstance<py::str>(value) || py::hasattr(value, "__fspath__")) {
        settings.path = py::module_::import("os").attr("fspath")(value).cast<std::string>();
        if (settings.path.empty()) RaiseType(std::string(function) + "(): settings: an empty path");
      } else {
        RaiseType(std::string(function) + "(): settings: expected a path or a dict, not " +
                  py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
      }
      continue;
    }
    const auto control = std::find_if(controls.begin(), controls.end(),
                                       [&](const Control& c) { return KeywordOf(c.word) == keyword; });
    if (control == controls.end()) {
      const std::optional<std::string> nearest = controls::NearestWord(keyword, known);
      RaiseType(std::string(function) + "() got an unexpected keyword argument '" + keyword + "'" +
                (nearest ? "; did you mean '" + *nearest + "'?" : ""));
    }
    if (value.is_none()) continue;
    given.values.emplace_back(control->word, ValueText(keyword, value));
  }
  return Guarded([&] { return PassesOf(given, settings, controls); });
}

// A path argument as text: str, bytes or os.PathLike.
std::string PathOf(const py::object& path) {
  const py::object fspath = py::module_::import("os").attr("fsdecode");
  return fspath(path).cast<std::string>();
}

template <typename T>
py::array RenderAs(const py::array& pixels, SampleType type, const Passes& passes) {
  const auto contiguous = py::array_t<T, py::array::c_style>::ensure(pixels);
  if (!contiguous) throw py::error_already_set();
  const int height = static_cast<int>(pixels.shape(0)), width = static_cast<int>(pixels.shape(1));
  const int channels = static_cast<int>(pixels.shape(2));
  // With matte_alpha, 4 channels: the matte as alpha.
  py::array_t<T> result({pixels.shape(0), pixels.shape(1), py::ssize_t{RenderedChannels(passes, channels)}});
  const auto* in = reinterpret_cast<const std::byte*>(contiguous.data());
  auto* out = reinterpret_cast<std::byte*>(result.mutable_data());
  RenderWatched([&](media::InterruptFunc interrupted) {
    RenderPixels(passes, type, width, height, channels, {in, static_cast<std::size_t>(contiguous.nbytes())},
                 {out, static_cast<std::size_t>(result.nbytes())}, interrupted);
  });
  return result;
}

py::array Render(const py::object& object, const py::kwargs& keywords) {
  if (!py::isinstance<py::array>(object))
    RaiseType("render(): pixels: expected a NumPy array of shape (height, width, 3 or 4), not " +
              py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
  const auto pixels = py::reinterpret_borrow<py::array>(object);
  if (pixels.ndim() != 3 || (pixels.shape(2) != 3 && pixels.shape(2) != 4))
    throw py::value_error("render(): pixels: expected an array of shape (height, width, 3 or 4), not " +
                          ShapeText(pixels));
  const std::optional<SampleType> sampleType = SampleTypeOf(pixels);
  if (!sampleType)
    RaiseType("render(): pixels: expected dtype uint8, uint16 or float32, not " +
              py::str(static_cast<const py::handle&>(pixels.dtype())).cast<std::string>());
  const SampleType type = *sampleType;
  if (pixels.shape(0) > 32768 || pixels.shape(1) > 32768)
    throw py::value_error("render(): pixels: " + std::to_string(pixels.shape(1)) + "x" +
                          std::to_string(pixels.shape(0)) + " pixels are above the limit of 32768 on a side");
  const Passes passes = PassesFromKeywords("render", keywords, {});
  switch (type) {
    case SampleType::kUInt8: return RenderAs<uint8_t>(pixels, type, passes);
    case SampleType::kUInt16: return RenderAs<uint16_t>(pixels, type, passes);
    case SampleType::kFloat: return RenderAs<float>(pixels, type, passes);
  }
  return {};
}

// depth= as the command line's --depth: 8, 16 (any integer, NumPy's too),
// or None for the input's own.
std::optional<runtime::Depth> DepthOf(const py::object& depth) {
  if (depth.is_none()) return std::nullopt;
  if (py::isinstance<py::bool_>(depth) || !PyIndex_Check(depth.ptr()))
    RaiseType("render_file(): depth: expected 8, 16 or None, not " + TypeName(depth));
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(depth.ptr()));
  if (!number) throw py::error_already_set();
  const std::string text = py::repr(number).cast<std::string>();
  if (text == "8") return runtime::Depth::k8;
  if (text == "16") return runtime::Depth::k16;
  throw py::value_error("--depth " + text + ": expected 8 or 16");
}

void RenderFileCall(const py::object& in, const py::object& out, bool force, const py::object& depth,
                    const py::kwargs& keywords) {
  const std::string inPath = PathOf(in), outPath = PathOf(out);
  FileOptions options{.force = force, .depth = DepthOf(depth)};
  const Passes passes = PassesFromKeywords("render_file", keywords, {"force", "depth"});
  RenderWatched([&](media::InterruptFunc interrupted) {
    options.interrupted = interrupted;
    RenderFile(passes, inPath, outPath, options);
  });
}

// A control's default as a Python value: a slider's float, a checkbox's
// bool, a colour's "#rrggbb", a choice's word.
py::object DefaultValue(const ControlInfo& info) {
  if (info.kind == "slider") return py::float_(std::stod(info.defaultText));
  if (info.kind == "checkbox") return py::bool_(info.defaultText == "true");
  // A colour's text without the name it may be followed by ("#ffffff (white)").
  return py::str(info.kind == "colour" ? info.defaultText.substr(0, info.defaultText.find(' ')) : info.defaultText);
}

py::list ControlsList() {
  const std::vector<ControlInfo> infos = Guarded([] { return Describe(Effect::Get().controls()); });
  py::list list;
  for (const ControlInfo& info : infos) {
    py::dict entry;
    entry["keyword"] = KeywordOf(info.word);
    entry["word"] = info.word;
    entry["kind"] = info.kind;
    entry["caption"] = info.caption;
    entry["group"] = info.group;
    entry["default"] = DefaultValue(info);
    entry["accepts"] = info.accepts;
    if (info.kind == "choice") entry["choices"] = info.choices;
    if (info.min) {
      entry["min"] = *info.min;
      entry["max"] = *info.max;
      entry["usual_min"] = *info.usualMin;
      entry["usual_max"] = *info.usualMax;
    }
    list.append(entry);
  }
  return list;
}

// The controls as the docstrings list them: keyword, kind, what it takes
// and its default.
std::string ControlsText() {
  try {
    std::string text;
    for (const ControlInfo& info : Describe(Effect::Get().controls()))
      text += "    " + KeywordOf(info.word) + " (" + info.kind + "): " + info.accepts + "; default " +
              info.defaultText + "\n";
    return text;
  } catch (...) {
    return "    (the effect failed to start: huevane.controls() says why)\n";
  }
}

}  // namespace
}  // namespace huevane::python

PYBIND11_MODULE(huevane, module) {
  using namespace huevane::python;
  module.doc() =
      "Huevane's colour replacement for NumPy arrays and image files.\n\n"
      "render(pixels, **controls) renders an array, render_file(in_path, out_path, **controls)\n"
      "renders a file as `huevane render` does, and controls() describes the controls.";
  const std::string controlsText = ControlsText();
  const std::string settingsText =
      "    settings: a settings file's path, or a dict of the same shape\n"
      "        ({\"version\": 1, \"passes\": [{\"from\": \"orange\", \"to\": \"#8020ff\"}, ...]}),\n"
      "        for several passes; keywords override settings of one pass only.\n";
  const std::string compositeText =
      "Laid over the input (as `huevane render`'s --mask, --invert-mask, --region,\n"
      "--region-feather, --feather, --matte-alpha and --passes-from):\n"
      "    mask: a mask file's path, or an array of shape (height, width) or\n"
      "        (height, width, 1 to 4) of a dtype above, of the pixels' size: its\n"
      "        alpha where it has one (2 or 4 channels), else its grey level, from\n"
      "        0 (the input kept) to 1 (the render)\n"
      "    invert_mask: bool, 1 - the mask\n"
      "    region: 'rect:X,Y,W,H' or 'ellipse:CX,CY,RX,RY' (pixels)\n"
      "    region_feather: the region's soft edge, in pixels (0 to 250)\n"
      "    feather: SIGMA of the blur of the change, in pixels (0 to 250)\n"
      "    matte_alpha: bool, the correction matte as alpha\n"
      "    passes_from: 'previous' (the default) or 'original', how passes meet\n"
      "    Each overrides the settings' key of the same name.\n";
  const std::string errorsText =
      "Raises ValueError (a bad value, with the command line's message), TypeError\n"
      "(an unknown keyword, with the nearest name), OSError (a file), MemoryError,\n"
      "RuntimeError (the effect failed).\n";
  const std::string renderDoc =
            "Renders pixels, an array of shape (height, width, 3 or 4) and dtype uint8,\n"
      "uint16 (0 to 65535) or float32, and returns a new array of the same shape and\n"
      "dtype: exactly what `huevane render` writes for the same samples in a PNG file\n"
      "(uint8, uint16: sRGB, straight alpha) or an OpenEXR file (float32: linear\n"
      "light, alpha premultiplied, values above 1 kept). pixels is not changed; it\n"
      "need not be contiguous. The GIL is released while it renders; on the main\n"
      "thread a signal stops it, as it stops render_file(). With matte_alpha=True\n"
      "the result has 4 channels, its alpha the matte (a 3-channel array gains\n"
      "one). A control written as keys ('F=V;F=V') takes one key here, whatever its\n"
      "frame, as a still does on the command line.\n\n"
      "Controls (keywords; a colour in any form the command line takes, such as\n"
      "'orange', '#ff8000', 'rgb(255, 128, 0)' or (255, 128, 0)):\n" +
      controlsText + settingsText + "\n" + compositeText + "\n" + errorsText;
  const std::string renderFileDoc =
            "Does what `huevane render IN_PATH OUT_PATH` does with these controls: a still\n"
      "image, a clip or an image sequence (such as 'in.%04d.png'), OUT_PATH written\n"
      "in the format its extension names, replaced whole or left as it was.\n"
      "force=True replaces a read-only OUT_PATH too. depth=8 or 16 renders at that\n"
      "depth, as --depth does (None: 16 for 16-bit and float files, else 8). The\n"
      "other keywords are render()'s; a mask array is the mask of every frame.\n"
      "The GIL is released while it renders. On the main thread a signal stops it\n"
      "(Ctrl-C within a frame or a band of rows), OUT_PATH left as it was, and its\n"
      "handler's exception is raised (KeyboardInterrupt for SIGINT).\n\n" +
      errorsText;
  module.def("_render", &Render, py::arg("pixels"));
  module.def("_render_file", &RenderFileCall, py::arg("in_path"), py::arg("out_path"), py::kw_only(),
             py::arg("force") = false, py::arg("depth") = py::none());
  module.def("_controls", &ControlsList);
  // The public functions are Python functions of this module over the
  // ones above: they pickle by name, as a cluster's scheduler sends them to
  // its workers (a pybind11 function does not pickle), and help() shows
  // their signatures.
  py::exec(R"(
def render(pixels, **controls):
    return _render(pixels, **controls)

def render_file(in_path, out_path, *, force=False, depth=None, **controls):
    return _render_file(in_path, out_path, force=force, depth=depth, **controls)

def controls():
    return _controls()
)",
           module.attr("__dict__"));
  module.attr("render").attr("__doc__") = renderDoc;
  module.attr("render_file").attr("__doc__") = renderFileDoc;
  module.attr("controls").attr("__doc__") =
      "controls() -> list[dict]\n\n"
      "The effect's controls as it describes them, in its order: for each, its\n"
      "keyword (as render() takes it), word (as the command line and settings files\n"
      "name it), kind ('colour', 'slider', 'choice' or 'checkbox'), caption, group,\n"
      "default, accepts (what it takes, in words), and choices (a choice's words) or\n"
      "min, max, usual_min and usual_max (a slider's ranges).";
}

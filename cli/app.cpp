/*
 * Turns a command line into one of three actions on a loaded effect: render an image or clip, list
 * the controls, or print the about text. Run turns any exception into one line and an exit code;
 * RunOrThrow loads the effect, adds its controls to the parser, parses and dispatches. The order
 * matters: the effect has to be loaded before the full parse, because its controls become options,
 * and control values have to reach the host before a render. For stills, the outputs are opened
 * before rendering and committed after writing. Bad option values surface as CliError, so the
 * parsing helpers need no failure return.
 */
#include "cli/app.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>

#include <CLI/CLI.hpp>

#include "cli/atomic_file.h"
#include "cli/cli_error.h"
#include "cli/controls.h"
#include "cli/image_io.h"
#include "cli/memory_budget.h"
#include "cli/progress.h"
#include "cli/video.h"
#include "standalone/host.h"

namespace huevane::cli {
namespace {

using standalone::Depth;
using standalone::Image;

// The effect loaded and in the Ready state, with its controls defined;
// released when the session ends.
class EffectSession {
 public:
  // Brings the effect up in a fixed order: load the library, build the host on its entry point,
  // GlobalInit, then DefineParams. A nonzero code from either call is a failure and becomes a
  // CliError, so a constructed session is ready to use.
  explicit EffectSession(const std::string& path) {
    std::string error;
    library_ = standalone::EffectLibrary::Load(path, &error);
    if (!library_) throw CliError(kExitEffect, "cannot load the effect: " + error);
    host_ = std::make_unique<standalone::Host>(library_->entry());
    // The interface's out-of-memory code is out of memory here too.
    auto exitFor = [](int32_t code) { return code == kErrOutOfMemory ? kExitOutOfMemory : kExitEffect; };
    if (int32_t code = host_->GlobalInit()) {
      // The effect's own text is added only when it set the flag that says it left an error
      // message; otherwise the code alone is reported.
      const bool hasMessage = (host_->out().outFlags & kOutFlagErrorMessage) != 0;
      throw CliError(exitFor(code), "the effect failed to start (error " + std::to_string(code) + ")" +
                                        (hasMessage ? ": " + host_->message() : ""));
    }
    // A constructor that throws never reaches ~EffectSession, so the release that pairs with the
    // successful GlobalInit is made by hand here.
    if (int32_t code = host_->DefineParams()) {
      host_->GlobalRelease();
      throw CliError(exitFor(code),
                     "the effect failed to define its controls (error " + std::to_string(code) + ")");
    }
  }
  // Runs only for a fully constructed session, so it pairs with a GlobalInit that succeeded. The
  // members are destroyed after this body, so host_ is still alive for the call.
  ~EffectSession() { host_->GlobalRelease(); }
  EffectSession(const EffectSession&) = delete;
  EffectSession& operator=(const EffectSession&) = delete;

  standalone::Host& host() { return *host_; }

 private:
  // Declared before host_ so that it is destroyed after it: the host works through an entry point
  // that comes from this library.
  std::unique_ptr<standalone::EffectLibrary> library_;
  std::unique_ptr<standalone::Host> host_;
};

// Options of `render` other than the effect's controls.
struct RenderOptions {
  // An empty sheet or fromPixel means that the option was not given.
  std::string in, out, sheet, fromPixel;
  int depth = 0;    // 0: the input's natural depth
  int threads = 0;  // 0: all cores
  bool quiet = false;
  // Clip options as typed, empty when not given. RenderStill only has to see that one is set to
  // refuse it; RenderClip does the parsing.
  std::string codec, bitRate, frames, audio, fps;
  // Optional, since 0 is a value --crf accepts and could not also stand for "not given".
  std::optional<int> crf;
  bool skipDamaged = false;
  int64_t maxMemory = 0;  // bytes; 0: DefaultMemoryBudget()
};

// Builds the error without throwing it, so callers write `throw Usage(...)` and the compiler sees
// that control ends there.
CliError Usage(const std::string& message) { return CliError(kExitUsage, message); }

// The whole text has to be one decimal number: from_chars skips no spaces and takes no plus sign,
// and the end check refuses trailing characters, so "12" gives 12 while "12a", " 12" and "+12"
// give nullopt. A value beyond int64_t is also nullopt. Negative numbers pass, so callers check
// the range.
std::optional<int64_t> WholeNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "X,Y", both whole numbers.
std::pair<int64_t, int64_t> ParsePoint(const std::string& text) {
  // Without a comma, x is read from the whole text and y stays empty, which ends in the same
  // error. Negative coordinates are accepted here; RenderStill checks both against the image once
  // its size is known.
  const std::size_t comma = text.find(',');
  auto x = WholeNumber(std::string_view(text).substr(0, comma));
  auto y = comma == std::string::npos ? std::nullopt : WholeNumber(std::string_view(text).substr(comma + 1));
  if (!x || !y) throw Usage("--from-pixel " + text + ": expected X,Y");
  return {*x, *y};
}

// The highest --bitrate: 2 Tbit/s, below the highest rate any encoder
// here takes (libx264 counts in kbit/s in an int, about 2.1 Tbit/s).
constexpr int64_t kMaxBitRate = 2'000'000'000'000;

// Bits per second, with an optional k (thousand) or M (million) suffix.
int64_t ParseBitRate(const std::string& text) {
  // A view, so that dropping the suffix leaves `text` whole for the error messages.
  std::string_view digits = text;
  int64_t scale = 1;
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'M')) {
    scale = digits.back() == 'k' ? 1000 : 1000000;
    digits.remove_suffix(1);
  }
  auto value = WholeNumber(digits);
  if (!value || *value <= 0)
    throw Usage("--bitrate " + text + ": expected bits per second, such as 4000000, 4000k or 4M");
  // Dividing the limit instead of multiplying the value keeps the test free of overflow. For "4M"
  // the scale is 1000000, so 4 is compared with 2000000 and the result is 4000000; "2000001M" is
  // refused.
  if (*value > kMaxBitRate / scale)
    throw Usage("--bitrate " + text + ": above the highest rate, " + std::to_string(kMaxBitRate / 1000000) + "M");
  return *value * scale;
}

// "A-B": frames A to B, counted from 0, both included.
std::pair<int64_t, int64_t> ParseFrames(const std::string& text) {
  // The first dash is the separator, so "10-20" gives 10 and 20, while "-5-9" has an empty first
  // number and fails. "7-7" is valid and means a single frame.
  const std::size_t dash = text.find('-');
  auto first = WholeNumber(std::string_view(text).substr(0, dash));
  auto last = dash == std::string::npos ? std::nullopt : WholeNumber(std::string_view(text).substr(dash + 1));
  if (!first || !last || *first < 0 || *last < *first)
    throw Usage("--frames " + text + ": expected A-B, first and last frame counted from 0");
  return {*first, *last};
}

// An image sequence's frame rate: "25", "29.97" or "30000/1001". The
// usual NTSC rates written as decimals are the exact fractions.
std::pair<int, int> ParseFrameRate(const std::string& text) {
  const auto fail = [&] { return Usage("--fps " + text + ": expected frames per second, such as 25, 29.97 or 30000/1001"); };
  const std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    auto num = WholeNumber(std::string_view(text).substr(0, slash));
    auto den = WholeNumber(std::string_view(text).substr(slash + 1));
    // The upper limit on both terms also makes the casts to int below lossless.
    if (!num || !den || *num <= 0 || *den <= 0 || *num > 1000000 || *den > 1000000) throw fail();
    return {static_cast<int>(*num), static_cast<int>(*den)};
  }
  const std::size_t dot = text.find('.');
  auto whole = WholeNumber(std::string_view(text).substr(0, dot));
  int64_t thousandths = 0;
  if (dot != std::string::npos) {
    std::string fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > 3) throw fail();
    // Pads on the right so that the digits count thousandths: ".5" becomes "500" and ".97" becomes
    // "970". More than three digits were refused above rather than rounded.
    fraction.resize(3, '0');
    auto parsed = WholeNumber(fraction);
    if (!parsed) throw fail();
    thousandths = *parsed;
  }
  if (!whole || *whole < 0 || *whole > 1000) throw fail();
  // The rate is held in thousandths of a frame per second, so "29.97" is 29970 and the comparisons
  // below stay in integers.
  const int64_t rate = *whole * 1000 + thousandths;
  if (rate <= 0) throw fail();
  // Matches the exact rate cut or rounded up to thousandths. For 30, 30000000 / 1001 is 29970.03,
  // so 29970 and 29971 both become 30000/1001. Plain "30" is 30000, matches neither and stays
  // 30/1.
  for (const int ntsc : {24, 30, 48, 60, 120})
    if (rate == ntsc * 1000 * 1000 / 1001 || rate == (ntsc * 1000 * 1000 + 1000) / 1001) return {ntsc * 1000, 1001};
  // Reduces the fraction over 1000: "12.5" is 12500, the common divisor is 500, and the result is
  // 25/2.
  const int64_t divisor = std::gcd(rate, int64_t{1000});
  return {static_cast<int>(rate / divisor), static_cast<int>(1000 / divisor)};
}

// Copies into VideoOptions only what was given, so whatever is left out keeps that type's own
// default. The text options are parsed here, so a malformed one throws before RenderVideo starts.
void RenderClip(const RenderOptions& options, standalone::Host& host, bool progress) {
  VideoOptions video;
  // The parser lets through only these three words, so if none matches the option was absent and
  // the default mode stays.
  if (options.audio == "copy") video.audio = AudioMode::kCopy;
  if (options.audio == "transcode") video.audio = AudioMode::kTranscode;
  if (options.audio == "drop") video.audio = AudioMode::kDrop;
  if (!options.fps.empty()) video.frameRate = ParseFrameRate(options.fps);
  video.skipDamaged = options.skipDamaged;
  video.codec = options.codec;
  video.crf = options.crf;
  if (!options.bitRate.empty()) video.bitRate = ParseBitRate(options.bitRate);
  if (!options.frames.empty()) std::tie(video.firstFrame, video.lastFrame) = ParseFrames(options.frames);
  if (options.depth) video.depth = static_cast<Depth>(options.depth);
  video.progress = progress;
  video.memoryBudget = options.maxMemory;
  std::string error;
  // RenderVideo reports failure by a code and a text instead of throwing; both are carried over
  // unchanged into the CliError below. The callback passes the host's own result code back to it.
  const int code = RenderVideo(
      options.in, options.out, video,
      [&host](const Image& input, Image& output) { return host.RenderFrame(input, output); }, &error);
  if (code != kExitOk) throw CliError(static_cast<ExitCode>(code), error);
}

// Renders one image, and a second time for the matte if a sheet is wanted. Cheap refusals come
// first, then reading, then opening the outputs, so that mistakes in the options show before the
// render is paid for.
void RenderStill(const RenderOptions& options, standalone::Host& host, const ControlOptions& controls,
                 bool progress) {
  // Either may be null when the effect has no such control. That matters only if --from-pixel or
  // --sheet asks for it.
  const Control* fromControl = controls.control(kFromWord);
  const Control* matteControl = controls.control(kMatteWord);
  if (!options.codec.empty() || options.crf || !options.bitRate.empty() || !options.frames.empty() ||
      !options.audio.empty() || !options.fps.empty() || options.skipDamaged)
    throw Usage("--codec, --crf, --bitrate, --frames, --audio, --fps and --skip-damaged apply to clips only");
  std::optional<std::pair<int64_t, int64_t>> pick;
  if (!options.fromPixel.empty()) pick = ParsePoint(options.fromPixel);

  std::optional<Depth> renderDepth;
  if (options.depth) renderDepth = static_cast<Depth>(options.depth);
  FileImage file = ReadImageFile(options.in, {options.maxMemory, renderDepth, !options.sheet.empty()});
  // Refuse an unwritable format before spending time on the render.
  OutputFormat(options.out, file);
  if (!options.sheet.empty()) OutputFormat(options.sheet, file);
  // Both outputs are checked and their temporary files opened before the
  // render, and both are moved into place only once both are written.
  OutputSet outputs;
  // outFile is still used after the second Add, so OutputSet has to keep its earlier elements in
  // place as it grows.
  OutputFile& outFile = outputs.Add(options.out);
  OutputFile* sheetFile = options.sheet.empty() ? nullptr : &outputs.Add(options.sheet);

  if (pick) {
    const auto [x, y] = *pick;
    // Valid coordinates run from 0 to width - 1 and height - 1. This check also makes the casts to
    // int below fit, as both values lie under the image's own size.
    if (x < 0 || y < 0 || x >= file.width() || y >= file.height())
      throw Usage("--from-pixel " + options.fromPixel + ": outside the " + std::to_string(file.width()) +
                  "x" + std::to_string(file.height()) + " image");
    if (ParamRecord* from = fromControl ? host.ParamBySlot(fromControl->slot) : nullptr) {
      // The picked pixel supplies colour only. The control keeps its default alpha, as
      // ControlOptions::Apply also does for a colour typed as an option.
      const uint8_t alpha = from->u.color.defaultValue.alpha;
      from->u.color.value = PixelColour(file, static_cast<int>(x), static_cast<int>(y));
      from->u.color.value.alpha = alpha;
    }
  }

  // --depth wins; otherwise the file decides, which is possible only now that it has been read.
  // The input, result and matte all share this depth.
  const Depth depth = options.depth ? static_cast<Depth>(options.depth) : file.NaturalDepth();
  const Image input = ToHostImage(file, depth);
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity. It
  // has to follow PixelColour and ToHostImage, which are given the file with its pixels.
  std::vector<uint16_t>().swap(file.rgba);  // only the layout is needed from here on

  ProgressBar bar(progress);
  // The callback refers to `bar`, a local, while the host belongs to the session and outlives this
  // function. Leaving the callback set would leave the host with a dangling reference.
  host.SetProgress([&bar](int32_t done, int32_t start, int32_t end) { bar.Update(done, start, end); });
  struct ProgressDetach {
    standalone::Host& host;
    ~ProgressDetach() { host.SetProgress(nullptr); }
  } detach{host};  // before the bar goes, whatever happens
  // Shared by both passes: labels the bar, renders the same input and turns a nonzero code into a
  // CliError. Running out of memory has its own exit code.
  auto render = [&](const char* label, Image& output) {
    bar.Begin(label);
    if (const int32_t code = host.RenderFrame(input, output)) {
      if (code == kErrOutOfMemory)
        throw CliError(kExitOutOfMemory, "out of memory while rendering " + options.in);
      throw CliError(kExitRenderFailed,
                     "the effect failed to render " + options.in + " (error " + std::to_string(code) + ")");
    }
  };
  Image result(input.width(), input.height(), depth);
  render("render", result);
  // The sheet's matte: a second render with the matte view on.
  Image matte;
  ParamRecord* matteView = matteControl ? host.ParamBySlot(matteControl->slot) : nullptr;
  if (!options.sheet.empty()) {
    if (matteView == nullptr) throw CliError(kExitEffect, "the effect has no matte view for --sheet");
    matte = Image(input.width(), input.height(), depth);
    // The matte view is forced on for this pass only, and the user's own choice is put back
    // afterwards.
    const int32_t chosen = matteView->u.checkbox.value;
    matteView->u.checkbox.value = 1;
    render("matte", matte);
    matteView->u.checkbox.value = chosen;
  }
  bar.Finish();

  WriteImage(outFile, result, file);
  if (sheetFile) {
    // The panels run from left to right: input, result, matte. The pointers refer to locals, so no
    // pixels are copied to build the list.
    const Image* panels[] = {&input, &result, &matte};
    WriteImage(*sheetFile, SideBySide(panels), file);
  }
  outputs.Commit();
}

// Takes the date in UTC, by cutting the current time down to whole days, so around New Year it can
// differ from the local year.
int CurrentYear() {
  using namespace std::chrono;
  return static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
}

int RunOrThrow(int argc, char** argv) {
  // The controls are options of `render`, so the effect is loaded before
  // the command line is parsed: a first pass finds --effect alone.
  std::string effectPath = standalone::DefaultEffectPath();
  {
    CLI::App first;
    // Everything but --effect is unknown to this parser, so extras have to be tolerated.
    first.allow_extras();
    // Called without a name, this removes the built-in help option. Otherwise --help would end
    // this pass early, before the effect's controls could be added to the help text.
    first.set_help_flag();
    first.add_option("--effect", effectPath);
    try {
      first.parse(argc, argv);
    } catch (const CLI::ParseError&) {
      // The full parse below reports it.
    }
  }
  std::unique_ptr<EffectSession> session;
  std::optional<CliError> effectError;
  try {
    session = std::make_unique<EffectSession>(effectPath);
  } catch (const CliError& error) {
    // Kept instead of thrown, so that --help still works without an effect and the parse can go on
    // to tell help from a real run.
    effectError = error;
  }

  CLI::App app("Recolours images with the Huevane effect: pixels near the From colour take the To "
               "colour's hue (and, if chosen, its lightness and saturation).",
               "huevane");
  app.footer(ExitCodesHelp());
  app.require_subcommand(1);
  // Lets a subcommand hand options it does not know to the main command, so --effect may also
  // follow `render`.
  app.fallthrough();
  app.add_option("--effect", effectPath, "The effect library to load (default: huevane.so beside this program)")
      ->type_name("PATH");

  RenderOptions options;
  CLI::App* render = app.add_subcommand("render", "Recolour IN and write the result to OUT");
  render->add_option("IN", options.in, "Input image (PNG, TIFF, JPEG, EXR, ...) or clip")->required();
  render->add_option("OUT", options.out, "Output file; its extension names the format (default: the input's)")
      ->required();
  // The parser writes into this object's members while parsing, so it is built in place and has to
  // outlive app.parse. It stays empty if the effect did not load.
  std::optional<ControlOptions> controls;
  if (session) controls.emplace(*render, session->host().definitions());
  CLI::Option* fromPixel =
      render->add_option("--from-pixel", options.fromPixel,
                         "Take From from the input's pixel at X,Y (from 0, top left), as an eyedropper")
          ->type_name("X,Y");
  if (controls && controls->option(kFromWord)) fromPixel->excludes(controls->option(kFromWord));
  render->add_option("--depth", options.depth,
                     "Render at 8 or 16 bits (default: 16 for 16-bit and float files, else 8)")
      ->check(CLI::IsMember({8, 16}));
  render->add_option("--threads", options.threads, "Threads to render with (default: all cores)")
      ->check(CLI::Range(1, 1024));
  render->add_flag("-q,--quiet", options.quiet, "No progress bar");
  render->add_option_function<std::string>(
            "--max-memory",
            [&options](const std::string& text) {
              const std::optional<int64_t> bytes = ParseMemorySize(text);
              // ValidationError is a ParseError, so a bad size takes the same route as any other
              // usage mistake below.
              if (!bytes) throw CLI::ValidationError("--max-memory", text + ": expected a size such as 2G or 512M");
              options.maxMemory = *bytes;
            },
            "Refuse inputs that would need more memory than SIZE, such as 2G or 512M (default: half of this "
            "machine's memory, " + DescribeBytes(DefaultMemoryBudget()) + ")")
      ->type_name("SIZE");
  render->add_option("--sheet", options.sheet, "Also write input, result and matte side by side to FILE")
      ->type_name("FILE");
  const char* clips = "Clips";
  render->add_option("--codec", options.codec, "Video codec (default: a widely playable one)")->group(clips);
  CLI::Option* crf = render->add_option("--crf", options.crf,
                                        "Quality: constant rate factor (or quantiser) in the encoder's own range")
                          ->check(CLI::Range(0, 63))->group(clips);
  // A rate and a constant quality are two ways to steer the encoder, so giving both is a usage
  // error.
  render->add_option("--bitrate", options.bitRate, "Bits per second, such as 4000000, 4000k or 4M")
      ->type_name("RATE")->group(clips)->excludes(crf);
  render->add_option("--frames", options.frames, "Only frames A to B, counted from 0, both included")
      ->type_name("A-B")->group(clips);
  render->add_option("--audio", options.audio,
                     "copy, transcode or drop the audio (default: copy where the output holds it, else transcode)")
      ->check(CLI::IsMember({"copy", "transcode", "drop"}))->group(clips);
  render->add_option("--fps", options.fps, "An image sequence's frame rate, such as 25, 29.97 or 30000/1001 (default 25)")
      ->type_name("RATE")->group(clips);
  render->add_flag("--skip-damaged", options.skipDamaged,
                   "Image sequence to image sequence: copy a damaged frame's file unchanged instead of failing")
      ->group(clips);

  CLI::App* params = app.add_subcommand("params", "List the effect's controls as the host sees them");
  CLI::App* about = app.add_subcommand("about", "Show the effect's about text");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports a help request as an exception with exit code 0; app.exit prints the text.
    if (error.get_exit_code() == 0) {  // --help
      app.exit(error);
      if (effectError) std::cerr << "huevane: " << effectError->what() << " (its controls are not listed)\n";
      return kExitOk;
    }
    if (effectError) throw *effectError;  // unknown control options follow from it
    throw Usage(std::string(error.what()) + " (see huevane --help)");
  }
  // Past this point the effect has loaded, so `session` and `controls` are both set and can be
  // used unchecked.
  if (effectError) throw *effectError;

  standalone::Host& host = session->host();
  if (params->parsed()) {
    std::cout << DescribeControls(host.definitions());
  } else if (about->parsed()) {
    host.About();
    std::cout << ExpandAboutMarkers(host.message(), CurrentYear()) << '\n';
  } else if (render->parsed()) {
    // Goes before either render function, since they read the control values from the host.
    // RenderStill may then replace the From colour with the picked pixel.
    controls->Apply(host);
    host.SetThreads(options.threads);
    // The bar is drawn only for a person watching: when standard error goes to a file or pipe it
    // is off even without --quiet.
    const bool progress = !options.quiet && StandardErrorIsTerminal();
    if (IsVideoPath(options.in)) {
      if (!options.sheet.empty() || !options.fromPixel.empty())
        throw Usage("--sheet and --from-pixel apply to still images only");
      RenderClip(options, host, progress);
    } else {
      RenderStill(options, host, *controls, progress);
    }
  }
  return kExitOk;
}

}  // namespace

// Scans from left to right, replacing a marker where one starts and otherwise copying one byte.
// With year 2025, "#{copy} {{*CopyYear*}}" becomes "© 2025". Inserted text is not scanned again,
// and a marker that is cut short stays as it is.
std::string ExpandAboutMarkers(std::string_view text, int year) {
  const std::pair<std::string_view, std::string> markers[] = {
      {"#{cr}", "\n"}, {"#{copy}", "\u00a9"}, {"{{*CopyYear*}}", std::to_string(year)}};
  std::string expanded;
  while (!text.empty()) {
    bool replaced = false;
    for (const auto& [marker, replacement] : markers) {
      if (text.starts_with(marker)) {
        expanded += replacement;
        text.remove_prefix(marker.size());
        replaced = true;
        // `text` has moved on, so the search has to start again from the first marker.
        break;
      }
    }
    if (!replaced) {
      // Copying byte by byte keeps UTF-8 text intact, because the markers are plain ASCII and
      // cannot match inside a multi-byte character.
      expanded += text.front();
      text.remove_prefix(1);
    }
  }
  return expanded;
}

// These three give code outside this file access to the parsers above, which have internal
// linkage. They throw the same usage errors.
int64_t ParseBitRateOption(const std::string& text) { return ParseBitRate(text); }
std::pair<int64_t, int64_t> ParseFramesOption(const std::string& text) { return ParseFrames(text); }
std::pair<int64_t, int64_t> ParsePointOption(const std::string& text) { return ParsePoint(text); }

int Run(int argc, char** argv) noexcept {
  try {
    // Comes first, so that the handlers are in place before any output file is started.
    InstallInterruptCleanup();
    return RunOrThrow(argc, argv);
  } catch (...) {
    // Every failure ends here, once the stack has unwound: the temporary
    // file of OUT is gone and standard error is the user's again. The line
    // is built without allocating, as memory may have run out.
    const FailureReport failure = CurrentFailure();
    // Room for the longest message, the three dots and the NUL: 400 + 3 + 1 bytes.
    char message[kMaxMessageBytes + 4];
    ReadableLine(failure.message, message, sizeof message);
    char line[sizeof message + 16];
    const int length = std::snprintf(line, sizeof line, "huevane: %s\n", message);
    // snprintf returns the length it wanted to write, which may exceed the buffer, so the count is
    // capped at what `line` can hold without its NUL.
    if (length > 0) WriteStandardError({line, std::min(sizeof line - 1, static_cast<std::size_t>(length))});
    return failure.code;
  }
}

}  // namespace huevane::cli

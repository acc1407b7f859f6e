#include "cli/app.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>
#include <OpenImageIO/imageio.h>

#include "base/atomic_file.h"
#include "cli/control_options.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "base/error.h"
#include "base/standard_error.h"
#include "media/clip_frame.h"
#include "controls/colours.h"
#include "controls/controls.h"
#include "media/image_io.h"
#include "media/memory_budget.h"
#include "media/passes.h"
#include "controls/settings_file.h"
#include "controls/suggestions.h"
#include "media/still_image.h"
#include "media/video.h"
#include "preview/preview.h"
#include "runtime/host.h"

#ifndef HUEVANE_PROGRAM_VERSION
#error "HUEVANE_PROGRAM_VERSION (the project version) is defined by cli/CMakeLists.txt"
#endif

namespace huevane::cli {

using namespace huevane::controls;
using namespace huevane::media;
namespace {

using runtime::Depth;
using runtime::Image;

// The effect loaded and in the Ready state, with its controls defined;
// released when the session ends.
class EffectSession {
 public:
  explicit EffectSession(const std::string& path) {
    std::string error;
    library_ = runtime::EffectLibrary::Load(path, &error);
    if (!library_) throw Error(ErrorKind::kEffect, "cannot load the effect: " + error);
    host_ = std::make_unique<runtime::Host>(library_->entry());
    // The interface's out-of-memory code is out of memory here too.
    auto exitFor = [](int32_t code) { return code == kErrOutOfMemory ? ErrorKind::kOutOfMemory : ErrorKind::kEffect; };
    if (int32_t code = host_->GlobalInit()) {
      const bool hasMessage = (host_->out().outFlags & kOutFlagErrorMessage) != 0;
      throw Error(exitFor(code), "the effect failed to start (error " + std::to_string(code) + ")" +
                                        (hasMessage ? ": " + host_->message() : ""));
    }
    if (int32_t code = host_->DefineParams()) {
      host_->GlobalRelease();
      throw Error(exitFor(code),
                     "the effect failed to define its controls (error " + std::to_string(code) + ")");
    }
  }
  ~EffectSession() { host_->GlobalRelease(); }
  EffectSession(const EffectSession&) = delete;
  EffectSession& operator=(const EffectSession&) = delete;

  runtime::Host& host() { return *host_; }

 private:
  std::unique_ptr<runtime::EffectLibrary> library_;
  std::unique_ptr<runtime::Host> host_;
};

// Options of `render` other than the effect's controls.
struct RenderOptions {
  std::string in, out, sheet, fromPixel;
  int depth = 0;    // 0: the input's natural depth
  int threads = 0;  // 0: all cores
  bool quiet = false;
  bool verbose = false;
  std::string codec, bitRate, frames, audio, fps;
  std::optional<int> crf;
  bool skipDamaged = false;
  int64_t maxMemory = 0;  // bytes; 0: DefaultMemoryBudget()
  std::string settings, saveSettings;
  std::vector<std::string> replace;  // FROM:TO pairs
  std::optional<int64_t> fromFrame;
  std::string part, layer, colourSpace, colourConfig, alpha;
  int sheetWidth = 2048;
};

Error Usage(const std::string& message) { return Error(ErrorKind::kInvalidArgument, message); }

std::optional<int64_t> WholeNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "X,Y", both whole numbers.
std::pair<int64_t, int64_t> ParsePoint(const std::string& text) {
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
  std::string_view digits = text;
  int64_t scale = 1;
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'M')) {
    scale = digits.back() == 'k' ? 1000 : 1000000;
    digits.remove_suffix(1);
  }
  auto value = WholeNumber(digits);
  if (!value || *value <= 0)
    throw Usage("--bitrate " + text + ": expected bits per second, such as 4000000, 4000k or 4M");
  if (*value > kMaxBitRate / scale)
    throw Usage("--bitrate " + text + ": above the highest rate, " + std::to_string(kMaxBitRate / 1000000) + "M");
  return *value * scale;
}

// "A-B": frames A to B, counted from 0, both included.
std::pair<int64_t, int64_t> ParseFrames(const std::string& text) {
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
    if (!num || !den || *num <= 0 || *den <= 0 || *num > 1000000 || *den > 1000000) throw fail();
    return {static_cast<int>(*num), static_cast<int>(*den)};
  }
  const std::size_t dot = text.find('.');
  auto whole = WholeNumber(std::string_view(text).substr(0, dot));
  int64_t thousandths = 0;
  if (dot != std::string::npos) {
    std::string fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > 3) throw fail();
    fraction.resize(3, '0');
    auto parsed = WholeNumber(fraction);
    if (!parsed) throw fail();
    thousandths = *parsed;
  }
  if (!whole || *whole < 0 || *whole > 1000) throw fail();
  const int64_t rate = *whole * 1000 + thousandths;
  if (rate <= 0) throw fail();
  for (const int ntsc : {24, 30, 48, 60, 120})
    if (rate == ntsc * 1000 * 1000 / 1001 || rate == (ntsc * 1000 * 1000 + 1000) / 1001) return {ntsc * 1000, 1001};
  const int64_t divisor = std::gcd(rate, int64_t{1000});
  return {static_cast<int>(rate / divisor), static_cast<int>(1000 / divisor)};
}

// The colour --from-pixel picked, as pass 0's From.
void PickFrom(std::vector<SettingsPass>& passes, const std::vector<Control>& controls, const Pixel8& colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  passes.front() = Overridden(passes.front(), {{{std::string(kFromWord), text}}}, controls);
}

// libraryThreads: the decoder's and the encoder's threads (0: as many as
// they find useful).
void RenderClip(const RenderOptions& options, PassRenderer& renderer, std::vector<SettingsPass>& passes,
                const std::vector<Control>& controls, int libraryThreads, bool progress) {
  if (!options.fromPixel.empty()) {
    const auto [x, y] = ParsePoint(options.fromPixel);
    PickFrom(passes, controls,
             ClipPixel(options.in, options.fromFrame, x, y, "--from-pixel " + options.fromPixel, libraryThreads));
  }
  VideoOptions video;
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
  ProgressBar bar(progress);
  video.progress = &bar;
  video.verbose = options.verbose;
  video.memoryBudget = options.maxMemory;
  video.threads = libraryThreads;
  // A signal stops the run at its next frame, its outputs left as they were.
  InterruptScope interruptScope;
  video.interrupted = Interrupted;
  RenderVideo(options.in, options.out, video,
              [&renderer](const Image& input, Image& output) { return renderer.Render(input, output); });
}

void RenderStill(const RenderOptions& options, PassRenderer& renderer,
                 std::vector<SettingsPass>& passes, const std::vector<Control>& controls, bool progress) {
  const bool hasFrom = std::any_of(controls.begin(), controls.end(),
                                   [](const Control& c) { return c.word == kFromWord; });
  const bool hasMatte = std::any_of(controls.begin(), controls.end(),
                                    [](const Control& c) { return c.word == kMatteWord; });
  if (!options.codec.empty() || options.crf || !options.bitRate.empty() || !options.frames.empty() ||
      options.fromFrame || !options.audio.empty() || !options.fps.empty() || options.skipDamaged)
    throw Usage("--codec, --crf, --bitrate, --frames, --from-frame, --audio, --fps and --skip-damaged apply to "
                "clips only");
  std::optional<std::pair<int64_t, int64_t>> pick;
  if (!options.fromPixel.empty()) pick = ParsePoint(options.fromPixel);

  StillOptions still;
  if (options.depth) still.depth = static_cast<Depth>(options.depth);
  still.part = options.part;
  still.layer = options.layer;
  still.colourSpace = options.colourSpace;
  still.colourConfig = options.colourConfig;
  if (options.alpha == "straight") still.alpha = AlphaMode::kStraight;
  if (options.alpha == "premultiplied") still.alpha = AlphaMode::kPremultiplied;
  still.sheetWidth = options.sheetWidth;

  const PlannedOutputs planned{&options.out, &options.sheet};
  ProgressBar bar(progress);
  RunMemory memory{.budget = options.maxMemory,
                   .depth = still.depth,
                   .sheet = !options.sheet.empty(),
                   .sheetWidth = options.sheetWidth,
                   .progress = [&bar](int64_t done, int64_t total) {
                     bar.Update(static_cast<int32_t>(done * 1000 / std::max<int64_t>(1, total)), 0, 1000);
                   }};
  bar.Begin("read");
  const FileImage file = ReadImageFile(options.in, memory);
  // Refuse an unwritable format before spending time on the render.
  OutputFormat(options.out, file);
  if (!options.sheet.empty()) OutputFormat(options.sheet, file);
  // Both outputs are checked and their temporary files opened before the
  // render, and both are moved into place only once both are written.
  OutputSet outputs;
  OutputFile& outFile = outputs.Add(options.out);
  OutputFile* sheetFile = options.sheet.empty() ? nullptr : &outputs.Add(options.sheet);

  if (pick) {
    // In the picture as displayed (its orientation applied).
    const auto [x, y] = *pick;
    const auto [width, height] = DisplayedSize(file, still);
    if (x < 0 || y < 0 || x >= width || y >= height)
      throw Usage("--from-pixel " + options.fromPixel + ": outside the " + std::to_string(width) + "x" +
                  std::to_string(height) + " image");
    if (hasFrom) PickFrom(passes, controls, PickColour(file, static_cast<int>(x), static_cast<int>(y), still));
  }

  auto check = [&](int32_t code) {
    if (code == 0) return;
    if (code == kErrOutOfMemory) throw Error(ErrorKind::kOutOfMemory, "out of memory while rendering " + options.in);
    throw Error(ErrorKind::kRender,
                   "the effect failed to render " + options.in + " (error " + std::to_string(code) + ")");
  };
  const StillRenderer render = [&](const Image& input, Image& output) { check(renderer.Render(input, output)); };
  // The sheet's matte: the passes rendered again with the matte view on,
  // the largest of their mattes per pixel.
  if (sheetFile) {
    if (!hasMatte) throw Error(ErrorKind::kEffect, "the effect has no matte view for --sheet");
    still.sheet = sheetFile;
    still.matte = [&](const Image& input, Image& output) { check(renderer.RenderMatte(input, output)); };
  }
  still.progress = &bar;
  RenderImageTo(outFile, file, render, still);
  bar.Finish();
  outputs.Commit();
}

// The passes of a render: from --settings (the command line's controls
// overriding a single pass), one per --replace pair (with the command
// line's other controls), or the command line's controls as one pass.
// Checks every value, naming where it came from.
std::vector<SettingsPass> PassesOf(const RenderOptions& options, const SettingsPass& given,
                                   const std::vector<Control>& controls, runtime::Host& host) {
  std::vector<SettingsPass> passes;
  if (!options.settings.empty()) {
    if (!options.replace.empty())
      throw Usage("--replace with --settings: give the passes one way (as passes in the settings file)");
    passes = ReadSettingsFile(options.settings, controls);
    if (passes.size() > 1 && (!given.values.empty() || !options.fromPixel.empty())) {
      // Which of the passes an option is meant for cannot be told, and
      // changing them all would rarely be right: the file says it instead.
      const std::string option = given.values.empty() ? "--from-pixel" : "--" + given.values.front().first;
      throw Usage(option + " with the " + std::to_string(passes.size()) + " passes of " + options.settings +
                  ": set it in the pass it belongs to (the command line overrides a settings file of one pass "
                  "only)");
    }
    passes.front() = Overridden(passes.front(), given, controls);
    return passes;
  }
  if (options.replace.empty()) {
    ApplyPass(host, controls, given);
    return {given};
  }
  for (const auto& [word, value] : given.values) {
    if (word == kFromWord || word == "to")
      throw Usage("--" + word + " with --replace: each --replace FROM:TO gives its own From and To");
  }
  if (!options.fromPixel.empty()) throw Usage("--from-pixel with --replace: each --replace FROM:TO gives its own From");
  for (const std::string& pair : options.replace) {
    const std::string where = "--replace " + pair;
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos || pair.find(':', colon + 1) != std::string::npos)
      throw Usage(where + ": expected FROM:TO, two colours such as orange:#8020ff");
    const std::string from = pair.substr(0, colon), to = pair.substr(colon + 1);
    for (const std::string& colour : {from, to}) {
      std::string problem;
      if (!ParseColour(colour, &problem)) throw Usage(where + ": " + colour + ": not a colour: " + problem);
    }
    passes.push_back(Overridden(given, {{{std::string(kFromWord), from}, {"to", to}}}, controls));
    ApplyPass(host, controls, passes.back(), where);
  }
  return passes;
}

// An argument that CLI11 reads as a value even when it starts with "-".
bool IsNumber(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The option words of a command, as "--word" and "-w".
std::vector<std::string> OptionNames(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// For a command line that did not parse: the first unknown option or
// command, with the known one nearest to it when there is one, such as
// "unknown option --hue-tolerence; did you mean --hue-tolerance?". Empty
// when every word is known (CLI11's own message says what is wrong then).
std::string UnknownWord(const CLI::App& app, int argc, char** argv) {
  const CLI::App* command = nullptr;
  std::vector<std::string> commands;
  for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
  std::vector<std::string> known = OptionNames(app);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("-") && !IsNumber(arg)) {
      const std::string name(arg.substr(0, arg.find('=')));
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      const std::optional<std::string> nearest = NearestWord(name, known);
      return "unknown option " + name +
             (nearest ? "; did you mean " + *nearest + "?"
                      : " (see huevane " + (command ? command->get_name() + " " : std::string()) + "--help)");
    }
    if (command != nullptr) continue;  // a value or a positional argument
    if (i > 1 && std::string_view(argv[i - 1]) == "--effect") continue;
    if (std::find(commands.begin(), commands.end(), std::string(arg)) != commands.end()) {
      command = app.get_subcommand(std::string(arg));
      const std::vector<std::string> own = OptionNames(*command);
      known.insert(known.end(), own.begin(), own.end());
      continue;
    }
    const std::optional<std::string> nearest = NearestWord(arg, commands);
    return "unknown command " + std::string(arg) +
           (nearest ? "; did you mean " + *nearest + "?" : " (the commands are render, params and about)");
  }
  return "";
}

// "huevane 1.0.0" and the loaded effect as it describes itself: the first
// line of its about text and the version word GlobalInit declared.
std::string VersionText(runtime::Host* host, const std::string& effectPath) {
  std::string text = "huevane " HUEVANE_PROGRAM_VERSION "\n";
  if (host == nullptr) return text;
  host->About();
  std::string about = ExpandAboutMarkers(host->message(), 0);
  about = about.substr(0, about.find('\n'));
  char word[16];
  std::snprintf(word, sizeof word, "0x%08x", static_cast<unsigned>(host->out().version));
  return text + "effect: " + about + " (version word " + word + "), " + effectPath + "\n";
}

int CurrentYear() {
  using namespace std::chrono;
  return static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
}

int RunOrThrow(int argc, char** argv) {
  // The controls are options of `render`, so the effect is loaded before
  // the command line is parsed: a first pass finds --effect alone.
  std::string effectPath = runtime::DefaultEffectPath();
  bool showVersion = false;
  {
    CLI::App first;
    first.allow_extras();
    first.set_help_flag();
    first.add_option("--effect", effectPath);
    first.add_flag("--version", showVersion);
    try {
      first.parse(argc, argv);
    } catch (const CLI::ParseError&) {
      // The full parse below reports it.
    }
  }
  std::unique_ptr<EffectSession> session;
  std::optional<Error> effectError;
  try {
    session = std::make_unique<EffectSession>(effectPath);
  } catch (const Error& error) {
    effectError = error;
  }
  if (showVersion) {
    std::cout << VersionText(session ? &session->host() : nullptr, effectPath) << std::flush;
    if (effectError) throw *effectError;
    return kExitOk;
  }

  CLI::App app("Recolours images with the Huevane effect: pixels near the From colour take the To "
               "colour's hue (and, if chosen, its lightness and saturation).",
               "huevane");
  app.footer(ExitCodesHelp());
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--effect", effectPath, "The effect library to load (default: huevane.so beside this program)")
      ->type_name("PATH");
  app.add_flag("--version", showVersion, "Show the program's version and the effect's");

  RenderOptions options;
  CLI::App* render = app.add_subcommand("render", "Recolour IN and write the result to OUT");
  render->add_option("IN", options.in, "Input image (PNG, TIFF, JPEG, EXR, ...) or clip")->required();
  render->add_option("OUT", options.out, "Output file; its extension names the format (default: the input's)")
      ->required();
  std::optional<ControlOptions> controls;
  if (session) controls.emplace(*render, session->host().definitions());
  CLI::Option* fromPixel =
      render->add_option("--from-pixel", options.fromPixel,
                         "Take From from the input's pixel at X,Y (from 0, top left), as an eyedropper")
          ->type_name("X,Y");
  if (controls && controls->option(kFromWord)) fromPixel->excludes(controls->option(kFromWord));
  render->add_option("--from-frame", options.fromFrame,
                     "With --from-pixel on a clip: the frame to pick from (default: the first)")
      ->type_name("N")->check(CLI::NonNegativeNumber.description(""));
  render->add_option("--settings", options.settings,
                     "Apply the passes of a settings file (JSON), each on the previous one's result; the "
                     "controls given here override a file of one pass")
      ->type_name("FILE");
  render->add_option("--replace", options.replace,
                     "One pass from FROM to TO per pair, such as orange:#8020ff, with the other controls given "
                     "here (repeatable)")
      ->type_name("FROM:TO")
      ->allow_extra_args(false);  // one pair per --replace, so that IN and OUT may follow
  render->add_option("--save-settings", options.saveSettings,
                     "Also write the settings this run used to FILE, for --settings")
      ->type_name("FILE");
  render->add_option("--depth", options.depth,
                     "Render at 8 or 16 bits (default: 16 for 16-bit and float files, else 8)")
      ->check(CLI::IsMember({8, 16}));
  render->add_option("--threads", options.threads, "Threads to render with (default: all cores)")
      ->check(CLI::Range(1, 1024));
  render->add_flag("-q,--quiet", options.quiet, "No progress bar");
  render->add_flag("-v,--verbose", options.verbose, "A clip's stage times (busy and waiting) at the end");
  render->add_option_function<std::string>(
            "--max-memory",
            [&options](const std::string& text) {
              const std::optional<int64_t> bytes = ParseMemorySize(text);
              if (!bytes) throw CLI::ValidationError("--max-memory", text + ": expected a size such as 2G or 512M");
              options.maxMemory = *bytes;
            },
            "Refuse inputs that would need more memory than SIZE, such as 2G or 512M (default: half of this "
            "machine's memory, " + DescribeBytes(DefaultMemoryBudget()) + ")")
      ->type_name("SIZE");
  render->add_option("--sheet", options.sheet, "Also write input, result and matte side by side to FILE")
      ->type_name("FILE");
  const char* images = "Images";
  render->add_option("--sheet-width", options.sheetWidth, "The widest panel of --sheet, in pixels (default: 2048)")
      ->check(CLI::Range(1, 32768))->type_name("N")->group(images);
  render->add_option("--part", options.part,
                     "The part of a multi-part file to render, by index (from 0) or name (default: the first)")
      ->type_name("PART")->group(images);
  render->add_option("--layer", options.layer, "Render the layer NAME (channels NAME.R, NAME.G, NAME.B)")
      ->type_name("NAME")->group(images);
  render->add_option("--colorspace", options.colourSpace,
                     "The input's colour space (default: its metadata's; linear for EXR and HDR, else sRGB)")
      ->type_name("NAME")->group(images);
  render->add_option("--colorconfig", options.colourConfig, "An OpenColorIO config file for --colorspace")
      ->type_name("FILE")->group(images);
  render->add_option("--alpha", options.alpha,
                     "The input's alpha: straight or premultiplied (default: as the format says)")
      ->check(CLI::IsMember({"straight", "premultiplied"}))->group(images);
  const char* clips = "Clips";
  render->add_option("--codec", options.codec, "Video codec (default: a widely playable one)")->group(clips);
  CLI::Option* crf = render->add_option("--crf", options.crf,
                                        "Quality: constant rate factor (or quantiser) in the encoder's own range")
                          ->check(CLI::Range(0, 63))->group(clips);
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

  preview::PreviewOptions previewOptions;
  CLI::App* preview = app.add_subcommand("preview", "Tune the controls by eye in a web browser, on IN");
  preview->add_option("IN", previewOptions.input, "Input image or clip")->required();
  std::optional<ControlOptions> previewControls;
  if (session) previewControls.emplace(*preview, session->host().definitions());
  preview->add_option("--port", previewOptions.port, "Port to serve the page on (default: any free one)")
      ->check(CLI::Range(1, 65535));
  preview->add_option("--listen", previewOptions.listen, "Address to serve on (default: 127.0.0.1, this machine only)")
      ->type_name("ADDRESS");
  bool noOpen = false;
  preview->add_flag("--no-open", noOpen, "Only print the page's address; do not open a browser");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {  // --help
      app.exit(error);
      if (effectError) std::cerr << "huevane: " << effectError->what() << " (its controls are not listed)\n";
      return kExitOk;
    }
    if (effectError) throw *effectError;  // unknown control options follow from it
    if (const std::string unknown = UnknownWord(app, argc, argv); !unknown.empty()) throw Usage(unknown);
    throw Usage(std::string(error.what()) + " (see huevane --help)");
  }
  if (effectError) throw *effectError;

  runtime::Host& host = session->host();
  if (params->parsed()) {
    std::cout << DescribeControls(host.definitions());
  } else if (about->parsed()) {
    host.About();
    std::cout << ExpandAboutMarkers(host.message(), CurrentYear()) << '\n';
  } else if (preview->parsed()) {
    previewOptions.open = !noOpen;
    previewOptions.effectPath = effectPath;
    std::vector<ParamRecord> asDefined = host.definitions();
    previewControls->Apply(host);
    preview::RunPreview(host, previewOptions, std::move(asDefined));
    return kExitOk;
  } else if (render->parsed()) {
    controls->Apply(host);  // checks the controls given here, naming their options
    const std::vector<Control> controlList = ControlsOf(host.definitions());
    std::vector<SettingsPass> passes = PassesOf(options, {controls->Given()}, controlList, host);
    if (options.fromFrame && options.fromPixel.empty()) throw Usage("--from-frame goes with --from-pixel");
    // Every pool the run starts: the host's, OpenImageIO's (and OpenEXR's
    // through it) and, in RenderClip, the decoder's and the encoder's.
    // A bound of as many threads as cores, or more, leaves the libraries'
    // own defaults (one thread per core) as they are: their pools start
    // every thread they are given at once.
    host.SetThreads(options.threads);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int libraryThreads = options.threads > 0 && options.threads < cores ? options.threads : 0;
    if (libraryThreads > 0) {
      OIIO::attribute("threads", libraryThreads);
      OIIO::attribute("exr_threads", libraryThreads);
    }
    PassRenderer renderer(host, controlList, passes);
    const bool progress = !options.quiet && StandardErrorIsTerminal();
    if (IsVideoPath(options.in)) {
      if (!options.sheet.empty()) throw Usage("--sheet applies to still images only");
      if (!options.part.empty() || !options.layer.empty() || !options.colourSpace.empty() ||
          !options.colourConfig.empty() || !options.alpha.empty())
        throw Usage("--part, --layer, --colorspace, --colorconfig and --alpha apply to still images only");
      RenderClip(options, renderer, passes, controlList, libraryThreads, progress);
    } else {
      RenderStill(options, renderer, passes, controlList, progress);
    }
    if (!options.saveSettings.empty()) WriteSettingsFile(options.saveSettings, passes, controlList);
  }
  return kExitOk;
}

}  // namespace

int64_t ParseBitRateOption(const std::string& text) { return ParseBitRate(text); }
std::pair<int64_t, int64_t> ParseFramesOption(const std::string& text) { return ParseFrames(text); }
std::pair<int64_t, int64_t> ParsePointOption(const std::string& text) { return ParsePoint(text); }

int Run(int argc, char** argv) noexcept {
  try {
    InstallInterruptHandling();
    return RunOrThrow(argc, argv);
  } catch (...) {
    // Every failure ends here, once the stack has unwound: the temporary
    // file of OUT is gone and standard error is the user's again. The line
    // is built without allocating, as memory may have run out.
    const FailureReport failure = CurrentFailure();
    char message[kMaxMessageBytes + 4];
    ReadableLine(failure.message, message, sizeof message);
    char line[sizeof message + 16];
    const int length = std::snprintf(line, sizeof line, "huevane: %s\n", message);
    if (length > 0) WriteStandardError({line, std::min(sizeof line - 1, static_cast<std::size_t>(length))});
    return ExitCodeOf(failure.kind);
  }
}

}  // namespace huevane::cli

#include "cli/app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <tuple>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "base/standard_error.h"
#include "cli/composite_options.h"
#include "cli/effect_session.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/region_pick.h"
#include "cli/render_command.h"
#include "controls/controls.h"
#include "controls/settings_file.h"
#include "media/clip_frame.h"
#include "media/image_io.h"
#include "media/region.h"
#include "media/still_image.h"
#include "media/video.h"
#include "media/video_io.h"
#include "preview/preview.h"
#include "runtime/host.h"

#ifndef HUEVANE_PROGRAM_VERSION
#error "HUEVANE_PROGRAM_VERSION (the project version) is defined by cli/CMakeLists.txt"
#endif

namespace huevane::cli {

namespace {

// "huevane 1.0.0" and the loaded effect as it describes itself: the first
// line of its about text and the version word GlobalInit declared.
std::string VersionText(runtime::Host* host, const std::string& effectPath) {
  std::string text = "huevane " HUEVANE_PROGRAM_VERSION "\n";
  if (host == nullptr) return text;
  host->About();
  std::string about = controls::ExpandAboutMarkers(host->message(), 0);
  about = about.substr(0, about.find('\n'));
  char word[16];
  std::snprintf(word, sizeof word, "0x%08x", static_cast<unsigned>(host->out().version));
  return text + "effect: " + about + " (version word " + word + "), " + effectPath + "\n";
}

int CurrentYear() {
  using namespace std::chrono;
  return static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
}

// What the first pass over the arguments finds: --effect and --version
// alone, everything else left for the full parse.
struct EarlyOptions {
  std::string effectPath = runtime::DefaultEffectPath();
  bool showVersion = false;
};

EarlyOptions ReadEarlyOptions(int argc, char** argv) {
  EarlyOptions early;
  CLI::App first;
  first.allow_extras();
  first.set_help_flag();
  first.add_option("--effect", early.effectPath);
  first.add_flag("--version", early.showVersion);
  try {
    first.parse(argc, argv);
  } catch (const CLI::ParseError&) {
    // The full parse reports it.
  }
  return early;
}

// The effect as loaded, or why it could not be: the error waits until
// the command line says whether the effect is needed (--help and
// --version work without it).
struct LoadedEffect {
  std::unique_ptr<EffectSession> session;
  std::optional<Error> error;
};

LoadedEffect LoadEffect(const std::string& path) {
  LoadedEffect loaded;
  try {
    loaded.session = std::make_unique<EffectSession>(path);
  } catch (const Error& error) {
    loaded.error = error;
  }
  return loaded;
}

// Parses the full command line; false when it was --help, which is then
// printed. Throws the usage error of a command line that did not parse,
// or the effect's error when the effect did not load.
bool ParseCommandLine(CommandLine& commandLine, int argc, char** argv, const std::optional<Error>& effectError) {
  try {
    commandLine.app.parse(argc, argv);
  } catch (const Error&) {  // a value an option's own check refused
    if (effectError) throw *effectError;
    if (const std::string unknown = UnknownWord(commandLine.app, argc, argv); !unknown.empty()) throw Usage(unknown);
    throw;
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {  // --help
      commandLine.app.exit(error);
      if (effectError) std::cerr << "huevane: " << effectError->what() << " (its controls are not listed)\n";
      return false;
    }
    if (effectError) throw *effectError;  // unknown control options follow from it
    if (const std::string unknown = UnknownWord(commandLine.app, argc, argv); !unknown.empty()) throw Usage(unknown);
    throw Usage(ParseErrorMessage(commandLine, error, argc, argv));
  }
  // Planning and joining need no effect.
  if (effectError && !commandLine.plan->parsed() && !commandLine.join->parsed()) throw *effectError;
  if (commandLine.render->parsed()) FinishRenderPositionals(commandLine, argc, argv);
  return true;
}

// The passes the page starts with, as `render` would render them with the
// same options: a settings file's (the controls given here overriding a
// file of one pass), else the controls given as one pass; From taken from
// --from-pixel, boxes resolved into values.
std::vector<controls::SettingsPass> PreviewPasses(const RenderOptions& input, const preview::PreviewOptions& options,
                                                  const ControlOptions& given,
                                                  const std::vector<controls::Control>& controls,
                                                  runtime::Host& host, std::string& passesFrom) {
  using controls::SettingsPass;
  SettingsPass over{given.Given()};
  over.fromRegion = input.fromRegion;
  over.fitTolerance = input.fitTolerance;
  std::vector<SettingsPass> passes;
  if (!input.replace.empty()) {
    // One pass per pair, as render makes them (and refuses them with
    // --settings, --from, --to or a picked From), each over every control's
    // value given or defined.
    const SettingsPass base = controls::PassOf(host, controls);
    passes = PassesOf(input, over, controls, host, passesFrom);
    for (SettingsPass& pass : passes) pass = controls::Overridden(base, pass, controls);
  } else if (!input.settings.empty()) {
    passes = controls::ReadSettingsFile(input.settings, controls, &passesFrom);
    if (passes.size() > 1 && (!over.values.empty() || !input.fromPixel.empty() || !input.fromRegion.empty() ||
                              input.fitTolerance)) {
      const std::string option = !over.values.empty()        ? "--" + over.values.front().first
                                 : !input.fromPixel.empty()  ? "--from-pixel"
                                 : !input.fromRegion.empty() ? "--from-region"
                                                             : "--fit-tolerance";
      throw Usage(option + " with the " + std::to_string(passes.size()) + " passes of " + input.settings +
                  ": set it in the pass it belongs to (the command line overrides a settings file of one pass "
                  "only)");
    }
    passes.front() = controls::Overridden(passes.front(), over, controls);
  } else {
    SettingsPass pass = controls::PassOf(host, controls);
    pass.fromRegion = over.fromRegion;
    pass.fitTolerance = over.fitTolerance;
    passes.push_back(std::move(pass));
  }
  if (!input.passesFrom.empty()) passesFrom = input.passesFrom;
  if (input.fitTolerance && input.fromRegion.empty() && !HasRegions(passes))
    throw Usage("--fit-tolerance goes with --from-region");
  if (input.fromFrame && input.fromPixel.empty() && !HasRegions(passes))
    throw Usage("--from-frame goes with --from-pixel or --from-region");
  const bool clip = media::IsVideoPath(options.input);
  std::optional<media::FileImage> file;
  if (!clip && (!input.fromPixel.empty() || HasRegions(passes))) file = media::ReadImageFile(options.input);
  if (!input.fromPixel.empty()) {
    const auto [x, y] = ParsePoint(input.fromPixel);
    Pixel8 colour{};
    if (clip) {
      colour = media::ClipPixel(options.input, input.fromFrame, x, y, "--from-pixel " + input.fromPixel);
    } else {
      const auto [width, height] = media::DisplayedSize(*file, options.still);
      if (x < 0 || y < 0 || x >= width || y >= height)
        throw Usage("--from-pixel " + input.fromPixel + ": outside the " + std::to_string(width) + "x" +
                    std::to_string(height) + " image");
      colour = media::PickColour(*file, static_cast<int>(x), static_cast<int>(y), options.still);
    }
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
    passes.front() = controls::Overridden(passes.front(), {{{std::string(controls::kFromWord), text}}}, controls);
  }
  ResolveRegions(
      passes, controls, host,
      [&] {
        if (clip)
          return media::ClipFrameImage(options.input, input.fromFrame,
                                       input.fromRegion.empty() ? "from-region" : "--from-region " + input.fromRegion);
        media::StillOptions eight = options.still;
        eight.depth = runtime::Depth::k8;
        return media::WorkingImage(*file, eight);
      },
      input.fromFrame.value_or(0), input.fromRegion);
  return passes;
}

void RunPreview(CommandLine& commandLine, runtime::Host& host) {
  preview::PreviewOptions& options = commandLine.previewOptions;
  const RenderOptions& input = commandLine.previewInput;
  options.open = !commandLine.noOpen;
  options.effectPath = commandLine.effectPath;
  std::vector<ParamRecord> asDefined = host.definitions();
  commandLine.previewControls->Apply(host);
  // The input read as render reads it, and the same options passed on to
  // the full render.
  const bool clip = media::IsVideoPath(options.input);
  if (clip && (!input.part.empty() || !input.layer.empty() || !input.colourSpace.empty() ||
               !input.colourConfig.empty() || !input.alpha.empty()))
    throw Usage("--part, --layer, --colorspace, --colorconfig and --alpha apply to still images only");
  if (!clip && !input.fps.empty()) throw Usage("--fps applies to clips only");
  options.still.part = input.part;
  options.still.layer = input.layer;
  options.still.colourSpace = input.colourSpace;
  options.still.colourConfig = input.colourConfig;
  if (input.alpha == "straight") options.still.alpha = media::AlphaMode::kStraight;
  if (input.alpha == "premultiplied") options.still.alpha = media::AlphaMode::kPremultiplied;
  if (!input.fps.empty()) std::tie(options.rateNum, options.rateDen) = ParseFrameRate(input.fps);
  media::VideoOptions stated;
  stated.inputMatrix = input.inputMatrix;
  stated.inputRange = input.inputRange;
  stated.inputPrimaries = input.inputPrimaries;
  stated.inputTransfer = input.inputTransfer;
  options.stated = media::StatedColoursOf(stated);
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"--part", &input.part},
                                    {"--layer", &input.layer},
                                    {"--colorspace", &input.colourSpace},
                                    {"--colorconfig", &input.colourConfig},
                                    {"--alpha", &input.alpha},
                                    {"--fps", &input.fps},
                                    {"--input-matrix", &input.inputMatrix},
                                    {"--input-range", &input.inputRange},
                                    {"--input-primaries", &input.inputPrimaries},
                                    {"--input-transfer", &input.inputTransfer}})
    if (!value->empty()) options.inputArguments.insert(options.inputArguments.end(), {name, *value});
  const std::vector<controls::Control> controlList = controls::ControlsOf(asDefined);
  options.passes = PreviewPasses(input, options, *commandLine.previewControls, controlList, host, options.passesFrom);
  // The region, feathers and mask, from the settings file and the options
  // over it, checked as render checks them.
  controls::CompositeKeys keys;
  options.composite = CompositeOf(input, keys);
  preview::RunPreview(host, options, std::move(asDefined));
}

// The command the command line chose, with the effect loaded.
int RunCommand(CommandLine& commandLine, runtime::Host& host) {
  if (commandLine.params->parsed()) {
    std::cout << controls::DescribeControls(host.definitions());
  } else if (commandLine.about->parsed()) {
    host.About();
    std::cout << controls::ExpandAboutMarkers(host.message(), CurrentYear()) << '\n';
  } else if (commandLine.preview->parsed()) {
    RunPreview(commandLine, host);
  } else if (commandLine.render->parsed()) {
    return RunRender(commandLine.renderOptions, *commandLine.renderControls, host);
  }
  return kExitOk;
}

int RunOrThrow(int argc, char** argv) {
  // The controls are options of `render`, so the effect is loaded before
  // the command line is parsed: a first pass finds --effect alone.
  const EarlyOptions early = ReadEarlyOptions(argc, argv);
  LoadedEffect effect = LoadEffect(early.effectPath);
  if (early.showVersion) {
    std::cout << VersionText(effect.session ? &effect.session->host() : nullptr, early.effectPath) << std::flush;
    if (effect.error) throw *effect.error;
    return kExitOk;
  }
  CommandLine commandLine(early.effectPath, effect.session ? &effect.session->host().definitions() : nullptr);
  if (!ParseCommandLine(commandLine, argc, argv, effect.error)) return kExitOk;
  if (commandLine.plan->parsed()) return RunPlan(commandLine.planOptions);
  if (commandLine.join->parsed()) return RunJoin(commandLine.joinOptions);
  return RunCommand(commandLine, effect.session->host());
}

}  // namespace

int Run(int argc, char** argv) noexcept {
  try {
    InstallInterruptHandling();
    return RunOrThrow(argc, argv);
  } catch (...) {
    // Every failure ends here, once the stack has unwound: the temporary
    // file of OUT is gone and standard error is the user's again. The line
    // is built without allocating, as memory may have run out.
    const FailureReport failure = CurrentFailure();
    // A run stopped because its reader went away ends as a closed pipe
    // does, with nothing said.
    if (failure.kind == ErrorKind::kInterrupted && ReaderGone()) EndByBrokenPipe();
    char message[kMaxMessageBytes + 4];
    ReadableLine(failure.message, message, sizeof message);
    char line[sizeof message + 16];
    const int length = std::snprintf(line, sizeof line, "huevane: %s\n", message);
    if (length > 0) WriteStandardError({line, std::min(sizeof line - 1, static_cast<std::size_t>(length))});
    return ExitCodeOf(failure.kind);
  }
}

}  // namespace huevane::cli

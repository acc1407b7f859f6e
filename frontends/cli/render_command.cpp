#include "cli/render_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <OpenImageIO/imageio.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "cli/composite_options.h"
#include "cli/batch.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/progress_file.h"
#include "cli/region_pick.h"
#include "controls/colours.h"
#include "controls/controls.h"
#include "controls/keyframes.h"
#include "controls/settings_file.h"
#include "media/clip_frame.h"
#include "media/composite.h"
#include "media/image_io.h"
#include "media/memory_budget.h"
#include "media/passes.h"
#include "media/region.h"
#include "media/still_image.h"
#include "media/video.h"

namespace huevane::cli {

using controls::ControlsOf;
using controls::ParseColour;
using controls::SettingsPass;
using controls::kFromWord;
using controls::kMatteWord;
using media::AlphaMode;
using media::AudioMode;
using media::RotateMode;
using media::ClipPixel;
using media::DisplayedSize;
using media::FileImage;
using media::IsVideoPath;
using media::OutputFormat;
using media::PassRenderer;
using media::PickColour;
using media::RenderImageTo;
using media::RenderVideo;
using media::RunMemory;
using media::StillOptions;
using media::StillOutputFormat;
using media::StillRenderer;
using media::VideoOptions;

namespace {

using runtime::Depth;
using runtime::Image;

// Where a render tells how far it has come: the bar on standard error when
// it is drawn, and --progress FILE (null without it).
struct ProgressTargets {
  bool bar = false;
  media::Progress* file = nullptr;
};

// What a still's render shares with the other files of a batch (nothing
// for a run of one file).
struct StillShare {
  std::mutex* host = nullptr;  // held around every use of the host, which one thread uses at a time
  std::function<void(int64_t)> charge = nullptr;  // the read's bytes, charged to the batch's budget
};

// The colour --from-pixel picked, as pass 0's From.
void PickFrom(std::vector<SettingsPass>& passes, const std::vector<Control>& controls, const Pixel8& colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  passes.front() = Overridden(passes.front(), {{{std::string(kFromWord), text}}}, controls);
}

// The effect as it names itself: the first line of its about text and the
// version word GlobalInit declared (as --version shows it, without the
// library's path, which differs from machine to machine).
std::string EffectIdentity(runtime::Host& host) {
  host.About();
  std::string about = controls::ExpandAboutMarkers(host.message(), 0);
  about = about.substr(0, about.find('\n'));
  char word[16];
  std::snprintf(word, sizeof word, "0x%08x", static_cast<unsigned>(host.out().version));
  return about + " (version word " + word + ")";
}

// What a range rendered as a part records for a join to check: the effect,
// the controls as --save-settings writes them (colours picked and regions
// resolved), and the options given that change how the frames look.
media::PartRecord PartRecordOf(const RenderOptions& options, runtime::Host& host,
                               const std::vector<SettingsPass>& passes, const std::vector<Control>& controls,
                               const std::string& passesFrom, const controls::CompositeKeys& keys) {
  media::PartRecord record;
  record.effect = EffectIdentity(host);
  record.settings = controls::SettingsText(passes, controls, passesFrom, keys);
  for (const auto& [word, value] :
       {std::pair<const char*, const std::string*>{"input-matrix", &options.inputMatrix},
        {"input-range", &options.inputRange},
        {"input-primaries", &options.inputPrimaries},
        {"input-transfer", &options.inputTransfer},
        {"rotate", &options.rotate}})
    if (!value->empty() && *value != "keep") record.options.emplace_back(word, *value);  // keep: the default
  return record;
}

// libraryThreads: the decoder's and the encoder's threads (0: as many as
// they find useful).
void RenderClip(const RenderOptions& options, PassRenderer& renderer, std::vector<SettingsPass>& passes,
                const std::vector<Control>& controls, runtime::Host& host, const std::string& passesFrom,
                int libraryThreads, const ProgressTargets& progress) {
  if (!options.fromPixel.empty()) {
    const auto [x, y] = ParsePoint(options.fromPixel);
    PickFrom(passes, controls,
             ClipPixel(options.in, options.fromFrame, x, y, "--from-pixel " + options.fromPixel, libraryThreads));
  }
  ResolveRegions(
      passes, controls, host,
      [&] {
        return media::ClipFrameImage(options.in, options.fromFrame,
                                     options.fromRegion.empty() ? "from-region" : "--from-region " + options.fromRegion,
                                     libraryThreads);
      },
      options.fromFrame.value_or(0), options.fromRegion);
  // --save-settings joins OUT's outputs: written before the render, moved
  // into place with OUT.
  OutputSet outputs(options.force);
  controls::CompositeKeys keys;
  const media::CompositeOptions combine = CompositeOf(options, keys);
  if (!options.saveSettings.empty())
    controls::WriteSettingsTo(outputs.Add(options.saveSettings), passes, controls, passesFrom, keys);
  std::optional<media::MaskSource> mask;
  if (!combine.mask.empty()) mask.emplace(combine.mask, options.maxMemory);
  std::optional<media::Compositor> compositor;
  if (combine.Active()) compositor.emplace(combine, mask ? &*mask : nullptr);
  VideoOptions video;
  // Values written as keys follow the frame being rendered.
  video.atFrame = [&renderer](int64_t frame) { renderer.SetFrame(frame); };
  if (compositor) {
    video.composite = &*compositor;
    video.matteRender = [&renderer](const Image& input, Image& output) { return renderer.RenderMatte(input, output); };
  }
  video.outputs = &outputs;
  if (options.audio == "copy") video.audio = AudioMode::kCopy;
  if (options.audio == "transcode") video.audio = AudioMode::kTranscode;
  if (options.audio == "drop") video.audio = AudioMode::kDrop;
  if (options.rotate == "apply") video.rotate = RotateMode::kApply;
  if (!options.fps.empty()) video.frameRate = ParseFrameRate(options.fps);
  video.skipDamaged = options.skipDamaged;
  video.inputMatrix = options.inputMatrix;
  video.inputRange = options.inputRange;
  video.inputPrimaries = options.inputPrimaries;
  video.inputTransfer = options.inputTransfer;
  video.codec = options.codec;
  video.crf = options.crf;
  if (!options.bitRate.empty()) video.bitRate = ParseBitRate(options.bitRate);
  if (!options.frames.empty()) {
    std::tie(video.firstFrame, video.lastFrame) = ParseFrames(options.frames);
    video.partRecord = PartRecordOf(options, host, passes, controls, passesFrom, keys);
  }
  if (options.depth) video.depth = static_cast<Depth>(options.depth);
  video.matte = renderer.RendersMatte();
  ProgressBar bar(progress.bar);
  ProgressTee tee({&bar, progress.file});
  video.progress = &tee;
  video.verbose = options.verbose;
  video.memoryBudget = options.maxMemory;
  video.threads = libraryThreads;
  // A signal stops the run at its next frame, its outputs left as they were.
  InterruptScope interruptScope;
  video.interrupted = Interrupted;
  RenderVideo(options.in, options.out, video,
              [&renderer](const Image& input, Image& output) { return renderer.Render(input, output); });
  outputs.Commit();
}

// The image options of a still's render.
StillOptions StillOptionsOf(const RenderOptions& options) {
  StillOptions still;
  if (options.depth) still.depth = static_cast<Depth>(options.depth);
  still.part = options.part;
  still.layer = options.layer;
  still.colourSpace = options.colourSpace;
  still.colourConfig = options.colourConfig;
  if (options.alpha == "straight") still.alpha = AlphaMode::kStraight;
  if (options.alpha == "premultiplied") still.alpha = AlphaMode::kPremultiplied;
  still.sheetWidth = options.sheetWidth;
  return still;
}

// Refuses the clip options on a still's command line, named as given.
void RefuseClipOptions(const RenderOptions& options) {
  std::vector<std::string> clipOnly;
  for (const auto& [name, given] :
       {std::pair<const char*, bool>{"--codec", !options.codec.empty()}, {"--crf", options.crf.has_value()},
        {"--bitrate", !options.bitRate.empty()}, {"--frames", !options.frames.empty()},
        {"--from-frame", options.fromFrame.has_value()}, {"--audio", !options.audio.empty()},
        {"--fps", !options.fps.empty()}, {"--skip-damaged", options.skipDamaged},
         {"--rotate", !options.rotate.empty()}})
    if (given) clipOnly.push_back(name);
  if (!clipOnly.empty()) {
    std::string names;
    for (std::size_t i = 0; i < clipOnly.size(); ++i)
      names += (i == 0 ? "" : i + 1 == clipOnly.size() ? " and " : ", ") + clipOnly[i];
    throw Usage(names + (clipOnly.size() == 1 ? " applies" : " apply") + " to clips only");
  }
}

void RenderStill(const RenderOptions& options, PassRenderer& renderer,
                 std::vector<SettingsPass>& passes, const std::vector<Control>& controls, runtime::Host& host,
                 const std::string& passesFrom, const ProgressTargets& progress, const StillShare& share = {}) {
  const bool hasFrom = std::any_of(controls.begin(), controls.end(),
                                   [](const Control& c) { return c.word == kFromWord; });
  const bool hasMatte = std::any_of(controls.begin(), controls.end(),
                                    [](const Control& c) { return c.word == kMatteWord; });
  RefuseClipOptions(options);
  // A still is one frame: a value written as keys may have one key only,
  // whatever its frame, and takes that key's value.
  if (!controls::SingleKeys(passes, controls))
    throw Usage(controls::FirstKeyed(passes) +
                ": keys of several frames apply to clips and image sequences only (a still takes one key)");
  // The host, locked while this file uses it when it is shared.
  auto hostLock = [&share] { return share.host ? std::unique_lock(*share.host) : std::unique_lock<std::mutex>(); };
  std::optional<std::pair<int64_t, int64_t>> pick;
  if (!options.fromPixel.empty()) pick = ParsePoint(options.fromPixel);
  StillOptions still = StillOptionsOf(options);
  {
    const auto lock = hostLock();
    still.matteView = renderer.RendersMatte();
  }
  controls::CompositeKeys keys;
  const media::CompositeOptions combine = CompositeOf(options, keys);
  if (combine.matteAlpha && !hasMatte) throw Error(ErrorKind::kEffect, "the effect has no matte view for --matte-alpha");
  // The mask is read before IN, the memory it holds counted in IN's budget.
  std::optional<media::MaskSource> mask;
  if (!combine.mask.empty()) mask.emplace(combine.mask, options.maxMemory);
  std::optional<media::Compositor> compositor;
  if (combine.Active()) compositor.emplace(combine, mask ? &*mask : nullptr);
  const int64_t maskBytes = mask ? int64_t{mask->width()} * mask->height() * 4 : 0;

  // Named for an interrupt's message on the main thread alone (a batch's
  // files in flight are named once their outputs are open).
  std::optional<PlannedOutputs> planned;
  if (!share.host) planned.emplace(std::initializer_list<const std::string*>{&options.out, &options.sheet, &options.saveSettings});
  ProgressBar bar(progress.bar);
  ProgressTee tee({&bar, progress.file});
  RunMemory memory{.budget = options.maxMemory,
                   .depth = still.depth,
                   .sheet = !options.sheet.empty(),
                   .sheetWidth = options.sheetWidth,
                   .progress = [&tee](int64_t done, int64_t total) {
                     tee.Update(static_cast<int32_t>(done * 1000 / std::max<int64_t>(1, total)), 0, 1000);
                   },
                   .pages = true,
                   .charge = share.charge};
  if (compositor)
    memory.extra = [&compositor, maskBytes](const OIIO::ImageSpec& spec, int64_t bandPixels) {
      return maskBytes + compositor->BandBytes(spec.width, bandPixels);
    };
  tee.Begin("read");
  const FileImage file = ReadImageFile(options.in, memory);
  // Refuse an unwritable format before spending time on the render.
  StillOutputFormat(options.out, file, still);
  if (!options.sheet.empty()) OutputFormat(options.sheet, file);
  // Every output is checked and its temporary file opened before the
  // render, and all are moved into place only once all are written.
  OutputSet outputs(options.force);
  OutputFile& outFile = outputs.Add(options.out);
  OutputFile* sheetFile = options.sheet.empty() ? nullptr : &outputs.Add(options.sheet);
  OutputFile* settingsFile = options.saveSettings.empty() ? nullptr : &outputs.Add(options.saveSettings);

  if (pick) {
    // In the picture as displayed (its orientation applied).
    const auto [x, y] = *pick;
    const auto [width, height] = DisplayedSize(file, still);
    if (x < 0 || y < 0 || x >= width || y >= height)
      throw Usage("--from-pixel " + options.fromPixel + ": outside the " + std::to_string(width) + "x" +
                  std::to_string(height) + " image");
    if (hasFrom) PickFrom(passes, controls, PickColour(file, static_cast<int>(x), static_cast<int>(y), still));
  }
  {
    const auto lock = hostLock();
    ResolveRegions(
      passes, controls, host,
      [&] {
        StillOptions eight = still;
        eight.depth = Depth::k8;
        return media::WorkingImage(file, eight);
      },
      0, options.fromRegion);
  }
  if (settingsFile) controls::WriteSettingsTo(*settingsFile, passes, controls, passesFrom, keys);

  auto check = [&](int32_t code) {
    if (code == 0) return;
    if (code == kErrOutOfMemory) throw Error(ErrorKind::kOutOfMemory, "out of memory while rendering " + options.in);
    throw Error(ErrorKind::kRender,
                   "the effect failed to render " + options.in + " (error " + std::to_string(code) + ")");
  };
  const StillRenderer render = [&](const Image& input, Image& output) {
    const auto lock = hostLock();
    check(renderer.Render(input, output));
  };
  // The sheet's matte: the passes rendered again with the matte view on,
  // the largest of their mattes per pixel.
  if (sheetFile) {
    if (!hasMatte) throw Error(ErrorKind::kEffect, "the effect has no matte view for --sheet");
    still.sheet = sheetFile;
    still.matte = [&](const Image& input, Image& output) {
      const auto lock = hostLock();
      check(renderer.RenderMatte(input, output));
    };
  }
  if (compositor) {
    still.composite = &*compositor;
    if (combine.matteAlpha)
      still.matte = [&](const Image& input, Image& output) {
        const auto lock = hostLock();
        check(renderer.RenderMatte(input, output));
      };
  }
  still.progress = &tee;
  RenderImageTo(outFile, file, render, still);
  tee.Finish();
  outputs.Commit();
}

}  // namespace

// The passes of a render: from --settings (the command line's controls
// overriding a single pass), one per --replace pair (with the command
// line's other controls), or the command line's controls as one pass.
// Checks every value, naming where it came from.
std::vector<SettingsPass> PassesOf(const RenderOptions& options, const SettingsPass& given,
                                   const std::vector<Control>& controls, runtime::Host& host,
                                   std::string& passesFrom) {
  std::vector<SettingsPass> passes;
  if (!options.settings.empty()) {
    if (!options.replace.empty())
      throw Usage("--replace with --settings: give the passes one way (as passes in the settings file)");
    passes = ReadSettingsFile(options.settings, controls, &passesFrom);
    if (passes.size() > 1 && (!given.values.empty() || !options.fromPixel.empty() || !options.fromRegion.empty() ||
                              options.fitTolerance)) {
      // Which of the passes an option is meant for cannot be told, and
      // changing them all would rarely be right: the file says it instead.
      const std::string option = !given.values.empty()         ? "--" + given.values.front().first
                                 : !options.fromPixel.empty()  ? "--from-pixel"
                                 : !options.fromRegion.empty() ? "--from-region"
                                                               : "--fit-tolerance";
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
  if (!options.fromRegion.empty())
    throw Usage("--from-region with --replace: each --replace FROM:TO gives its own From");
  for (const std::string& pair : options.replace) {
    const std::string where = "--replace " + pair;
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos || pair.find(':', colon + 1) != std::string::npos)
      throw Usage(where + ": expected FROM:TO, two colours such as orange:#8020ff");
    const std::string from = pair.substr(0, colon), to = pair.substr(colon + 1);
    for (const std::string& colour : {from, to}) {
      std::string problem;
      if (!ParseColour(colour, &problem)) throw Usage(where + ": " + colour + ": " + problem);
    }
    passes.push_back(Overridden(given, {{{std::string(kFromWord), from}, {"to", to}}}, controls));
    ApplyPass(host, controls, passes.back(), where);
  }
  return passes;
}

namespace {

// The thread bounds of every pool the run starts: the host's, OpenImageIO's
// (and OpenEXR's through it) and, in RenderClip, the decoder's and the
// encoder's. A bound of as many threads as cores, or more, leaves the
// libraries' own defaults (one thread per core) as they are: their pools
// start every thread they are given at once. Returns the codecs' bound (0:
// their own default).
int BoundThreads(runtime::Host& host, int threads) {
  host.SetThreads(threads);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int libraryThreads = threads > 0 && threads < cores ? threads : 0;
  if (libraryThreads > 0) {
    OIIO::attribute("threads", libraryThreads);
    OIIO::attribute("exr_threads", libraryThreads);
  }
  return libraryThreads;
}

// --progress FILE opened, or null without it. FILE is refused when it is
// a file the run reads or writes: truncating it would destroy the input
// or race the output.
std::unique_ptr<ProgressFile> OpenProgressFile(const RenderOptions& options, bool clip,
                                               const std::vector<BatchFile>& batch = {}) {
  if (options.progress.empty()) return nullptr;
  if (options.progress != "-") {
    for (const BatchFile& file : batch) {
      for (const auto& [path, what] : {std::pair{&file.in, "IN"}, std::pair{&file.out, "the output of IN"}})
        if (SameFile(options.progress, *path))
          throw Usage("--progress " + options.progress + ": the same file as " + what + " " + file.in +
                      "; name another file");
    }
    const std::pair<const std::string*, const char*> others[] = {
        {&options.out, "OUT"},
        {&options.in, "IN"},
        {&options.sheet, "--sheet"},
        {&options.settings, "--settings"},
        {&options.saveSettings, "--save-settings"}};
    for (const auto& [path, what] : others) {
      if (!path->empty() && SameFile(options.progress, *path))
        throw Usage("--progress " + options.progress + ": the same file as " + what + "; name another file");
    }
  }
  // A still's percent: reading, then rendering and writing, a half each.
  // A batch counts files as a clip counts frames.
  return std::make_unique<ProgressFile>(options.progress, clip || !batch.empty() ? 0 : 2,
                                        static_cast<int64_t>(batch.size()));
}

// Refuses, before anything is read or written, a --sheet or --save-settings
// that is IN or another output: writing it would replace the input, or one
// output would overwrite another. (OUT may be IN: it is replaced whole once
// the input is read.)
void CheckOutputsDistinct(const RenderOptions& options) {
  const std::pair<const std::string*, const char*> outputs[] = {{&options.sheet, "--sheet"},
                                                                {&options.saveSettings, "--save-settings"}};
  const std::pair<const std::string*, const char*> others[] = {
      {&options.in, "IN"}, {&options.out, "OUT"}, {&options.sheet, "--sheet"}};
  for (const auto& [output, what] : outputs) {
    if (output->empty()) continue;
    for (const auto& [other, otherWhat] : others) {
      if (other == output || other->empty() || !SameFile(*output, *other)) continue;
      throw Usage(std::string(what) + " " + *output + " and " + otherWhat + " " + *other +
                  " are the same file; name another file");
    }
  }
}

// The files of a batch at most in flight at once: enough to keep the cores
// busy reading and writing small files while one renders, few enough that
// their memory stays near a single still's.
constexpr int kFilesInFlight = 4;

// Renders each file of `batch` as `huevane render IN OUT` would, with the
// passes of the command line, several side by side. Returns the exit code.
int RenderBatch(const RenderOptions& options, const std::vector<BatchFile>& batch, runtime::Host& host,
                const std::vector<Control>& controlList, const std::vector<SettingsPass>& passes,
                const std::string& passesFrom, media::Progress* progressFile) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int inFlight = std::min(kFilesInFlight, options.threads > 0 ? options.threads : cores);
  SharedBudget budget(options.maxMemory > 0 ? options.maxMemory : media::DefaultMemoryBudget());
  std::mutex hostMutex;
  ProgressBar bar(!options.quiet && StandardErrorIsTerminal(), "file", "files/s");
  ProgressTee tee({&bar, progressFile});
  const BatchOutcome outcome = RunBatch(batch.size(), inFlight, budget, [&](std::size_t i) {
    RenderOptions one = options;
    one.in = batch[i].in;
    one.out = batch[i].out;
    // Each file's own passes: --from-pixel picks from each file its From.
    std::vector<SettingsPass> own = passes;
    PassRenderer renderer(host, controlList, own);
    if (passesFrom == "original") renderer.SetPassesFrom(media::PassesFrom::kOriginal);
    const StillShare share{.host = &hostMutex,
                           .charge = [&budget, i](int64_t bytes) { budget.Charge(i, bytes); }};
    RenderStill(one, renderer, own, controlList, host, passesFrom, {}, share);
  }, tee);
  if (outcome.failed > 0) {
    const std::string summary = std::to_string(outcome.failed) + " of " + std::to_string(batch.size()) +
                                " inputs failed (named above); the others are written in " + options.outDir;
    ReportProblem(summary.c_str());
  }
  return ExitCodeOf(outcome);
}

// A batch's own checks: what names one file, or a clip, has no place in it.
void CheckBatch(const RenderOptions& options) {
  if (!options.sheet.empty()) throw Usage("--sheet with --out-dir: it names one file; render an input alone for it");
  if (!options.saveSettings.empty())
    throw Usage("--save-settings with --out-dir: it names one file; render an input alone for it");
  RefuseClipOptions(options);
  for (const std::string& in : options.inputs)
    if (IsVideoPath(in))
      throw Usage(in + " is a clip or an image sequence, and --out-dir renders still images: render it alone "
                       "(huevane render IN OUT)");
}

int Render(const RenderOptions& options, const ControlOptions& controls, runtime::Host& host, bool clip,
           media::Progress* progressFile, const std::vector<BatchFile>& batch) {
  CheckOutputsDistinct(options);
  controls.Apply(host);  // checks the controls given here, naming their options
  const std::vector<Control> controlList = ControlsOf(host.definitions());
  SettingsPass given{controls.Given()};
  given.fromRegion = options.fromRegion;
  given.fitTolerance = options.fitTolerance;
  std::string passesFrom;  // the settings file's, unless the command line gives one
  std::vector<SettingsPass> passes = PassesOf(options, given, controlList, host, passesFrom);
  if (!options.passesFrom.empty()) passesFrom = options.passesFrom;
  if (options.fitTolerance && options.fromRegion.empty() && !HasRegions(passes))
    throw Usage("--fit-tolerance goes with --from-region");
  if (options.fromFrame && options.fromPixel.empty() && !HasRegions(passes))
    throw Usage("--from-frame goes with --from-pixel or --from-region");
  const int libraryThreads = BoundThreads(host, options.threads);
  if (!batch.empty()) return RenderBatch(options, batch, host, controlList, passes, passesFrom, progressFile);
  PassRenderer renderer(host, controlList, passes);
  if (passesFrom == "original") renderer.SetPassesFrom(media::PassesFrom::kOriginal);
  const ProgressTargets progress{.bar = !options.quiet && StandardErrorIsTerminal(), .file = progressFile};
  if (clip) {
    if (!options.sheet.empty()) throw Usage("--sheet applies to still images only");
    if (!options.part.empty() || !options.layer.empty() || !options.colourSpace.empty() ||
        !options.colourConfig.empty() || !options.alpha.empty())
      throw Usage("--part, --layer, --colorspace, --colorconfig and --alpha apply to still images only");
    RenderClip(options, renderer, passes, controlList, host, passesFrom, libraryThreads, progress);
  } else {
    RenderStill(options, renderer, passes, controlList, host, passesFrom, progress);
  }
  return kExitOk;
}

}  // namespace

int RunRender(const RenderOptions& options, const ControlOptions& controls, runtime::Host& host) {
  std::vector<BatchFile> batch;
  if (!options.outDir.empty()) {
    CheckBatch(options);
    batch = PlanBatch(options.inputs, options.outDir, options.outFormat);
  }
  const bool clip = batch.empty() && IsVideoPath(options.in);
  const std::unique_ptr<ProgressFile> progressFile = OpenProgressFile(options, clip, batch);
  int code = kExitOk;
  try {
    code = Render(options, controls, host, clip, progressFile.get(), batch);
  } catch (...) {
    // The reader learns that the run is over; the failure goes on to be
    // reported as ever.
    if (progressFile) progressFile->End(false);
    throw;
  }
  if (progressFile) progressFile->End(code == kExitOk);
  return code;
}

}  // namespace huevane::cli

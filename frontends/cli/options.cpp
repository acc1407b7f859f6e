/*
 * Builds the command line on CLI11, parses the values that have a form of their own, and words the
 * messages for what is refused. The constructor adds the commands and their options; Range, OneOf
 * and Flag attach checks that throw this program's own usage errors, and the first two also record
 * what an option accepts, for Takes and Choices. When a parse fails, ParseErrorMessage goes back
 * over argv and the parsed options to say which argument was at fault. After a parse of render,
 * FinishRenderPositionals settles what its positionals mean.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>
#include <string_view>

#include "cli/app.h"
#include "cli/exit_codes.h"
#include "controls/suggestions.h"
#include "media/memory_budget.h"
#include "media/video.h"

namespace huevane::cli {

using controls::NearestWord;

// Made here but thrown by the caller, so that the throw stands in the caller's own code and the
// compiler sees that the path ends there.
Error Usage(const std::string& message) { return Error(ErrorKind::kInvalidArgument, message); }

namespace {

// The entire text must be one decimal number that int64_t holds. "12" and "-3" pass; "", "+3", "
// 3", "12a" and an overflowing number give nullopt, and the callers turn that into their own
// message.
std::optional<int64_t> WholeNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The highest --bitrate: 2 Tbit/s, below the highest rate any encoder
// here takes (libx264 counts in kbit/s in an int, about 2.1 Tbit/s).
constexpr int64_t kMaxBitRate = 2'000'000'000'000;

}  // namespace

// "X,Y", both whole numbers.
std::pair<int64_t, int64_t> ParsePoint(const std::string& text) {
  // Without a comma the first substr takes the whole text and y stays empty, so "12" is refused.
  // With "1,2,3" the second part is "2,3", which is no whole number either. The sign is not
  // checked here.
  const std::size_t comma = text.find(',');
  auto x = WholeNumber(std::string_view(text).substr(0, comma));
  auto y = comma == std::string::npos ? std::nullopt : WholeNumber(std::string_view(text).substr(comma + 1));
  if (!x || !y) throw Usage("--from-pixel " + text + ": expected X,Y");
  return {*x, *y};
}

// Bits per second, with an optional k (thousand) or M (million) suffix.
int64_t ParseBitRate(const std::string& text) {
  std::string_view digits = text;
  int64_t scale = 1;
  // The suffix is cut off before the number is read: "4M" becomes 4 with a scale of 1000000,
  // giving 4000000. A lone "k" leaves no digits and is refused below.
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'M')) {
    scale = digits.back() == 'k' ? 1000 : 1000000;
    digits.remove_suffix(1);
  }
  auto value = WholeNumber(digits);
  if (!value || *value <= 0)
    throw Usage("--bitrate " + text + ": expected bits per second, such as 4000000, 4000k or 4M");
  // The limit is divided instead of the value multiplied, so that the product below cannot
  // overflow. With M the highest value is 2000000: "2000000M" passes and "2000001M" is refused.
  if (*value > kMaxBitRate / scale)
    throw Usage("--bitrate " + text + ": above the highest rate, " + std::to_string(kMaxBitRate / 1000000) + "M");
  return *value * scale;
}

// "A-B": frames A to B, counted from 0, both included; "A": frame A
// alone; "A-": frame A to the end (no last frame).
std::pair<int64_t, std::optional<int64_t>> ParseFrames(const std::string& text) {
  // The first dash is the separator, so a text such as "-5" has an empty first number and is
  // refused, not read as a negative frame.
  const std::size_t dash = text.find('-');
  const auto fail = [&] {
    return Usage("--frames " + text + ": expected A-B, A or A- (frames A to B, frame A alone, A to the end), "
                 "counted from 0");
  };
  auto first = WholeNumber(std::string_view(text).substr(0, dash));
  if (!first || *first < 0) throw fail();
  // The three forms are told apart by where the dash is: "7" gives 7 to 7, "7-" gives 7 with no
  // last frame, and "10-20" goes on to read the second number. "20-10" is refused, as the last
  // frame may equal the first but not precede it.
  if (dash == std::string::npos) return {*first, *first};
  if (dash + 1 == text.size()) return {*first, std::nullopt};
  auto last = WholeNumber(std::string_view(text).substr(dash + 1));
  if (!last || *last < *first) throw fail();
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
    // Both terms must lie in 1 to 1000000, which also makes the casts to int below lossless. The
    // fraction is returned as written, without reducing it: "50/2" stays 50 over 2.
    if (!num || !den || *num <= 0 || *den <= 0 || *num > 1000000 || *den > 1000000) throw fail();
    return {static_cast<int>(*num), static_cast<int>(*den)};
  }
  const std::size_t dot = text.find('.');
  auto whole = WholeNumber(std::string_view(text).substr(0, dot));
  int64_t thousandths = 0;
  if (dot != std::string::npos) {
    std::string fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > 3) throw fail();
    // Padding on the right turns the decimals into thousandths: "5" becomes 500 and "97" becomes
    // 970. More than three decimals are refused above, since this count could not hold them.
    fraction.resize(3, '0');
    auto parsed = WholeNumber(fraction);
    if (!parsed) throw fail();
    thousandths = *parsed;
  }
  if (!whole || *whole < 0 || *whole > 1000) throw fail();
  // The rate is kept in whole thousandths of a frame per second, so no floating point rounding
  // enters: "29.97" is 29970.
  const int64_t rate = *whole * 1000 + thousandths;
  if (rate <= 0) throw fail();
  // Compares the rate with each NTSC rate in thousandths, rounded down and rounded up. 30000/1001
  // is 29970.03 thousandths, so 29970 and 29971 both match and give 30000 over 1001. "23.976"
  // likewise gives 24000 over 1001, while "23.98" is too far off and stays a decimal.
  for (const int ntsc : {24, 30, 48, 60, 120})
    if (rate == ntsc * 1000 * 1000 / 1001 || rate == (ntsc * 1000 * 1000 + 1000) / 1001) return {ntsc * 1000, 1001};
  // Any other rate is reduced to lowest terms: 12.5 is 12500 thousandths, the divisor is 500, and
  // the result is 25 over 2. A plain 25 gives 25 over 1.
  const int64_t divisor = std::gcd(rate, int64_t{1000});
  return {static_cast<int>(rate / divisor), static_cast<int>(1000 / divisor)};
}

namespace {

// An argument that CLI11 reads as a value even when it starts with "-".
bool IsNumber(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// "a", "a and b", "a, b and c".
std::string ListOf(const std::vector<std::string>& words) {
  std::string list;
  for (std::size_t i = 0; i < words.size(); ++i)
    list += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
  return list;
}

// The option words of a command, as "--word" and "-w".
std::vector<std::string> OptionNames(const CLI::App& command) {
  // Positionals such as IN have neither long nor short names, so they add nothing to the list.
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

}  // namespace

// Reads argv by itself, apart from CLI11's parse, and describes the first word that is neither a
// known option nor a command. The result is empty when there is no such word. Options are matched
// against a list that starts with the program's own and grows when the command is met, so a
// command's option placed before its command counts as unknown.
std::string UnknownWord(const CLI::App& app, int argc, char** argv) {
  const CLI::App* command = nullptr;
  std::vector<std::string> commands;
  for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
  std::vector<std::string> known = OptionNames(app);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // After "--" the words are arguments even when they start with a dash, so none of them can be
    // an unknown option.
    if (arg == "--") break;
    if (arg.starts_with("-") && !IsNumber(arg)) {
      // The value is cut off first, so "--crf=18" is looked up as "--crf".
      const std::string name(arg.substr(0, arg.find('=')));
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      const std::optional<std::string> nearest = NearestWord(name, known);
      return "unknown option " + name +
             (nearest ? "; did you mean " + *nearest + "?"
                      : " (see huevane " + (command ? command->get_name() + " " : std::string()) + "--help)");
    }
    if (command != nullptr) continue;  // a value or a positional argument
    // The word after --effect is its path and must not be taken for a command. Written as
    // --effect=PATH it is one word and has already been handled as an option.
    if (i > 1 && std::string_view(argv[i - 1]) == "--effect") continue;
    if (std::find(commands.begin(), commands.end(), std::string(arg)) != commands.end()) {
      command = app.get_subcommand(std::string(arg));
      // The command's options join the program's instead of replacing them, because the program's
      // own may also follow the command.
      const std::vector<std::string> own = OptionNames(*command);
      known.insert(known.end(), own.begin(), own.end());
      continue;
    }
    // Reached only by a bare word before any command; once a command is found, bare words are
    // skipped above.
    const std::optional<std::string> nearest = NearestWord(arg, commands);
    return "unknown command " + std::string(arg) +
           (nearest ? "; did you mean " + *nearest + "?" : " (the commands are " + ListOf(commands) + ")");
  }
  return "";
}


// With null definitions the commands are built without the options for the effect's controls, and
// the rest is the same. CLI11 keeps references to the members that the options write into, so the
// object must stay in place from here until the parse is done.
CommandLine::CommandLine(std::string effect, const std::vector<ParamRecord>* definitions)
    : app("Recolours images with the Huevane effect: pixels near the From colour take the To "
          "colour's hue (and, if chosen, its lightness and saturation).",
          "huevane"),
      effectPath(std::move(effect)) {
  app.footer(ExitCodesHelp());
  // Exactly one command is needed. When none is given, CLI11 raises a RequiredError, which
  // ParseErrorMessage turns into a list of the commands.
  app.require_subcommand(1);
  // Lets the program's options follow a command, as in "huevane render --effect PATH". Subcommands
  // inherit this setting when they are created, so it has to come before the first add_subcommand.
  app.fallthrough();
  app.add_option("--effect", effectPath, "The effect library to load (default: huevane.so beside this program, else "
                 "../lib/huevane/huevane.so from its folder, as installed)")
      ->type_name("PATH");
  Flag(app.add_flag("--version", showVersion, "Show the program's version and the effect's"));
  AddRender(definitions);
  params = app.add_subcommand("params", "List the effect's controls as the host sees them");
  about = app.add_subcommand("about", "Show the effect's about text");
  AddPreview(definitions);
  AddFarm();
}

void CommandLine::AddFarm() {
  plan = app.add_subcommand("plan", "Split IN into frame ranges A-B, one a line, for a render farm's jobs");
  plan->add_option("IN", planOptions.in, "Input clip or image sequence")->required();
  // Range sets the check and hands back the same option, so the type name and the requirement can
  // be chained on after it.
  Range(plan->add_option("--parts", planOptions.parts,
                         "At most N ranges (fewer when a clip has fewer key frames a range can start at)"),
        1, 1000000)
      ->type_name("N")
      ->required();
  join = app.add_subcommand("join", "Join parts rendered with --frames into OUT, without encoding their video again");
  join->add_option("OUT", joinOptions.out, "Output clip")->required();
  // Being a vector, this positional takes all the arguments after OUT, and at least one is
  // required.
  join->add_option("PART", joinOptions.parts, "The parts, each a clip rendered with render --frames A-B")
      ->required();
  join->add_option("--audio-from", joinOptions.audioFrom,
                   "The parts' source: its audio and subtitles for the whole span (default: none)")
      ->type_name("IN");
  Flag(join->add_flag("--force", joinOptions.force, "Replace OUT even when it is a read-only file"));
  Flag(join->add_flag("-q,--quiet", joinOptions.quiet, "No line saying what was joined"));
}

// Adds render's options, in an order that matters in two places. CLI11 fills positionals in the
// order they are added, so IN comes first, then OUT, then the further inputs. The effect's
// controls come before the eyedropper options, which look up the From option to exclude it.
void CommandLine::AddRender(const std::vector<ParamRecord>* definitions) {
  RenderOptions& options = renderOptions;
  render = app.add_subcommand("render", "Recolour IN and write the result to OUT");
  render->add_option("IN", options.in, "Input image (PNG, TIFF, JPEG, EXR, ...) or clip")->required();
  // Not marked as required, because with --out-dir this argument is one more input.
  // FinishRenderPositionals asks for it in the other case.
  render->add_option("OUT", options.out, "Output file; its extension names the format (default: the input's)");
  // More inputs, for --out-dir: unnamed in --help, which --out-dir explains.
  render->add_option("MORE", options.more)->group("");
  if (definitions) renderControls.emplace(*render, *definitions);
  CLI::Option* fromPixel =
      render->add_option("--from-pixel", options.fromPixel,
                         "Take From from the input's pixel at X,Y (from 0, top left), as an eyedropper")
          ->type_name("X,Y");
  // The effect may have no From control, or its definitions may be absent; then there is nothing
  // to exclude and a null option must not be passed on.
  if (renderControls && renderControls->option(controls::kFromWord))
    fromPixel->excludes(renderControls->option(controls::kFromWord));
  CLI::Option* fromRegion =
      render->add_option("--from-region", options.fromRegion,
                         "Take From as the median colour of the input's box X,Y,W,H (from 0, top left)")
          ->type_name("X,Y,W,H");
  // The pixel, the region and the From control all set the same colour, so at most one of them may
  // be given.
  fromRegion->excludes(fromPixel);
  if (renderControls && renderControls->option(controls::kFromWord))
    fromRegion->excludes(renderControls->option(controls::kFromWord));
  Flag(render->add_flag("--fit-tolerance", options.fitTolerance,
                        "With --from-region: the smallest hue, lightness and saturation tolerances that select 95% "
                        "of the box fully"));
  OneOf(render->add_option("--passes-from", options.passesFrom,
                           "Each pass selects from the previous pass's result (default) or from the original input, "
                           "the pass of largest matte setting each pixel"),
        {"original", "previous"});
  render->add_option("--from-frame", options.fromFrame,
                     "With --from-pixel or --from-region on a clip: the frame to pick from, from 0 (in an image "
                     "sequence, the number in the file name; default: the first)")
      ->type_name("N");
  // The top of int64_t stands for no upper bound: Range then says "a whole number from 0" instead
  // of naming a huge limit.
  Range(render->get_option("--from-frame"), 0, std::numeric_limits<int64_t>::max(), "");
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
  OneOf(render->add_option("--depth", options.depth,
                           "Render at 8 or 16 bits (default: 16 for 16-bit and float files, else 8)"),
        {"8", "16"});
  Range(render->add_option("--threads", options.threads, "Threads to render with (default: all cores)"), 1, 1024);
  Flag(render->add_flag("--force", options.force,
                        "Replace outputs that are read-only files (as others are, they are replaced whole or left "
                        "as they were)"));
  Flag(render->add_flag("-q,--quiet", options.quiet, "No progress bar"));
  render->add_option("--progress", options.progress,
                     "Also write progress for other programs to FILE as key=value lines (- for standard output)")
      ->type_name("FILE");
  Flag(render->add_flag("-v,--verbose", options.verbose, "A clip's stage times (busy and waiting) at the end"));
  // The size is parsed while CLI11 reads the option, so the message can show the text as it was
  // typed. The lambda's reference leads to the renderOptions member, not to a local copy, and so
  // still holds when the parse runs, after this method has returned.
  render->add_option_function<std::string>(
            "--max-memory",
            [&options](const std::string& text) {
              const std::optional<int64_t> bytes = media::ParseMemorySize(text);
              if (!bytes) throw Usage("--max-memory " + text + ": expected a size such as 2G or 512M");
              options.maxMemory = *bytes;
            },
            "Refuse inputs that would need more memory than SIZE, such as 2G or 512M (default: " +
                media::DescribeDefaultMemoryBudget() + ")")
      ->type_name("SIZE");
  render->add_option("--sheet", options.sheet, "Also write input, result and matte side by side to FILE")
      ->type_name("FILE");
  render->add_option("--out-dir", options.outDir,
                     "Render every image given (IN...) into the folder DIR, each under its own name; DIR must "
                     "exist")
      ->type_name("DIR");
  render->add_option("--out-format", options.outFormat,
                     "With --out-dir: write each image in the format EXT names, such as png (default: the input's)")
      ->type_name("EXT");
  AddRenderImageOptions();
  AddCompositeOptions(render, renderOptions, true);
  AddRenderClipOptions();
}

void CommandLine::AddRenderImageOptions() {
  RenderOptions& options = renderOptions;
  // Options that share this group name stand together under it as a heading in --help.
  const char* images = "Images";
  Range(render->add_option("--sheet-width", options.sheetWidth, "The widest panel of --sheet, in pixels (default: 2048)"),
        1, 32768)
      ->type_name("N")->group(images);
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
  OneOf(render->add_option("--alpha", options.alpha,
                           "The input's alpha: straight or premultiplied (default: as the format says)"),
        {"straight", "premultiplied"})
      ->group(images);
}

void CommandLine::AddRenderClipOptions() {
  RenderOptions& options = renderOptions;
  const char* clips = "Clips";
  render->add_option("--codec", options.codec, "Video codec (default: a widely playable one)")->group(clips);
  // Kept in a variable because --bitrate below excludes it: a clip is encoded either to a quality
  // or to a rate. The bounds here are the same for all codecs.
  CLI::Option* crf = Range(render->add_option("--crf", options.crf,
                                              "Quality: constant rate factor (or quantiser) in the encoder's own range"),
                           0, 63)
                         ->group(clips);
  render->add_option("--bitrate", options.bitRate, "Bits per second, such as 4000000, 4000k or 4M")
      ->type_name("RATE")->group(clips)->excludes(crf);
  render->add_option("--frames", options.frames, "Only frames A to B (A-B), frame A alone (A) or A to the end (A-), counted from 0")
      ->type_name("A-B")->group(clips);
  OneOf(render->add_option("--audio", options.audio,
                           "copy, transcode or drop the audio (default: copy where the output holds it, else transcode)"),
        {"copy", "transcode", "drop"})
      ->group(clips);
  OneOf(render->add_option("--rotate", options.rotate,
                           "keep a rotated clip's rotation as the output's display tag (default; a warning where it "
                           "cannot hold one) or apply it, writing the frames upright"),
        {"keep", "apply"})
      ->group(clips);
  render->add_option("--fps", options.fps, "An image sequence's frame rate, such as 25, 29.97 or 30000/1001 (default 25)")
      ->type_name("RATE")->group(clips);
  // Shared with preview, so that both commands take the same words for a clip's colour.
  AddStatedColourOptions(render, options, clips);
  Flag(render->add_flag("--skip-damaged", options.skipDamaged,
                        "Go on past damage instead of failing: a clip cut short is rendered as far as it goes; an "
                        "image sequence's damaged frame is copied unchanged"))
      ->group(clips);
}

// Adds the options that state a clip's colour to the given command, writing into the given
// options; render and preview each pass their own. The accepted words come from the media
// library's lists, so the check, the help and Choices follow those lists without a second copy
// here.
void CommandLine::AddStatedColourOptions(CLI::App* command, RenderOptions& options, const char* clips) {
  CLI::App* const render = command;
  OneOf(render->add_option("--input-matrix", options.inputMatrix,
                           "A clip's YUV matrix, such as bt709, bt601 or bt2020nc (default: as the clip says, else "
                           "BT.709 from 1280 wide or 577 high and BT.601 below)"),
        media::ColourWords(media::ColourField::kMatrix))
      ->type_name("MATRIX")->group(clips);
  OneOf(render->add_option("--input-range", options.inputRange,
                           "A clip's YUV range: tv (limited) or pc (full) (default: as the clip says, else tv)"),
        media::ColourWords(media::ColourField::kRange))
      ->type_name("RANGE")->group(clips);
  OneOf(render->add_option("--input-primaries", options.inputPrimaries,
                           "A clip's primaries, such as bt709 or bt2020, for the output's tags (default: as the clip "
                           "says)"),
        media::ColourWords(media::ColourField::kPrimaries))
      ->type_name("PRIMARIES")->group(clips);
  OneOf(render->add_option("--input-transfer", options.inputTransfer,
                           "A clip's transfer, such as bt709 or smpte2084, for the output's tags (default: as the clip "
                           "says)"),
        media::ColourWords(media::ColourField::kTransfer))
      ->type_name("TRANSFER")->group(clips);
}

// Adds preview's options. Those that describe the input and its passes go into previewInput, which
// is a RenderOptions like render's but a separate object, so the two commands never write to the
// same values. As in AddRender, the controls are added before the options that exclude the From
// control.
void CommandLine::AddPreview(const std::vector<ParamRecord>* definitions) {
  preview = app.add_subcommand("preview", "Tune the controls by eye in a web browser, on IN");
  preview->add_option("IN", previewOptions.input, "Input image or clip")->required();
  if (definitions) previewControls.emplace(*preview, *definitions);
  RenderOptions& input = previewInput;
  CLI::Option* fromPixel =
      preview->add_option("--from-pixel", input.fromPixel,
                          "Take From from the input's pixel at X,Y (from 0, top left), as an eyedropper")
          ->type_name("X,Y");
  CLI::Option* fromRegion =
      preview->add_option("--from-region", input.fromRegion,
                          "Take From as the median colour of the input's box X,Y,W,H (from 0, top left)")
          ->type_name("X,Y,W,H");
  fromRegion->excludes(fromPixel);
  // The same exclusions as in render, made only when the effect has a From control.
  if (previewControls && previewControls->option(controls::kFromWord)) {
    fromPixel->excludes(previewControls->option(controls::kFromWord));
    fromRegion->excludes(previewControls->option(controls::kFromWord));
  }
  Flag(preview->add_flag("--fit-tolerance", input.fitTolerance,
                         "With --from-region: the smallest hue, lightness and saturation tolerances that select 95% "
                         "of the box fully"));
  preview->add_option("--from-frame", input.fromFrame,
                      "With --from-pixel or --from-region on a clip: the frame to pick from, from 0 (default: the "
                      "first)")
      ->type_name("N");
  Range(preview->get_option("--from-frame"), 0, std::numeric_limits<int64_t>::max(), "");
  preview->add_option("--settings", input.settings,
                      "Start from the passes of a settings file (JSON), as render --settings reads it; the controls "
                      "given here override a file of one pass")
      ->type_name("FILE");
  OneOf(preview->add_option("--passes-from", input.passesFrom,
                            "Each pass selects from the previous pass's result (default) or from the original input"),
        {"original", "previous"});
  const char* images = "Images";
  preview->add_option("--part", input.part,
                      "The part of a multi-part file to show, by index (from 0) or name (default: the first)")
      ->type_name("PART")->group(images);
  preview->add_option("--layer", input.layer, "Show the layer NAME (channels NAME.R, NAME.G, NAME.B)")
      ->type_name("NAME")->group(images);
  preview->add_option("--colorspace", input.colourSpace,
                      "The input's colour space (default: its metadata's; linear for EXR and HDR, else sRGB)")
      ->type_name("NAME")->group(images);
  preview->add_option("--colorconfig", input.colourConfig, "An OpenColorIO config file for --colorspace")
      ->type_name("FILE")->group(images);
  OneOf(preview->add_option("--alpha", input.alpha,
                            "The input's alpha: straight or premultiplied (default: as the format says)"),
        {"straight", "premultiplied"})
      ->group(images);
  preview->add_option("--fps", input.fps, "An image sequence's frame rate, such as 25, 29.97 or 30000/1001 (default 25)")
      ->type_name("RATE")->group("Clips");
  AddStatedColourOptions(preview, input, "Clips");
  preview->add_option("--replace", input.replace,
                      "One pass from FROM to TO per pair, such as orange:#8020ff, with the other controls given "
                      "here (repeatable)")
      ->type_name("FROM:TO")
      ->allow_extra_args(false);  // one pair per --replace, so that IN may follow
  AddCompositeOptions(preview, input, false);
  Range(preview->add_option("--port", previewOptions.port, "Port to serve the page on (default: any free one)"), 1,
        65535);
  preview->add_option("--listen", previewOptions.listen, "Address to serve on (default: 127.0.0.1, this machine only)")
      ->type_name("ADDRESS");
  Flag(preview->add_flag("--no-open", noOpen, "Only print the page's address; do not open a browser"));
}

// Limits an option to whole numbers from lowest to highest, both included. It records the wording
// for Takes, so that a missing value and a bad one are described alike. The check throws its own
// error because a text returned from a validator would be wrapped in CLI11's wording. The lambda
// captures by value, as it runs long after this call has ended.
CLI::Option* CommandLine::Range(CLI::Option* option, int64_t lowest, int64_t highest,
                                std::optional<std::string> shown) {
  const std::string name = option->get_name();
  const bool bounded = highest < std::numeric_limits<int64_t>::max();
  const std::string range = std::to_string(lowest) + " to " + std::to_string(highest);
  takes_[option] = bounded ? "a whole number from " + range : "a whole number from " + std::to_string(lowest);
  const std::string takes = takes_[option];
  // Callers that pass a text, even an empty one, replace the range shown in --help.
  if (!shown) shown = "INT in [" + std::to_string(lowest) + " - " + std::to_string(highest) + "]";
  return option->check(CLI::Validator(
      [name, lowest, highest, bounded, range, takes](std::string& text) -> std::string {
        // WholeNumber refuses a leading plus, so it is skipped for the check alone; the text
        // itself is left as typed.
        const std::string_view digits = std::string_view(text).substr(text.starts_with('+') ? 1 : 0);
        const std::optional<int64_t> value = WholeNumber(digits);
        // Digits alone that int64_t cannot hold are out of range too.
        const std::size_t first = digits.starts_with('-') ? 1 : 0;
        // Tells a number that is too large from a text that is no number. "99999999999999999999"
        // consists of digits but has no int64_t value, so it is out of range, while "1.5" or a
        // lone "-" is answered with what was expected.
        const bool whole = digits.size() > first && digits.find_first_not_of("0123456789", first) == std::string::npos;
        if (!whole) throw Usage(name + " " + text + ": expected " + takes);
        // The order matters: value is empty for an overflowing number and must be tested before it
        // is read. "--threads 2000" gives "out of range 1 to 1024".
        if (!value || *value < lowest || *value > highest)
          throw Usage(name + " " + text + (bounded ? ": out of range " + range : ": expected " + takes));
        return "";
      },
      *shown));
}

// Limits an option to the given words, matched exactly and with regard to case. The words are
// written twice: for keep and apply, --help shows "{keep,apply}" and messages say "keep or apply".
// The list itself is stored for Choices.
CLI::Option* CommandLine::OneOf(CLI::Option* option, const std::vector<std::string>& words) {
  const std::string name = option->get_name();
  std::string shown = "{";
  for (std::size_t i = 0; i < words.size(); ++i) shown += (i == 0 ? "" : ",") + words[i];
  shown += "}";
  std::string takes;
  for (std::size_t i = 0; i < words.size(); ++i)
    takes += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  takes_[option] = takes;
  choices_[option] = words;
  return option->check(CLI::Validator(
      [name, words, takes](std::string& text) -> std::string {
        if (std::find(words.begin(), words.end(), text) == words.end())
          throw Usage(name + " " + text + ": expected " + takes);
        return "";
      },
      shown));
}

// The name is the long one when there is one, so a bad value for "-q,--quiet" is reported under
// --quiet.
CLI::Option* CommandLine::Flag(CLI::Option* option) { return option->check(FlagValue(option->get_name())); }

// Looks first in what Range and OneOf recorded, then among the controls of render and preview, and
// last falls back on the type name, such as "FILE" for --settings. A ControlOptions answers with
// an empty text for an option that is not its own, so the search goes on.
std::string CommandLine::Takes(const CLI::Option* option) const {
  if (const auto found = takes_.find(option); found != takes_.end()) return found->second;
  for (const std::optional<ControlOptions>* controls : {&renderControls, &previewControls})
    if (*controls)
      if (std::string takes = (*controls)->Takes(option); !takes.empty()) return takes;
  return option->get_type_name();
}

// The words an option can be completed with: those given to OneOf, else the control's own choice
// words. An option with no fixed words gives an empty list.
std::vector<std::string> CommandLine::Choices(const CLI::Option* option) const {
  if (const auto found = choices_.find(option); found != choices_.end()) return found->second;
  for (const std::optional<ControlOptions>* controls : {&renderControls, &previewControls})
    if (*controls)
      if (const Control* control = (*controls)->ControlOf(option); control != nullptr) return control->choiceWords;
  return {};
}

namespace {

// The command a parse went into: the last subcommand parsed, else the
// program itself.
const CLI::App& ParsedCommand(const CLI::App& app) {
  const std::vector<const CLI::App*> parsed = app.get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
  return parsed.empty() ? app : *parsed.back();
}

// Looks in the parsed command before the program, so the command's own option wins if both have
// the name. Names are compared with their dashes; null means that neither has it.
const CLI::Option* FindOption(const CLI::App& app, const std::string& name) {
  for (const CLI::App* command : {&ParsedCommand(app), &app}) {
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_name() == name) return option;
      for (const std::string& word : option->get_lnames())
        if ("--" + word == name) return option;
      for (const std::string& word : option->get_snames())
        if ("-" + word == name) return option;
    }
  }
  return nullptr;
}

// How many times argv gives the option, by any of its names, alone or
// with "=value".
int TimesGiven(const CLI::Option& option, int argc, char** argv) {
  // Counts words of argv, since the parsed option alone does not show how it was written:
  // "--threads=4 --threads 8" gives 2. A word after "--" is an argument and is not counted.
  int times = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    const std::string name(arg.substr(0, arg.find('=')));
    for (const std::string& word : option.get_lnames()) times += name == "--" + word;
    for (const std::string& word : option.get_snames()) times += name == "-" + word;
  }
  return times;
}

// "huevane render [OPTIONS] IN OUT": a command's use, with its positionals.
std::string UseOf(const CLI::App& command) {
  std::string use = "huevane " + command.get_name() + " [OPTIONS]";
  // The group test leaves out the further inputs of render, which have an empty group and are
  // hidden from --help as well.
  for (const CLI::Option* option : command.get_options())
    if (option->get_positional() && !option->get_group().empty()) use += " " + option->get_name();
  return use;
}

// Names the command's visible arguments for a message: "IN and OUT" for render, "no arguments" for
// params.
std::string Positionals(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options())
    if (option->get_positional() && !option->get_group().empty()) names.push_back(option->get_name());
  return names.empty() ? "no arguments" : ListOf(names);
}

// An argument not expected: the first of them, and why there is no room
// for it (the flag before it takes no value, or the command's arguments
// are given).
std::string UnexpectedArgument(const CommandLine& commandLine, const std::string& extra, int argc, char** argv) {
  const CLI::App& command = ParsedCommand(commandLine.app);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "-q=true": CLI11 reads -q, then "=true" as more single-letter flags.
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && extra.size() > 1 && arg.substr(2) == extra.substr(1))
      return "unexpected argument " + std::string(arg) + " (" + std::string(arg.substr(0, 2)) + " takes no value)";
    if (arg != extra) continue;
    if (i > 1) {
      const std::string before(argv[i - 1]);
      const CLI::Option* flag = FindOption(commandLine.app, before);
      // An option that expects at most zero values is a flag, so "--force yes" is explained by the
      // flag, not by the count of arguments.
      if (flag != nullptr && flag->get_expected_max() == 0)
        return "unexpected argument " + extra + " (" + before + " takes no value)";
    }
    break;
  }
  const std::string name = &command == &commandLine.app ? "huevane" : command.get_name();
  return "unexpected argument " + extra + " (" + name + " takes " + Positionals(command) + ")";
}

std::string Unexpected(const CommandLine& commandLine, int argc, char** argv) {
  // Asks for the subcommands' leftovers too, as an extra argument is usually left with the command
  // and not with the program.
  const std::vector<std::string> extras = commandLine.app.remaining(true);
  if (extras.empty()) return "an argument was not expected (see huevane --help)";
  return UnexpectedArgument(commandLine, extras.front(), argc, argv);
}

}  // namespace

// Turns a CLI11 error into one message in this program's words. Each kind of error is handled by
// looking at the parsed options for the cause; when no cause is found, control falls through to
// the last line, which passes on CLI11's own text.
std::string ParseErrorMessage(const CommandLine& commandLine, const CLI::ParseError& error, int argc, char** argv) {
  const CLI::App& app = commandLine.app;
  const std::string what = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) return Unexpected(commandLine, argc, argv);
  if (dynamic_cast<const CLI::RequiredError*>(&error)) {
    const CLI::App& command = ParsedCommand(app);
    // Nothing but the program itself was parsed, so what is missing is a command.
    if (&command == &app) {
      std::vector<std::string> commands;
      for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
      return "no command given (the commands are " + ListOf(commands) + "; see huevane --help)";
    }
    // Names the first required positional that got no value, as in "plan: no IN given (huevane
    // plan [OPTIONS] IN)". A missing required option, such as --parts, is not looked for here and
    // keeps CLI11's message.
    for (const CLI::Option* option : command.get_options())
      if (option->get_positional() && option->get_required() && option->count() == 0)
        return command.get_name() + ": no " + option->get_name() + " given (" + UseOf(command) + ")";
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error)) {
    // The error does not carry the two options as objects, so the pair is found again: an option
    // that was given and excludes another that was also given.
    for (const CLI::App* command : {&ParsedCommand(app), &app})
      for (const CLI::Option* option : command->get_options())
        if (option->count() > 0)
          for (const CLI::Option* other : option->get_excludes())
            if (other->count() > 0)
              return option->get_name() + " with " + other->get_name() + ": give one or the other";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    // CLI11 names the option first: "--threads: ...".
    if (const CLI::Option* option = FindOption(app, what.substr(0, what.find(':')))) {
      const std::string name = option->get_name();
      // The same error stands for too many values and for none. Counting in argv separates them:
      // "--threads 2 --threads 4" is given more than once, while a lone "--threads" needs "a whole
      // number from 1 to 1024".
      if (TimesGiven(*option, argc, argv) > 1) return name + " is given more than once (it takes one value)";
      return name + " needs a value: " + commandLine.Takes(option);
    }
  }
  return what + " (see huevane --help)";
}

// Must run after the parse, as it depends on which options were given. CLI11 fills IN, OUT and the
// rest by position alone; only here does --out-dir decide whether the second argument is an output
// or an input.
void FinishRenderPositionals(CommandLine& commandLine, int argc, char** argv) {
  RenderOptions& options = commandLine.renderOptions;
  if (!options.outDir.empty()) {
    // Rebuilds the inputs in the order typed: for "a.png b.png c.png", IN holds a.png, OUT holds
    // b.png and the rest holds c.png, and all three become inputs. The output is cleared so that
    // b.png is not also taken as the file to write.
    options.inputs = {options.in};
    if (commandLine.render->get_option("OUT")->count() > 0) options.inputs.push_back(options.out);
    options.inputs.insert(options.inputs.end(), options.more.begin(), options.more.end());
    options.out.clear();
    return;
  }
  if (!options.outFormat.empty()) throw Usage("--out-format goes with --out-dir");
  // Without --out-dir the positionals are IN OUT, as CLI11 would require.
  if (commandLine.render->get_option("OUT")->count() == 0)
    throw Usage(commandLine.render->get_name() + ": no OUT given (" + UseOf(*commandLine.render) + ")");
  // The hidden positional accepts extra arguments without complaint, so they are refused here: a
  // third file c.png gives "unexpected argument c.png (render takes IN and OUT)", unless the word
  // before it is a flag that takes no value.
  if (!options.more.empty()) throw Usage(UnexpectedArgument(commandLine, options.more.front(), argc, argv));
}

int64_t ParseBitRateOption(const std::string& text) { return ParseBitRate(text); }
std::pair<int64_t, std::optional<int64_t>> ParseFramesOption(const std::string& text) { return ParseFrames(text); }
std::pair<int64_t, int64_t> ParsePointOption(const std::string& text) { return ParsePoint(text); }

}  // namespace huevane::cli

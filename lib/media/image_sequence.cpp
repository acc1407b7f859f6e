/*
 * Renders a run of numbered image files one at a time through the still-image path and publishes
 * the results together at the end. RenderImageSequence settles the range of file numbers, then
 * reads, renders and writes each frame into the folder held by a SequenceStaging, whose Commit
 * must come after the last frame. Output files keep their input's number, while the callbacks and
 * the compositor count frames from the sequence's first file. Failures travel as Error exceptions,
 * and one thrown before Commit leaves the output's existing frames alone.
 */
#include "media/image_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media/still_image.h"
#include "media/video_io.h"

namespace huevane::media {

namespace fs = std::filesystem;
using runtime::Depth;
using runtime::Image;

namespace {

// A bare file name has an empty parent path, which becomes "." so that it can be used as a folder.
fs::path FolderOf(const std::string& outPattern) {
  const fs::path target(video::PrintfPattern(outPattern));
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

}  // namespace

// The initializers depend on one another: staging_ needs folder_, and pattern_ needs the path of
// staging_. The members must stay declared in that order.
SequenceStaging::SequenceStaging(const std::string& outPattern, bool replaceReadOnly)
    : folder_(FolderOf(outPattern)),
      staging_(folder_.string(), outPattern),
      pattern_((fs::path(staging_.path()) / fs::path(video::PrintfPattern(outPattern)).filename()).string()),
      replaceReadOnly_(replaceReadOnly) {}

void SequenceStaging::Commit() {
  std::error_code error;
  std::vector<fs::path> staged;
  // The names are gathered first, so that the renames below do not change a directory while it is
  // being iterated.
  for (const auto& entry : fs::directory_iterator(staging_.path(), error)) staged.push_back(entry.path());
  if (error) throw Error(ErrorKind::kOutput, "cannot write " + pattern_ + ": " + error.message());
  // Every file checked before any is moved: the output is complete or as
  // it was.
  for (const fs::path& path : staged) {
    const fs::path to = folder_ / path.filename();
    struct stat status;
    // lstat looks at the name itself, not at what a link points to. A free name, a link or a
    // directory skips the read-only check; rename then replaces a link itself and fails on a
    // directory.
    if (lstat(to.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (!replaceReadOnly_ && IsReadOnlyFile(to.string()))
      throw Error(ErrorKind::kOutput, "cannot write " + to.string() + ": the file is read-only; --force replaces it");
  }
  for (const fs::path& path : staged) {
    const fs::path to = folder_ / path.filename();
    fs::rename(path, to, error);
    if (error) throw Error(ErrorKind::kOutput, "cannot write " + to.string() + ": " + error.message());
  }
}

// The binary search and the range in the message rely on SequenceNumbers returning ascending
// numbers. A gap counts as absent: with files 1, 2 and 5, asking for 3 throws and reports 1 to 5.
void CheckSequenceNumber(const std::string& pattern, int64_t number, const std::string& option) {
  const std::vector<int64_t> numbers = video::SequenceNumbers(pattern);
  if (numbers.empty()) throw Error(ErrorKind::kInput, pattern + ": no file matches the pattern");
  if (std::binary_search(numbers.begin(), numbers.end(), number)) return;
  throw Error(ErrorKind::kInvalidArgument, option + ": " + pattern + " has no file numbered " + std::to_string(number) +
                                               " (its files are numbered " + std::to_string(numbers.front()) +
                                               " to " + std::to_string(numbers.back()) + ")");
}

void RenderSequenceFrame(const FileImage& in, Depth depth, const FrameRenderer& render, OutputFile& out,
                         const std::string& name, bool matteView, Compositor* composite, int64_t frame,
                         const FrameRenderer& matte) {
  // Exactly as the frame's still is rendered and written.
  auto checked = [&](const FrameRenderer& renderer) -> StillRenderer {
    // Turns a renderer's nonzero code into an exception, keeping out of memory as its own kind.
    // The name and renderer are held by reference, so the wrapper must not outlive this call.
    return [&name, &renderer](const Image& input, Image& result) {
      if (const int32_t code = renderer(input, result)) {
        if (code == kErrOutOfMemory) throw Error(ErrorKind::kOutOfMemory, "out of memory while rendering " + name);
        throw Error(ErrorKind::kRender,
                    "the effect failed to render " + name + " (error " + std::to_string(code) + ")");
      }
    };
  };
  const StillRenderer still = checked(render);
  StillOptions options;
  options.depth = depth;
  options.matteView = matteView;
  options.composite = composite;
  options.frame = frame;
  options.name = name;
  // An empty matte is left unset, as wrapping it would yield a callable that looks usable and
  // throws when called.
  if (matte) options.matte = checked(matte);
  RenderImageTo(out, in, still, options);
}

void RenderImageSequence(const std::string& in, const std::string& out, const VideoOptions& options,
                         const FrameRenderer& render, bool (*interrupted)(),
                         const std::function<void(const std::string&)>& warn) {
  if (!options.codec.empty() || options.crf || options.bitRate || options.audio != AudioMode::kAuto)
    throw Error(ErrorKind::kInvalidArgument, "--codec, --crf, --bitrate and --audio do not apply to an image sequence written as one "
                               "(each frame is written as its still would be)");
  const std::vector<int64_t> numbers = video::SequenceNumbers(in);
  if (numbers.empty()) throw Error(ErrorKind::kInput, in + ": no file matches the pattern");
  // The options count from the first file, not from its number: with files 101 to 150, frames 10
  // to 19 are files 111 to 120. AddSaturated stands in for a plain sum, whose overflow would be
  // undefined.
  const int64_t first = video::AddSaturated(numbers.front(), options.firstFrame.value_or(0));
  int64_t last = numbers.back();
  // An end beyond the last file is cut back here and reported only after the commit.
  if (options.lastFrame) last = std::min(last, video::AddSaturated(numbers.front(), *options.lastFrame));
  if (first > last)
    throw Error(ErrorKind::kInput, in + ": no frame in the range " + std::to_string(options.firstFrame.value_or(0)) + "-" +
                                   (options.lastFrame ? std::to_string(*options.lastFrame) : ""));

  // Made only once the range is known to hold a frame, so a bad range creates no folder.
  SequenceStaging staging(out, options.outputs && options.outputs->replaceReadOnly());
  int64_t skipped = 0;
  std::string firstSkipped;
  // Progress as a clip's: the frames written, and where the last of them
  // starts in the output at its frame rate (the input's, by --fps).
  const int64_t total = last - first + 1;
  const std::pair<int, int> rate = options.frameRate.value_or(std::pair{25, 1});
  // The rate inverted, as one frame's duration: at 25/1, the 51st frame starts at 50 * 1/25 = 2
  // seconds.
  const AVRational frameDuration{rate.second, rate.first};
  auto advance = [&](int64_t number) {
    if (!options.progress) return;
    const int64_t done = number - first + 1;
    options.progress->UpdateFrames(done, total, av_rescale_q(done - 1, frameDuration, AV_TIME_BASE_Q));
  };
  // Steps through every number rather than the list of files found, so a gap inside the range is
  // an error.
  for (int64_t number = first; number <= last; ++number) {
    if (interrupted && interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted");
    const std::string name = video::SequenceFileName(in, number);
    const std::string target = video::SequenceFileName(staging.pattern(), number);
    std::error_code error;
    if (!fs::exists(name, error)) throw Error(ErrorKind::kInput, name + ": missing from the sequence");
    FileImage file;
    try {
      // Each frame is read as a still is: a TIFF's pages all of it.
      file = ReadImageFile(name, {.budget = options.memoryBudget, .depth = options.depth, .pages = true});
    } catch (const Error& damaged) {
      // The copy keeps the file's bytes, so the extensions must match exactly; ".tif" and ".tiff"
      // count as different. Errors other than kInput, such as running out of memory, are not taken
      // as damage and are rethrown.
      const bool sameFormat = fs::path(name).extension() == fs::path(target).extension();
      if (damaged.kind() != ErrorKind::kInput || !options.skipDamaged || !sameFormat) throw;
      // Written unchanged: the file as it is, under its output number.
      fs::copy_file(name, target, fs::copy_options::overwrite_existing, error);
      if (error) throw Error(ErrorKind::kOutput, "cannot write " + target + ": " + error.message());
      if (skipped++ == 0) firstSkipped = name;
      advance(number);
      continue;
    }
    // Chosen for each frame when no depth is given, so a sequence of mixed files may change depth
    // along the way.
    const Depth depth = options.depth ? *options.depth : file.NaturalDepth();
    // A set for this frame alone, committed into the staging folder. The run's own options.outputs
    // is separate and is prepared after the loop.
    OutputSet outputs;
    OutputFile& output = outputs.Add(target);
    // Counted from the sequence's first file even when the range starts later: file 111 of a
    // sequence from 101 is frame 10.
    if (options.atFrame) options.atFrame(number - numbers.front());
    RenderSequenceFrame(file, depth, render, output, name, options.matte, options.composite, number - numbers.front(),
                        options.matteRender);
    outputs.Commit();
    advance(number);
  }
  // Polled once more, so an interrupt during the last frame still stops the run before any frame
  // is moved.
  if (interrupted && interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted");
  // The run's other outputs ready to be renamed before the frames are.
  if (options.outputs) options.outputs->Prepare();
  staging.Commit();
  // The progress line cleared before the warnings.
  if (options.progress) options.progress->Finish();
  if (options.lastFrame && video::AddSaturated(numbers.front(), *options.lastFrame) > numbers.back())
    warn(in + ": the range " + std::to_string(options.firstFrame.value_or(0)) + "-" + std::to_string(*options.lastFrame) +
         " goes past the end of the input: " + std::to_string(total) + (total == 1 ? " frame" : " frames") + " written");
  // Names the first file and counts the rest: three skipped files read as the first "and 2 more".
  if (skipped > 0)
    warn(firstSkipped + (skipped > 1 ? " and " + std::to_string(skipped - 1) + " more" : std::string()) +
         ": damaged, written unchanged (--skip-damaged)");
}

}  // namespace huevane::media

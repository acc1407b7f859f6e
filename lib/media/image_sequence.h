// Image sequences to image sequences, frame by frame through the same image
// path as stills: each frame is read as a still is read and written as the
// same frame rendered as a still is written (its sample type, channels and
// metadata), so a sequence is a run of still renders.
//
// Frames are written into a hidden folder beside the output's files and
// renamed into place only when every frame is written: an interrupted or
// failed run leaves no frame of the output, and an output that replaces
// the input (IN = OUT) is complete or untouched.
#ifndef HUEVANE_MEDIA_IMAGE_SEQUENCE_H
#define HUEVANE_MEDIA_IMAGE_SEQUENCE_H

#include <filesystem>
#include <functional>
#include <string>

#include "base/atomic_file.h"
#include "media/image_io.h"
#include "media/video.h"

namespace huevane::media {

// The staging folder of an output sequence (see the top of this file).
// Throws Error(ErrorKind::kOutput) when it cannot be made.
// replaceReadOnly: existing output files this process may not write to
// are replaced too (--force).
class SequenceStaging {
 public:
  SequenceStaging(const std::string& outPattern, bool replaceReadOnly);

  // The output pattern inside the staging folder.
  const std::string& pattern() const { return pattern_; }
  // Checks that every staged file may replace what its name holds in the
  // output's folder, then renames each there. Throws
  // Error(ErrorKind::kOutput) before the first rename when one may not.
  void Commit();

 private:
  std::filesystem::path folder_;
  StagingFolder staging_;
  std::string pattern_;
  bool replaceReadOnly_ = false;
};

// One frame: `in` rendered at `depth` with `render` and written to `out` as
// a still render of `in` writes it (`matteView`: `render` gives the
// effect's matte view). Throws Error.
// `composite` (null: none) lays the render over frame `frame` (from 0),
// with `matte` rendering the matte view for --matte-alpha.
void RenderSequenceFrame(const FileImage& in, runtime::Depth depth, const FrameRenderer& render,
                         OutputFile& out, const std::string& name, bool matteView = false,
                         Compositor* composite = nullptr, int64_t frame = 0, const FrameRenderer& matte = {});

// Checks that the sequence `pattern` has a file numbered `number` (the
// number in its name, as --from-frame gives it). Throws
// Error(ErrorKind::kInvalidArgument) naming `option` and the numbers of the
// sequence's first and last files when it has not, and
// Error(ErrorKind::kInput) when no file matches the pattern.
void CheckSequenceNumber(const std::string& pattern, int64_t number, const std::string& option);

// Renders the sequence `in` into the sequence `out` (both patterns), the
// frames options.firstFrame to options.lastFrame counted from 0, each
// output file numbered as its input. A missing or damaged input file fails
// the run naming it (exit 3), unless options.skipDamaged, which copies a
// damaged file as it is to an output of the same format and says so.
// `interrupted` is polled between frames. Throws Error.
void RenderImageSequence(const std::string& in, const std::string& out, const VideoOptions& options,
                         const FrameRenderer& render, bool (*interrupted)(),
                         const std::function<void(const std::string&)>& warn);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_IMAGE_SEQUENCE_H

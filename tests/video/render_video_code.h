// RenderVideo as the command line runs and reports it: a signal stops it at
// its next frame; the exit code, and on failure the message.
#ifndef HUEVANE_TESTS_VIDEO_RENDER_VIDEO_CODE_H
#define HUEVANE_TESTS_VIDEO_RENDER_VIDEO_CODE_H

#include <string>

#include "base/error.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "media/video.h"

namespace huevane::cli {

using namespace huevane::media;

inline int RenderVideoCode(const std::string& in, const std::string& out, const VideoOptions& options,
                           const FrameRenderer& render, std::string* error) {
  try {
    InterruptScope interruptScope;
    VideoOptions run = options;
    if (!run.interrupted) run.interrupted = Interrupted;
    RenderVideo(in, out, run, render);
    return kExitOk;
  } catch (...) {
    const FailureReport failure = CurrentFailure();
    *error = failure.message;
    return ExitCodeOf(failure.kind);
  }
}

}  // namespace huevane::cli

#endif  // HUEVANE_TESTS_VIDEO_RENDER_VIDEO_CODE_H

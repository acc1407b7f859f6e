// RenderVideo as the command line reports it: the exit code, and on failure
// the message.
#ifndef HUEVANE_TESTS_VIDEO_RENDER_VIDEO_CODE_H
#define HUEVANE_TESTS_VIDEO_RENDER_VIDEO_CODE_H

#include <string>

#include "cli/cli_error.h"
#include "cli/exit_codes.h"
#include "cli/video.h"

namespace huevane::cli {

inline int RenderVideoCode(const std::string& in, const std::string& out, const VideoOptions& options,
                           const FrameRenderer& render, std::string* error) {
  try {
    RenderVideo(in, out, options, render);
    return kExitOk;
  } catch (...) {
    const FailureReport failure = CurrentFailure();
    *error = failure.message;
    return failure.code;
  }
}

}  // namespace huevane::cli

#endif  // HUEVANE_TESTS_VIDEO_RENDER_VIDEO_CODE_H

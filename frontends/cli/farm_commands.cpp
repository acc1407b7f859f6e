/*
 * Runs the two commands of a render farm's work, each as a thin layer over the media library: plan
 * prints a clip's frame ranges, join puts rendered parts together. Results go to standard output
 * and remarks to standard error, so a script can read the ranges undisturbed.
 */
#include "cli/farm_commands.h"

#include <iostream>

#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "media/clip_join.h"
#include "media/clip_plan.h"

namespace huevane::cli {

int RunPlan(const PlanCommandOptions& options) {
  const media::ClipPlan plan = media::PlanClip(options.in, options.parts, Interrupted);
  std::string lines;
  for (const media::FrameRange& range : plan.ranges)
    lines += std::to_string(range.first) + "-" + std::to_string(range.last) + "\n";
  // A shortfall is a warning, not a failure: 3 frames asked for 5 parts still print their ranges
  // and exit with success.
  if (static_cast<int64_t>(plan.ranges.size()) < options.parts)
    std::cerr << "huevane: warning: " << options.in << ": " << plan.ranges.size()
              << (plan.ranges.size() == 1 ? " range" : " ranges") << ", not " << options.parts << ": "
              << (plan.sequence || plan.starts == plan.frames
                      ? "it has " + std::to_string(plan.frames) + (plan.frames == 1 ? " frame" : " frames")
                      : "it has " + std::to_string(plan.starts) + " key " +
                            (plan.starts == 1 ? "frame" : "frames") + " a range can start at (closed GOPs)")
              << '\n';
  std::cout << lines << std::flush;
  return kExitOk;
}

int RunJoin(const JoinCommandOptions& options) {
  InterruptScope scope;
  media::JoinOptions join;
  join.audioFrom = options.audioFrom;
  join.force = options.force;
  join.interrupted = Interrupted;
  const media::JoinResult result = media::JoinClips(options.out, options.parts, join);
  // The span shown includes its last frame: 50 frames from 100 are "100-149".
  if (!options.quiet)
    std::cerr << "huevane: joined " << options.parts.size() << (options.parts.size() == 1 ? " part" : " parts")
              << ", frames " << result.first << "-" << result.first + result.frames - 1 << ", into " << options.out
              << '\n';
  return kExitOk;
}

}  // namespace huevane::cli

// The render thread and its queue: every render of the page, every original
// frame it shows and every check of its values runs on one thread of its
// own, the only one that uses the host and the source once it runs.
#ifndef HUEVANE_PREVIEW_RENDER_QUEUE_H
#define HUEVANE_PREVIEW_RENDER_QUEUE_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "controls/controls.h"
#include "controls/settings_file.h"
#include "media/composite.h"
#include "preview/source.h"
#include "runtime/host.h"

namespace huevane::preview {

// The longest side of the reduced copy rendered while a slider is dragged.
inline constexpr int kReducedSide = 960;

// A render's answer: the browser's bytes and what they took.
struct Pixels {
  std::vector<uint8_t> rgba;
  int width = 0, height = 0;
  double renderMs = 0, encodeMs = 0;
};

// What a request waiting on the render thread is answered with.
struct Outcome {
  int status = 200;  // 409: a newer request overtook it; 503: stopping
  std::string error;
  std::shared_ptr<Pixels> pixels;
  nlohmann::json samples = nullptr;  // kSamples's answer
  uint64_t ticket = 0;  // the order the queue took the request in
};

struct Job {
  // kCheck applies the passes as a render would, and renders nothing;
  // kSamples reads the input's own values at (x, y) and the last full
  // render's there; kMask gives the mask of the frame as grey pixels (white
  // where the render is taken); kPick takes From as the median colour of
  // `box` and, with `fit`, the tolerances fitted to it for the first pass,
  // as --from-region and --fit-tolerance do.
  enum class Kind { kRender, kOriginal, kCheck, kSamples, kMask, kPick } kind = Kind::kRender;
  std::vector<controls::SettingsPass> passes;  // none: the input as it is
  bool fromOriginal = false;                   // passes-from original
  bool matte = false;
  int x = 0, y = 0;
  bool reduced = false;
  int64_t frame = 0;
  // The render laid over the input (a region, the mask, feathers), as
  // `render` lays it; reduced renders with one are rendered in full.
  media::CompositeOptions composite;
  std::string box;  // kPick: "X,Y,W,H"
  bool fit = false;
};

class RenderQueue {
 public:
  // Reads the input (throws Error when it cannot). Every render starts
  // from `asDefined` before the job's values are applied to `controls`.
  RenderQueue(runtime::Host& host, std::vector<ParamRecord> asDefined, std::vector<controls::Control> controls,
              const std::string& input, const SourceOptions& sourceOptions = {}, const std::string& mask = "");
  ~RenderQueue();
  RenderQueue(const RenderQueue&) = delete;
  RenderQueue& operator=(const RenderQueue&) = delete;

  // The picture, for what is told about it before Start().
  const Source& source() const { return source_; }

  // Starts the render thread.
  void Start();
  // Answers every waiting job with 503 and joins the render thread once
  // the job it runs is done; Submit answers 503 from then on.
  void Stop();

  // Queues a job for the render thread and waits for its outcome. A job of
  // the same kind queued after it, before it started, takes its place; one
  // queued while it ran makes its result stale: both are answered with 409.
  Outcome Submit(Job job);

  // Why the command line would refuse these passes, if it would.
  std::optional<Outcome> Check(std::vector<controls::SettingsPass> passes);

 private:
  void RenderLoop();
  // A buffer no answer is being sent from any more, or a new one.
  std::shared_ptr<Pixels> FreePixels();
  Outcome Run(const Job& job) noexcept;
  // The mask (opened again for a clip's earlier frame, as a clip's mask is
  // read forward only), ready for frame `frame`.
  media::MaskSource* MaskFor(int64_t frame);
  Outcome Pick(const Job& job);

  runtime::Host& host_;
  const std::vector<ParamRecord> asDefined_;
  const std::vector<controls::Control> controls_;
  Source source_;
  const std::string maskPath_;
  std::optional<media::MaskSource> mask_;
  int64_t maskFrame_ = -1;
  std::thread thread_;

  // The queue: one waiting job of each kind, the newest, and the checks.
  std::mutex mutex_;
  std::condition_variable workReady_, workDone_;
  uint64_t lastTicket_ = 0;
  uint64_t newestRender_ = 0, newestOriginal_ = 0;
  std::optional<std::pair<uint64_t, Job>> waitingRender_, waitingOriginal_;
  std::vector<std::pair<uint64_t, Job>> checks_;
  std::map<uint64_t, Outcome> outcomes_;
  bool stopping_ = false;

  // The render thread's own: images and buffers it renders into again.
  runtime::Image fullOutput_, reducedOutput_, combined_;
  int64_t fullFrame_ = -1;  // the frame fullOutput_ holds a render of, -1 none
  std::vector<std::shared_ptr<Pixels>> pixelPool_;
};

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_RENDER_QUEUE_H

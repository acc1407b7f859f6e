/*
 * Requests from many threads are turned into work for one render thread. Submit files a job under
 * a ticket and blocks; RenderLoop takes one job at a time, runs it with the mutex released and
 * stores an outcome under that ticket, which wakes Submit to collect it. Renders and originals
 * have one waiting slot apiece, where a newer request replaces an older one, while checks,
 * samples, masks and picks queue in order. The mutex guards the slots, tickets and outcomes; the
 * source, the mask and the image buffers are used by Run without it, so they must stay with the
 * render thread once Start has been called.
 */
#include "preview/render_queue.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <tuple>

#include "base/error.h"
#include "controls/keyframes.h"
#include "media/passes.h"
#include "media/region.h"
#include "preview/values.h"

namespace huevane::preview {

using controls::Control;
using runtime::Image;

namespace {

// steady_clock is not moved by changes to the system's time, so the result is never negative; 1500
// microseconds come back as 1.5.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

RenderQueue::RenderQueue(runtime::Host& host, std::vector<ParamRecord> asDefined, std::vector<Control> controls,
                         const std::string& input, const SourceOptions& sourceOptions, const std::string& mask)
    : host_(host),
      asDefined_(std::move(asDefined)),
      controls_(std::move(controls)),
      source_(input, sourceOptions),
      maskPath_(mask) {
  // All of this runs on the constructing thread, before Start, while nothing else uses the source
  // or the mask.
  if (maskPath_.empty()) return;
  // A mask that cannot be read, or is not the input's size, is refused
  // before the page opens, as `render` refuses it before it starts.
  media::CompositeOptions options;
  options.mask = maskPath_;
  media::Compositor(options, MaskFor(0)).Begin(0, source_.width(), source_.height(), 1, input);
}

// Null when there is no mask. A moving mask is read forwards: after frame 10, a request for frame
// 12 goes on with the open source, while one for frame 4 opens it afresh. A still mask is never
// reopened. The pointer holds until a later call reopens the mask.
media::MaskSource* RenderQueue::MaskFor(int64_t frame) {
  if (maskPath_.empty()) return nullptr;
  if (!mask_ || (!mask_->still() && frame < maskFrame_)) {
    mask_.reset();
    // If opening throws, mask_ is left empty, so the next call tries again.
    mask_.emplace(maskPath_, 0);
  }
  maskFrame_ = frame;
  return &*mask_;
}

RenderQueue::~RenderQueue() { Stop(); }

// To be called once: assigning over a thread that is still joinable ends the process.
void RenderQueue::Start() { thread_ = std::thread([this] { RenderLoop(); }); }

void RenderQueue::Stop() {
  {
    // The flag is set under the mutex, so a waiter that has just tested its condition cannot miss
    // the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workReady_.notify_all();
    workDone_.notify_all();
  }
  // Joined with the mutex released, because the loop needs it to store its last outcome and leave.
  // A job already running is finished first, not cut short.
  if (thread_.joinable()) thread_.join();
}

Outcome RenderQueue::Submit(Job job) {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = ++lastTicket_;
  if (job.kind == Job::Kind::kCheck || job.kind == Job::Kind::kSamples || job.kind == Job::Kind::kMask ||
      job.kind == Job::Kind::kPick) {
    checks_.emplace_back(ticket, std::move(job));
  } else {
    // The newest ticket is noted even when the slot is empty, since the older job may be running
    // by now; RenderLoop compares against it afterwards.
    auto& waiting = job.kind == Job::Kind::kRender ? waitingRender_ : waitingOriginal_;
    (job.kind == Job::Kind::kRender ? newestRender_ : newestOriginal_) = ticket;
    // The request being replaced has a thread blocked on it, which needs an outcome of its own.
    // With render 6 waiting, render 7 gives 6 a 409 and takes the slot.
    if (waiting) outcomes_[waiting->first] = Outcome{409, "overtaken by a newer request", nullptr};
    waiting.emplace(ticket, std::move(job));
  }
  workReady_.notify_one();
  // Wakes the overtaken request, if there was one; the other waiters find no outcome for their
  // ticket and sleep again.
  workDone_.notify_all();
  workDone_.wait(lock, [&] { return stopping_ || outcomes_.contains(ticket); });
  // An outcome that is already stored is still handed over during a stop; 503 is for jobs that
  // never got one.
  if (!outcomes_.contains(ticket)) return Outcome{503, "the preview is stopping", nullptr};
  Outcome outcome = std::move(outcomes_[ticket]);
  outcomes_.erase(ticket);
  outcome.ticket = ticket;
  return outcome;
}

// Blocks until the render thread has tried the values; nullopt means they were accepted. Checks
// are queued, so a newer request does not overtake one.
std::optional<Outcome> RenderQueue::Check(std::vector<controls::SettingsPass> passes) {
  Job job;
  job.kind = Job::Kind::kCheck;
  job.passes = std::move(passes);
  Outcome outcome = Submit(std::move(job));
  if (outcome.status == 200) return std::nullopt;
  return outcome;
}

void RenderQueue::RenderLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    workReady_.wait(lock, [&] { return stopping_ || waitingRender_ || waitingOriginal_ || !checks_.empty(); });
    // Tested before any job is taken: what still waits is dropped, and its callers get 503 from
    // Submit.
    if (stopping_) return;
    uint64_t ticket = 0;
    Job job;
    // The short jobs go first, then an original, then a render.
    if (!checks_.empty()) {
      std::tie(ticket, job) = std::move(checks_.front());
      checks_.erase(checks_.begin());
    } else {
      auto& waiting = waitingOriginal_ ? waitingOriginal_ : waitingRender_;
      std::tie(ticket, job) = std::move(*waiting);
      waiting.reset();
    }
    // Released during the run so that Submit can go on filing and replacing jobs.
    lock.unlock();
    Outcome outcome = Run(job);
    lock.lock();
    // A job overtaken while it ran is answered 409 as well: if render 5 finishes after render 7
    // was filed, 5 < 7 and its picture is discarded. The queued kinds compare with their own
    // ticket, so this never applies to them.
    const uint64_t newest = job.kind == Job::Kind::kRender     ? newestRender_
                            : job.kind == Job::Kind::kOriginal ? newestOriginal_
                                                               : ticket;
    if (ticket < newest) outcome = Outcome{409, "overtaken by a newer request", nullptr};
    outcomes_[ticket] = std::move(outcome);
    workDone_.notify_all();
  }
}

std::shared_ptr<Pixels> RenderQueue::FreePixels() {
  // A count of one means that the pool alone holds the buffer and no outcome still refers to it.
  // The copy returned raises the count, which keeps the buffer from being given out twice.
  for (const std::shared_ptr<Pixels>& pixels : pixelPool_)
    if (pixels.use_count() == 1) return pixels;
  // With four pooled buffers all in use, this one stays outside the pool and is freed with its
  // last holder.
  if (pixelPool_.size() >= 4) return std::make_shared<Pixels>();
  return pixelPool_.emplace_back(std::make_shared<Pixels>());
}

// Failures become outcomes here, since an exception leaving the render thread would end the
// process.
Outcome RenderQueue::Run(const Job& job) noexcept {
  try {
    auto pixels = std::make_shared<Pixels>();
    if (job.kind == Job::Kind::kOriginal) {
      pixels->rgba = source_.Original(job.frame);
      pixels->width = source_.width();
      pixels->height = source_.height();
      return Outcome{200, "", pixels};
    }
    if (job.kind == Job::Kind::kSamples) {
      Outcome outcome{200, "", nullptr};
      outcome.samples = {{"original", source_.SamplesAt(job.frame, job.x, job.y)}, {"result", nullptr}};
      // The result stays null unless the last full render succeeded, was of this frame and covers
      // the point; a reduced render does not count, as its pixels are not the picture's.
      if (fullFrame_ == job.frame && job.x >= 0 && job.y >= 0 && job.x < fullOutput_.width() &&
          job.y < fullOutput_.height()) {
        nlohmann::json values = nlohmann::json::array();
        if (fullOutput_.depth() == runtime::Depth::k8) {
          const Pixel8& p = fullOutput_.At8(job.x, job.y);
          values = {p.red, p.green, p.blue, p.alpha};
        } else {
          const Pixel16& p = fullOutput_.At16(job.x, job.y);
          // Here 32768 stands for 1.0, so 16384 is reported as 0.5.
          for (uint16_t c : {p.red, p.green, p.blue, p.alpha}) values.push_back(c / 32768.0);
        }
        outcome.samples["result"] = {{"type", fullOutput_.depth() == runtime::Depth::k8 ? "uint8" : "float"},
                                     {"values", values}};
      }
      return outcome;
    }
    if (job.kind == Job::Kind::kMask) {
      if (maskPath_.empty()) throw Error(ErrorKind::kInvalidArgument, "--mask: the preview was started without one");
      const std::vector<float>& values = MaskFor(job.frame)->Frame(job.frame);
      pixels->width = source_.width();
      pixels->height = source_.height();
      pixels->rgba.resize(values.size() * 4);
      for (std::size_t i = 0; i < values.size(); ++i) {
        const float weight = job.composite.invertMask ? 1.0f - values[i] : values[i];
        // Rounded to the nearest step: a weight of 0.25, inverted to 0.75, gives 191.25 and so
        // grey 191.
        const auto grey = static_cast<uint8_t>(std::lround(std::clamp(weight, 0.0f, 1.0f) * 255.0f));
        pixels->rgba[i * 4] = pixels->rgba[i * 4 + 1] = pixels->rgba[i * 4 + 2] = grey;
        pixels->rgba[i * 4 + 3] = 255;
      }
      return Outcome{200, "", pixels};
    }
    if (job.kind == Job::Kind::kPick) return Pick(job);
    // Started before the checks, so renderMs includes them and the reading of the frame as well as
    // the passes.
    const auto start = std::chrono::steady_clock::now();
    // Every pass's values are checked as the command line checks them,
    // each message naming its pass when there are several.
    for (std::size_t i = 0; i < job.passes.size(); ++i) {
      const std::string where = job.passes.size() > 1 ? "pass " + std::to_string(i + 1) + ": " : "";
      for (const auto& [word, text] : job.passes[i].values) {
        const Control* control = FindControl(controls_, word);
        if (control == nullptr) throw Error(ErrorKind::kInvalidArgument, where + "no control named " + word);
        // The value is set on a copy, which leaves the control's definition unchanged.
        ParamRecord record = control->definition;
        controls::SetControlValueAt(*control, record, text, job.frame, where + "--" + word + " " + text);
      }
    }
    if (job.kind == Job::Kind::kCheck) return Outcome{200, "", nullptr};
    // A region or a mask is the picture's own size: with one, the reduced
    // copy is the full render.
    const int step =
        job.reduced && !job.composite.Active() ? std::max(1, (std::max(source_.width(), source_.height()) + kReducedSide - 1) / kReducedSide)
                    : 1;
    // The step is the longest side over kReducedSide, rounded up: a side of exactly kReducedSide
    // gives 1, one pixel more gives 2. A small picture is therefore rendered in full even for a
    // reduced job.
    const Image& input = step == 1 ? source_.Frame(job.frame) : source_.ReducedFrame(job.frame, step);
    // The output and the browser's bytes go to buffers kept from earlier
    // renders: fresh pages of a 4K image cost more to fault in than to fill.
    Image& output = step == 1 ? fullOutput_ : reducedOutput_;
    if (output.width() != input.width() || output.height() != input.height() || output.depth() != input.depth())
      output = Image(input.width(), input.height(), input.depth());
    // The buffer is about to be overwritten. Should the render fail, the frame stays -1 and
    // samples are not read from a half-written picture.
    if (step == 1) fullFrame_ = -1;
    pixels = FreePixels();
    int32_t code = 0;
    if (job.passes.empty()) {
      // Every pass switched off: the picture as it is.
      output = input;
    } else {
      media::PassRenderer renderer(host_, controls_, job.passes);
      renderer.SetFrame(job.frame);
      if (job.fromOriginal) renderer.SetPassesFrom(media::PassesFrom::kOriginal);
      if (job.matte && !FindControl(controls_, std::string(controls::kMatteWord)))
        throw Error(ErrorKind::kEffect, "the effect has no matte view");
      code = job.matte ? renderer.RenderMatte(input, output) : renderer.Render(input, output);
      if (code == 0 && job.composite.Active()) {
        // Laid over the input as `render` lays it (the whole frame is one band).
        media::Compositor compositor(job.composite, job.composite.mask.empty() ? nullptr : MaskFor(job.frame));
        compositor.Begin(job.frame, input.width(), input.height(), 1, "IN");
        if (combined_.width() != output.width() || combined_.height() != output.height() ||
            combined_.depth() != output.depth())
          combined_ = Image(output.width(), output.height(), output.depth());
        compositor.Blend(input, output, 0, 0, combined_);
        // output is a reference to the kept buffer, so the swap puts the blended picture there and
        // leaves the other image for reuse next time.
        std::swap(output, combined_);
      }
    }
    if (code != 0)
      throw Error(ErrorKind::kRender, "the effect failed to render (error " + std::to_string(code) + ")");
    if (step == 1) fullFrame_ = job.frame;
    pixels->renderMs = MillisecondsSince(start);
    const auto encodeStart = std::chrono::steady_clock::now();
    ToBrowser(output, pixels->rgba);
    pixels->encodeMs = MillisecondsSince(encodeStart);
    pixels->width = output.width();
    pixels->height = output.height();
    return Outcome{200, "", pixels};
  } catch (const Error& error) {
    // Bad values are the request's fault and answer 400; other errors, such as a failed render,
    // answer 500.
    return Outcome{error.kind() == ErrorKind::kInvalidArgument ? 400 : 500, error.what(), nullptr};
  } catch (const std::bad_alloc&) {
    return Outcome{500, "out of memory", nullptr};
  } catch (const std::exception& error) {
    return Outcome{500, error.what(), nullptr};
  }
}

// Takes the median colour of a box in the source as the new "from" value and, when asked, fits
// tolerances to it. Errors thrown here are turned into outcomes by Run.
Outcome RenderQueue::Pick(const Job& job) {
  if (job.passes.empty()) throw Error(ErrorKind::kInvalidArgument, "every pass is switched off: nothing to fit");
  const std::string option = "--from-region " + job.box;
  const media::Box box = media::ParseBox(job.box, option);
  const Image crop = media::Crop(source_.Image8(job.frame, option), box, option);
  const Pixel8 median = media::MedianColour(crop);
  char text[8];
  // Seven characters and the closing null fill the buffer exactly: 255, 128, 0 becomes "#ff8000".
  std::snprintf(text, sizeof text, "#%02x%02x%02x", median.red, median.green, median.blue);
  controls::SettingsPass over{{{std::string(controls::kFromWord), text}}};
  Outcome outcome{200, "", nullptr};
  outcome.samples = {{"values", {{std::string(controls::kFromWord), text}}}};
  if (job.fit) {
    // The fit works from the first pass with the picked colour laid over its own values, so the
    // tolerances belong to the new colour.
    const media::FittedTolerances fitted = media::FitTolerances(
        host_, controls_, controls::Overridden(job.passes.front(), over, controls_), job.frame, crop, option);
    for (const auto& [word, value] : fitted.values)
      if (const Control* control = FindControl(controls_, word))
        outcome.samples["values"][word] = ParsePageValue(*control, value);
    outcome.samples["share"] = fitted.share;
  }
  return outcome;
}

}  // namespace huevane::preview

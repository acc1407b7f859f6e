// The plumbing between a clip's stages (reader, renderer, converter,
// encoder, each on its own thread): the bounded queues that carry frames and
// packets from one to the next, the images handed back for reuse, the first
// failure of any stage, and each stage's busy and waiting time.
#ifndef HUEVANE_MEDIA_CLIP_PIPELINE_H
#define HUEVANE_MEDIA_CLIP_PIPELINE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "media/video_io.h"
#include "runtime/host.h"

namespace huevane::media::clip {

using runtime::Image;
using video::FramePtr;
using video::HostFrame;
using video::PacketPtr;

// One frame to render or encode, or one packet of another stream to copy.
struct Item {
  HostFrame frame;
  PacketPtr packet;
  FramePtr converted;  // the frame in the encoder's format, once converted
};

// A queue of at most `frames` frames (packets pass without counting). Close
// ends it after what it holds; Abort wakes everyone and drops the rest.
class ItemQueue {
 public:
  explicit ItemQueue(std::size_t frames) : capacity_(frames) {}

  bool Push(Item item) {
    std::unique_lock lock(mutex_);
    const bool isFrame = !item.packet;
    notFull_.wait(lock, [&] { return aborted_ || !isFrame || frames_ < capacity_; });
    if (aborted_) return false;
    frames_ += isFrame;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  bool Pop(Item* item) {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return aborted_ || closed_ || !items_.empty(); });
    if (aborted_ || items_.empty()) return false;
    *item = std::move(items_.front());
    items_.pop_front();
    if (!item->packet) {
      --frames_;
      notFull_.notify_one();
    }
    return true;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
  }

  void Abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    items_.clear();
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Item> items_;
  std::size_t frames_ = 0;
  const std::size_t capacity_;
  bool closed_ = false, aborted_ = false;
};

// Frame images the writer is done with, for the reader to decode into
// again: a frame's pages are then touched once, not allocated anew for
// every frame. Holds at most `capacity` images: as many as a run has in
// flight, so that none is freed only to be allocated again a frame later.
class ImagePool {
 public:
  explicit ImagePool(std::size_t capacity) : capacity_(capacity) {}
  Image Take() {
    std::lock_guard lock(mutex_);
    if (images_.empty()) return {};
    Image image = std::move(images_.back());
    images_.pop_back();
    return image;
  }
  void Give(Image image) {
    std::lock_guard lock(mutex_);
    if (images_.size() < capacity_) images_.push_back(std::move(image));
  }

 private:
  std::mutex mutex_;
  std::vector<Image> images_;
  const std::size_t capacity_;
};

// The first failure of any stage: its kind and message. Recording one
// allocates nothing, so that a stage's thread can record running out of
// memory too.
class Failure {
 public:
  void Set(const FailureReport& report) noexcept {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    report_ = report;
    failed_ = true;
  }
  void Set(ErrorKind kind, const char* message) noexcept {
    FailureReport report;
    report.kind = kind;
    std::snprintf(report.message, sizeof report.message, "%s", message);
    Set(report);
  }
  bool failed() noexcept {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  void Throw() {
    std::lock_guard lock(mutex_);
    if (failed_) throw Error(report_.kind, report_.message);
  }

 private:
  std::mutex mutex_;
  FailureReport report_;
  bool failed_ = false;
};

// Runs a stage, turning whatever it throws into the run's failure: nothing
// leaves the body of a stage's thread.
template <typename Body>
void Guarded(Failure& failure, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    failure.Set(CurrentFailure());
  }
}

// A stage's time: waiting on its queues, and in all (busy is the rest).
class StageClock {
 public:
  using Clock = std::chrono::steady_clock;
  void Start() { start_ = Clock::now(); }
  void Stop() { total_ = Clock::now() - start_; }
  // Runs wait() and counts its time as waiting.
  template <typename Wait>
  auto Waiting(Wait&& wait) {
    const auto from = Clock::now();
    auto result = wait();
    waiting_ += Clock::now() - from;
    return result;
  }
  double waiting() const { return std::chrono::duration<double>(waiting_).count(); }
  double busy() const { return std::chrono::duration<double>(total_ - waiting_).count(); }

 private:
  Clock::time_point start_ = Clock::now();
  Clock::duration total_{}, waiting_{};
};


}  // namespace huevane::media::clip

#endif  // HUEVANE_MEDIA_CLIP_PIPELINE_H

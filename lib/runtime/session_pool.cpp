/*
 * Lends started effect sessions to bands of a frame, so that concurrent bands work on separate
 * hosts. RenderBands passes each band to RenderBand, which takes a lease, runs the callback and
 * lets the lease's end put the session back on the idle list. The mutex covers only that list and
 * the started count, not effect calls.
 */
#include "runtime/session_pool.h"

#include <atomic>

namespace huevane::runtime {

Session::~Session() {
  if (started_) host.GlobalRelease();
}

void Session::FitImages(int width, int height, Depth depth) {
  const auto fits = [&](const Image& image) {
    return image.width() == width && image.height() == height && image.depth() == depth;
  };
  if (fits(input) && fits(output)) return;
  // Both images are built before either is replaced, so a failed allocation cannot leave a
  // mismatched pair.
  Image newInput(width, height, depth), newOutput(width, height, depth);
  input = std::move(newInput);
  output = std::move(newOutput);
}

SessionPool::SessionPool(EffectMainFunc entry, std::shared_ptr<const Host> owner)
    : owner_(std::move(owner)), entry_(entry) {}

SessionPool::~SessionPool() = default;

SessionPool::Lease& SessionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back the session already held while pool_ still names the pool it came from.
    Return();
    pool_ = other.pool_;
    session_ = std::move(other.session_);
  }
  return *this;
}

void SessionPool::Lease::Return() noexcept {
  if (!session_) return;
  std::lock_guard lock(pool_->mutex_);
  // Never reallocates: Take reserved room for every started session.
  pool_->idle_.push_back(std::move(session_));
}

SessionPool::Lease SessionPool::Take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Session> session = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(session));
    }
  }
  // Started without the lock, so other threads can take and return sessions meanwhile.
  auto session = std::make_unique<Session>(entry_);
  if (session->host.GlobalInit() != kErrNone) return Lease();
  // Set before DefineParams, so that the destructor releases the effect if that call fails.
  session->started_ = true;
  // A session whose parameters cannot be defined is released at once.
  if (session->host.DefineParams() != kErrNone) return Lease();
  session->host.SetThreads(1);
  std::lock_guard lock(mutex_);
  // If this throws, the count is unchanged and the new session is released on unwinding.
  idle_.reserve(started_ + 1);
  ++started_;
  return Lease(this, std::move(session));
}

std::size_t SessionPool::sessions() const {
  std::lock_guard lock(mutex_);
  return started_;
}

int32_t SessionPool::RenderBand(BandFunc render, const void* context, int band) noexcept {
  try {
    Lease session = Take();
    if (!session) return kErrOutOfMemory;
    return render(context, *session, band);
  } catch (...) {
    return kErrOutOfMemory;
  }
}

int32_t SessionPool::RenderBands(int bands, WorkerPool* workers, BandFunc render, const void* context) noexcept {
  // What the pool's chunks need, behind one pointer, so that the chunk
  // function fits in std::function's own storage.
  struct Job {
    SessionPool* pool;
    BandFunc render;
    const void* context;
    std::atomic<int32_t> firstError{kErrNone};
  } job{this, render, context};
  const auto band = [&job](int index) noexcept {
    // A stale read here only lets one more band run; it cannot lose an error.
    if (job.firstError.load(std::memory_order_relaxed) != kErrNone) return;
    const int32_t result = job.pool->RenderBand(job.render, job.context, index);
    int32_t expected = kErrNone;
    // Only the first failure replaces kErrNone: if -5 is stored, a later -7 leaves it there.
    if (result != kErrNone) job.firstError.compare_exchange_strong(expected, result);
  };
  if (workers != nullptr) {
    try {
      workers->Run(bands, band, [](int) noexcept {});
    } catch (...) {
      return kErrOutOfMemory;
    }
  } else {
    for (int index = 0; index < bands; ++index) band(index);
  }
  return job.firstError.load();
}

WorkerPool* PoolWithThreads(std::unique_ptr<WorkerPool>& pool, int threads) noexcept {
  // A pool that cannot start its threads throws once it has joined those
  // it started.
  try {
    if (!pool || pool->threads() != threads) {
      // The old threads are joined before new ones start, so the two sets never coexist.
      pool.reset();
      pool = std::make_unique<WorkerPool>(threads);
    }
  } catch (...) {
    pool.reset();
  }
  return pool.get();
}

}  // namespace huevane::runtime

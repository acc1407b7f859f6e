#include "runtime/worker_pool.h"

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace huevane::runtime {

// Chunks are handed out and counted with atomics alone: no lock is taken and
// no thread is woken per chunk. The counters sit on cache lines of their
// own, apart from the fields every thread only reads.
struct WorkerPool::Job {
  int chunks = 0;
  const std::function<void(int)>* work = nullptr;
  alignas(64) std::atomic<int> next{0};      // the next chunk to hand out
  alignas(64) std::atomic<int> finished{0};  // chunks done
  int active = 0;  // workers inside the job, under mutex_

  // Runs chunks until none is left; returns after each one so that the
  // calling thread can report. False when there was no chunk to run.
  bool RunOne() {
    const int chunk = next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= chunks) return false;
    (*work)(chunk);
    finished.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
};

WorkerPool::WorkerPool(int threads) {
  const int workers = threads > 1 ? threads - 1 : 0;
  try {
    workers_.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  } catch (const std::system_error& error) {
    // A std::thread still joinable when it is destroyed ends the process.
    StopWorkers();
    throw std::system_error(error.code(), "cannot start worker thread " +
                                              std::to_string(workers_.size() + 1) + " of " +
                                              std::to_string(workers));
  } catch (...) {
    StopWorkers();
    throw;
  }
}

WorkerPool::~WorkerPool() { StopWorkers(); }

void WorkerPool::StopWorkers() noexcept {
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
  }
  workReady_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

namespace {

// How long a worker that has finished a job watches for the next one before
// it sleeps. Frames of a benchmark or of a host that renders frame after
// frame follow each other closely, and waking a sleeping thread costs tens of
// microseconds, more than a job's share of a small frame; a worker that
// watches starts the next job at once. Where jobs are further apart than
// this (a clip's frames, each waiting on its decoder), watching would only
// burn a core per worker that the codecs need, so workers then sleep at once
// (see WorkerPool::watch_).
constexpr std::chrono::microseconds kWatchForNextJob{200};

void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

void WorkerPool::WorkerLoop() noexcept {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!shuttingDown_ && generation_.load(std::memory_order_relaxed) == seen &&
        watch_.load(std::memory_order_relaxed)) {
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatchForNextJob;
      do {
        for (int i = 0; i < 64 && generation_.load(std::memory_order_relaxed) == seen; ++i) Pause();
      } while (generation_.load(std::memory_order_relaxed) == seen &&
               std::chrono::steady_clock::now() < until);
      lock.lock();
    }
    workReady_.wait(lock, [&] { return shuttingDown_ || (job_ != nullptr && generation_ != seen); });
    if (shuttingDown_) return;
    seen = generation_;
    Job& job = *job_;
    ++job.active;
    lock.unlock();
    while (job.RunOne()) {
    }
    lock.lock();
    // The last worker out tells the calling thread, which may be waiting.
    if (--job.active == 0) jobDone_.notify_one();
  }
}

void WorkerPool::Run(int chunks, const std::function<void(int)>& work,
                     const std::function<void(int)>& onProgress) {
  if (chunks <= 0) return;
  Job job;
  job.chunks = chunks;
  job.work = &work;
  // Jobs that came closer together than the watch last time are likely to
  // again: the workers watch after this one only then.
  const auto start = std::chrono::steady_clock::now();
  watch_.store(lastEnd_ == std::chrono::steady_clock::time_point{} || start - lastEnd_ <= kWatchForNextJob,
               std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    ++generation_;
  }
  workReady_.notify_all();

  int reported = 0;
  while (job.RunOne()) {
    const int finished = job.finished.load(std::memory_order_acquire);
    if (onProgress && finished != reported) onProgress(reported = finished);
  }
  // The job lives on this stack: wait until every worker has left it before
  // it goes out of scope. A worker that never woke for it joins no later
  // job, as the generation has moved on by then.
  std::unique_lock lock(mutex_);
  jobDone_.wait(lock, [&] { return job.active == 0 && job.finished.load() == chunks; });
  job_ = nullptr;
  lock.unlock();
  lastEnd_ = std::chrono::steady_clock::now();
  if (onProgress && reported != chunks) onProgress(chunks);
}

}  // namespace huevane::runtime

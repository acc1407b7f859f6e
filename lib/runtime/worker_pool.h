// A persistent pool of worker threads that runs the chunks of one job at a
// time. The calling thread takes chunks too, and receives the progress
// reports, so callbacks it passes in never run concurrently with it.
#ifndef HUEVANE_RUNTIME_WORKER_POOL_H
#define HUEVANE_RUNTIME_WORKER_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace huevane::runtime {

class WorkerPool {
 public:
  // threads counts the calling thread: threads - 1 workers are started.
  // When one cannot be started (std::system_error, or std::bad_alloc), the
  // workers already running are stopped and joined before the constructor
  // throws: the failure is the caller's to report, and no thread outlives
  // the pool.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs work(chunk) for every chunk in [0, chunks) on the workers and the
  // calling thread, each chunk exactly once, and returns when all have
  // finished. After each chunk the calling thread finishes,
  // onProgress(finishedChunks) is called on it with the number of chunks
  // finished by all threads so far (so reports merge chunks that finish
  // close together); the last report is always `chunks`. Neither work nor
  // onProgress may throw: the job lives on the caller's stack while the
  // workers run it.
  void Run(int chunks, const std::function<void(int chunk)>& work,
           const std::function<void(int finished)>& onProgress);

 private:
  struct Job;
  void WorkerLoop() noexcept;
  void StopWorkers() noexcept;

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable jobDone_;
  Job* job_ = nullptr;  // the job being run, under mutex_
  // Counts jobs, so that a worker joins each once; written under mutex_,
  // and read without it by workers waiting for the next job.
  std::atomic<uint64_t> generation_{0};
  // Whether workers that finish the current job watch for the next one
  // before they sleep: only while jobs follow each other closely (the gap
  // before the current job was short). Written by Run, read by workers.
  std::atomic<bool> watch_{true};
  // When the last job ended, for the gap before the next; Run's alone.
  std::chrono::steady_clock::time_point lastEnd_{};
  bool shuttingDown_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace huevane::runtime

#endif  // HUEVANE_RUNTIME_WORKER_POOL_H

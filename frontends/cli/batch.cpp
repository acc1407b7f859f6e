/*
 * Plans where each input of a batch is written, then renders the files side by side under one
 * memory budget. PlanBatch settles every output path before anything is rendered. RunBatch hands
 * out indexes to its threads, and each file passes through Start, its render and Release in the
 * shared budget. Charge may block a thread until others release, so a Release must follow every
 * Start, even when the render throws. Failures are gathered into one outcome, which ExitCodeOf
 * turns into the exit code.
 */
#include "cli/batch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/standard_error.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "media/image_io.h"

namespace huevane::cli {

namespace fs = std::filesystem;

bool SameFile(const std::string& a, const std::string& b) {
  // equivalent gives false with an error set when a path does not exist, as an output often does
  // not yet. The paths are then compared as text, so "out/../a.png" matches "a.png" but links are
  // not followed.
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::absolute(a, error).lexically_normal() == fs::absolute(b, error).lexically_normal();
}

std::vector<BatchFile> PlanBatch(const std::vector<std::string>& inputs, const std::string& dir,
                                 const std::string& format) {
  std::error_code error;
  const fs::file_status status = fs::status(dir, error);
  if (!fs::exists(status)) throw Error(ErrorKind::kOutput, "cannot write into " + dir + ": no such folder");
  if (!fs::is_directory(status)) throw Error(ErrorKind::kOutput, "cannot write into " + dir + ": not a folder");
  // "png" and ".png" both become "png"; a lone "." leaves nothing and is refused below, as is a
  // slash, which would move the output to another folder.
  const std::string extension = format.starts_with('.') ? format.substr(1) : format;
  if (!format.empty() && (extension.empty() || extension.find('/') != std::string::npos))
    throw Usage("--out-format " + format + ": expected a file extension, such as png");

  std::vector<BatchFile> files;
  // Each output's input, by the output's normal path, to find two inputs
  // of one name.
  std::map<std::string, std::size_t> written;
  for (const std::string& in : inputs) {
    fs::path name = fs::path(in).filename();
    if (name.empty() || name == "." || name == "..")
      throw Usage("--out-dir: " + in + " names no file, so it has no name to be written under");
    if (!extension.empty()) name.replace_extension(extension);
    const std::string out = (fs::path(dir) / name).string();
    const std::string key = fs::absolute(out, error).lexically_normal().string();
    // The index stored is the one this file gets from push_back below. With format png, a/x.jpg
    // and b/x.tif both give DIR/x.png: the second emplace fails and `at` still leads to the first,
    // which the message names.
    if (const auto [at, fresh] = written.emplace(key, files.size()); !fresh)
      throw Usage(files[at->second].in + " and " + in + " would both be written to " + out +
                  "; render them into different folders");
    if (SameFile(in, out))
      throw Usage("IN " + in + " and its output " + out + " are the same file; name another --out-dir");
    files.push_back({in, out});
  }
  // A format no writer knows fails the batch before anything is read.
  if (!extension.empty() && !files.empty()) media::OutputFormat(files.front().out, media::FileImage{});
  return files;
}

void SharedBudget::Start(std::size_t file) {
  std::lock_guard lock(mutex_);
  held_.emplace(file, 0);
}

void SharedBudget::Charge(std::size_t file, int64_t bytes) {
  std::unique_lock lock(mutex_);
  // Map references survive other files' inserts and erases, so `held` stays valid while the wait
  // gives up the lock.
  int64_t& held = held_[file];
  // A charge is a total and never lowers what is held.
  if (bytes <= held) return;
  waiting_.insert(file);
  changed_.notify_all();  // every file in flight may now be waiting
  changed_.wait(lock, [&] {
    // The file's own holding is taken out before its new total is added. With a budget of 100 and
    // 60 held elsewhere, a file asking for 50 would make 110 and waits; once the 60 is released it
    // goes on. The second case lets the lowest index through when all in flight wait, so used_ and
    // peak_ can exceed the budget.
    return used_ - held + bytes <= budget_ || (waiting_.size() == held_.size() && *waiting_.begin() == file);
  });
  waiting_.erase(file);
  used_ += bytes - held;
  held = bytes;
  peak_ = std::max(peak_, used_);
}

void SharedBudget::Release(std::size_t file) {
  std::lock_guard lock(mutex_);
  if (const auto found = held_.find(file); found != held_.end()) {
    used_ -= found->second;
    held_.erase(found);
  }
  // Waiters must look again for two reasons: used_ has dropped, and with one file fewer in held_
  // those left may now all be waiting.
  changed_.notify_all();
}

int64_t SharedBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void ReportProblem(const char* text) noexcept {
  char message[kMaxMessageBytes + 4];
  ReadableLine(text, message, sizeof message);
  char line[sizeof message + 16];
  const int length = std::snprintf(line, sizeof line, "huevane: %s\n", message);
  // snprintf returns the length the whole text would have had, so it is capped at what the buffer
  // holds without its terminator.
  if (length > 0) WriteStandardError({line, std::min(sizeof line - 1, static_cast<std::size_t>(length))});
}

BatchOutcome RunBatch(std::size_t count, int inFlight, SharedBudget& budget,
                      const std::function<void(std::size_t)>& render, media::Progress& progress) {
  std::mutex mutex;  // the outcome, the progress and the failure lines
  BatchOutcome outcome;
  std::size_t done = 0;
  std::atomic<std::size_t> next{0};
  progress.UpdateFrames(0, static_cast<int64_t>(count), -1);

  // Each worker takes the next file until none is left.
  auto work = [&] {
    for (std::size_t file; (file = next.fetch_add(1)) < count;) {
      {
        // Started in order, so that the oldest in flight is the first.
        std::lock_guard lock(mutex);
        budget.Start(file);
      }
      std::optional<FailureReport> failure;
      try {
        render(file);
      } catch (...) {
        failure = CurrentFailure();
      }
      // Reached after success and failure alike; a file left in held_ would keep its bytes and
      // could leave the others waiting for good.
      budget.Release(file);
      std::lock_guard lock(mutex);
      if (failure) {
        progress.Finish();  // the bar's line cleared for the failure's
        ReportProblem(failure->message);
        // The first failure sets the kind and a different one empties it. An empty kind equals no
        // later failure's kind, so it stays empty.
        outcome.kind = outcome.failed == 0 || outcome.kind == failure->kind ? std::optional(failure->kind)
                                                                            : std::nullopt;
        ++outcome.failed;
      }
      progress.UpdateFrames(static_cast<int64_t>(++done), static_cast<int64_t>(count), -1);
    }
  };
  std::vector<std::thread> workers;
  // The calling thread works too, hence the one less: 3 files with inFlight 8 start 2 helpers, and
  // an inFlight of 0 or less starts none.
  const std::size_t helpers =
      count == 0 ? 0 : std::min<std::size_t>(count, static_cast<std::size_t>(std::max(inFlight, 1))) - 1;
  try {
    for (std::size_t i = 0; i < helpers; ++i) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to spare: the files go through the workers there are.
  }
  work();
  for (std::thread& worker : workers) worker.join();
  progress.Finish();
  return outcome;
}

int ExitCodeOf(const BatchOutcome& outcome) {
  if (outcome.failed == 0) return kExitOk;
  return outcome.kind ? ExitCodeOf(*outcome.kind) : kExitMixedFailures;
}

}  // namespace huevane::cli

#include "preview/file_render.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/error.h"

extern char** environ;

namespace huevane::preview {

namespace {

// The standard error kept for the failure's message: its last part, as the
// message is the last line.
constexpr std::size_t kKeptErrors = 65536, kKeptAfterCut = 4096;

std::optional<int64_t> NumberOf(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The part of an output's file name before its frame number and the part
// after, when the name holds one (%d, %0Nd, a run of # or of @): the files
// of an output sequence are those that start and end so. Without a frame
// number the whole name is the prefix.
std::pair<std::string, std::string> FramePattern(const std::string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '#' || name[i] == '@') {
      const std::size_t end = name.find_first_not_of(name[i], i);
      return {name.substr(0, i), end == std::string::npos ? "" : name.substr(end)};
    }
    if (name[i] == '%') {
      const std::size_t d = name.find_first_not_of("0123456789", i + 1);
      if (d != std::string::npos && name[d] == 'd') return {name.substr(0, i), name.substr(d + 1)};
    }
  }
  return {name, ""};
}

}  // namespace

OutputSnapshot OutputSnapshot::Of(const std::string& out) {
  namespace fs = std::filesystem;
  OutputSnapshot snapshot;
  const fs::path path(out);
  const std::string name = path.filename().string();
  const auto [prefix, suffix] = FramePattern(name);
  const bool sequence = prefix != name;
  auto note = [&snapshot](const std::string& file) {
    struct stat about {};
    if (stat(file.c_str(), &about) != 0 || S_ISDIR(about.st_mode)) return;
    snapshot.files_[file] = {static_cast<int64_t>(about.st_dev), static_cast<int64_t>(about.st_ino),
                           about.st_ctim.tv_sec, about.st_ctim.tv_nsec};
  };
  if (!sequence) {
    note(out);
    return snapshot;
  }
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string file = entry->path().filename().string();
    if (file.size() > prefix.size() + suffix.size() && file.starts_with(prefix) && file.ends_with(suffix))
      note(entry->path().string());
  }
  return snapshot;
}

bool OutputSnapshot::WrittenSince(const OutputSnapshot& before) const {
  for (const auto& [file, identity] : files_) {
    const auto was = before.files_.find(file);
    if (was == before.files_.end() || was->second != identity) return true;
  }
  return false;
}

void ProgressReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!overlong_) {
      if (partial_.size() + piece.size() > kMaxLine) {
        overlong_ = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    if (!overlong_) Line(partial_);
    partial_.clear();
    overlong_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void ProgressReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
  if (key == "progress") {
    // A block's fields stay as they were for the next: one that leaves a
    // field out does not set it back.
    if (value != "continue" && value != "end") return;
    block_.end = value == "end";
    last_ = block_;
    return;
  }
  const std::optional<int64_t> number = NumberOf(value);
  if (!number) return;
  if (key == "frame") block_.frame = *number;
  else if (key == "total_frames") block_.totalFrames = *number;
  else if (key == "out_time_us") block_.outTimeUs = *number;
  else if (key == "percent") block_.percent = static_cast<int>(std::clamp<int64_t>(*number, 0, 100));
}

std::vector<std::string> FileRenderCommand(const PreviewOptions& options, const std::string& out,
                                           const std::vector<std::string>& controlArguments) {
  std::vector<std::string> argv{options.program};
  if (!options.effectPath.empty()) {
    argv.push_back("--effect");
    argv.push_back(options.effectPath);
  }
  argv.insert(argv.end(), {"render", "-q", "--progress", "-"});
  argv.insert(argv.end(), controlArguments.begin(), controlArguments.end());
  argv.insert(argv.end(), options.inputArguments.begin(), options.inputArguments.end());
  if (options.threads > 0) argv.insert(argv.end(), {"--threads", std::to_string(options.threads)});
  // The paths come last, after "--": a name typed in the page that starts
  // with "-" is a file's name, never an option.
  argv.insert(argv.end(), {"--", options.input, out});
  return argv;
}

void FileRender::Start(const std::vector<std::string>& argv, const std::string& out) {
  std::lock_guard lock(mutex_);
  if (running_) throw Error(ErrorKind::kInvalidArgument, "a full render is running already");
  if (thread_.joinable()) thread_.join();
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // Close-on-exec, so that no other program this process starts meanwhile
  // holds a pipe open; the child's own ends are duplicated onto 1 and 2.
  int output[2], errors[2];
  if (pipe2(output, O_CLOEXEC) != 0)
    throw Error(ErrorKind::kInternal, std::string("cannot start the render: ") + std::strerror(errno));
  if (pipe2(errors, O_CLOEXEC) != 0) {
    const int error = errno;
    close(output[0]);
    close(output[1]);
    throw Error(ErrorKind::kInternal, std::string("cannot start the render: ") + std::strerror(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A session and process group of its own, so that a Ctrl-C on the
  // preview's terminal reaches the preview alone, which stops the render
  // itself; no signal blocked (the preview blocks the ones that stop it),
  // and those the program handles at their defaults until it does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // What the output is before the run, taken before it can write.
  before_ = OutputSnapshot::Of(out);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(output[1]);
  close(errors[1]);

  percent_ = 0;
  message_.clear();
  out_ = out;
  if (spawned != 0) {
    // A program that cannot be run fails as a shell reports it.
    close(output[0]);
    close(errors[0]);
    pid_ = -1;
    exitCode_ = 127;
    message_ = "cannot run " + argv[0] + ": " + std::strerror(spawned);
    return;
  }
  pid_ = pid;
  running_ = true;
  exitCode_ = -1;
  thread_ = std::thread([this, output = output[0], errors = errors[0]] { Follow(output, errors); });
}

nlohmann::json FileRender::Status() {
  std::lock_guard lock(mutex_);
  return {{"state", running_ ? "running" : exitCode_ < 0 ? "idle" : written_ ? "done" : "failed"},
          {"percent", percent_},
          {"exitCode", exitCode_},
          {"message", message_},
          {"out", out_}};
}

void FileRender::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (running_ && pid_ > 0) kill(-pid_, SIGTERM);
  }
  if (thread_.joinable()) thread_.join();
}

void FileRender::Follow(int output, int errors) {
  ProgressReader progress;
  std::string errorText;
  pollfd ends[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
  char buffer[4096];
  for (int open = 2; open > 0;) {
    if (poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& end : ends) {
      if (end.fd < 0 || (end.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(end.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // the program has closed it, or ended
        close(end.fd);
        end.fd = -1;  // poll passes over it from now on
        --open;
        continue;
      }
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (end.fd == output) {
        progress.Feed(bytes);
        if (progress.last()) {
          std::lock_guard lock(mutex_);
          percent_ = progress.last()->percent;
        }
      } else {
        errorText.append(bytes);
        if (errorText.size() > kKeptErrors) errorText.erase(0, errorText.size() - kKeptAfterCut);
      }
    }
  }
  for (const pollfd& end : ends)
    if (end.fd >= 0) close(end.fd);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  Finish(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), errorText);
}

void FileRender::Finish(int exitCode, const std::string& errors) {
  std::lock_guard lock(mutex_);
  running_ = false;
  exitCode_ = exitCode;
  // A run that says it succeeded has written its output: a file (or, for a
  // sequence, a file of it) that was not there before or has been replaced
  // since. Otherwise it did something else, and the page is told so.
  written_ = exitCode_ == 0 && OutputSnapshot::Of(out_).WrittenSince(before_);
  if (exitCode_ == 0 && !written_) {
    char readable[kMaxMessageBytes + 4];
    ReadableLine("the render ended without writing " + out_, readable, sizeof readable);
    message_ = readable;
    return;
  }
  if (exitCode_ == 0) percent_ = 100;
  // The program's last "huevane: ..." line says why it failed.
  const std::size_t at = errors.rfind("huevane: ");
  if (exitCode_ != 0 && at != std::string::npos) {
    std::string line = errors.substr(at + 9);
    line = line.substr(0, line.find_first_of("\r\n"));
    char readable[kMaxMessageBytes + 4];
    ReadableLine(line, readable, sizeof readable);
    message_ = readable;
  }
}

}  // namespace huevane::preview

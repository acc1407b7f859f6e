#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "base/error.h"
#include "media/image_io.h"
#include "controls/settings_file.h"
#include "media/still_image.h"
#include "media/video.h"
#include "media/video_io.h"
#include "preview/assets.h"
#include "preview/preview.h"

extern char** environ;

namespace huevane::preview {
namespace {

using controls::Control;
using nlohmann::json;
using runtime::Depth;
using runtime::Image;

constexpr const char* kTokenHeader = "X-Huevane-Token";
// The longest side of the reduced copy rendered while a slider is dragged.
constexpr int kReducedSide = 960;

std::string RandomToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(ErrorKind::kInternal, "no random numbers for the page's token");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Compares in time independent of where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string HexColour(const Pixel8& colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return text;
}

std::string TypeWord(ParamType type) {
  switch (type) {
    case kParamColor: return "colour";
    case kParamPopup: return "popup";
    case kParamFixedPointSlider: return "slider";
    case kParamCheckbox: return "checkbox";
    default: return "other";
  }
}

// A slider's Fixed as the JSON number the slider shows ("0.1" for 6554).
json SliderNumber(Fixed value) { return std::stod(controls::FormatFixed(value)); }

json ValueOf(const Control& control, const ParamRecord& record, bool wantDefault) {
  switch (record.type) {
    case kParamColor: return HexColour(wantDefault ? record.u.color.defaultValue : record.u.color.value);
    case kParamPopup: {
      const int index = wantDefault ? record.u.popup.defaultValue : record.u.popup.value;
      if (index >= 1 && static_cast<std::size_t>(index) <= control.choiceWords.size())
        return control.choiceWords[static_cast<std::size_t>(index - 1)];
      return std::to_string(index);
    }
    case kParamFixedPointSlider:
      return SliderNumber(wantDefault ? record.u.slider.defaultValue : record.u.slider.value);
    case kParamCheckbox:
      return wantDefault ? record.u.checkbox.defaultValue != 0 : (record.u.checkbox.value & 0xff) != 0;
    default: return nullptr;
  }
}

const Control* FindControl(const std::vector<Control>& controls, const std::string& word) {
  for (const Control& control : controls)
    if (control.word == word) return &control;
  return nullptr;
}

// The text a value is typed as on the command line.
std::string ValueText(const Control& control, const json& value) {
  const std::string where = "--" + control.word;
  switch (control.definition.type) {
    case kParamFixedPointSlider:
      if (value.is_number()) return value.dump();
      if (value.is_string()) return value.get<std::string>();
      throw Error(ErrorKind::kInvalidArgument, where + ": expected a number");
    case kParamColor:
    case kParamPopup:
      if (value.is_string()) return value.get<std::string>();
      throw Error(ErrorKind::kInvalidArgument, where + ": expected text");
    case kParamCheckbox:
      if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
      throw Error(ErrorKind::kInvalidArgument, where + ": expected true or false");
    default: throw Error(ErrorKind::kInvalidArgument, where + ": not a control");
  }
}

// The command line's control options for these values, in slot order.
std::vector<std::string> ControlArguments(const json& values, const std::vector<Control>& controls) {
  if (!values.is_object()) throw Error(ErrorKind::kInvalidArgument, "values: expected an object of controls");
  for (const auto& item : values.items())
    if (!FindControl(controls, item.key())) throw Error(ErrorKind::kInvalidArgument, "no control named " + item.key());
  std::vector<std::string> arguments;
  for (const Control& control : controls) {
    const auto found = values.find(control.word);
    if (found == values.end()) continue;
    const std::string text = ValueText(control, *found);
    if (control.definition.type == kParamCheckbox) {
      if (text == "on") arguments.push_back("--" + control.word);
      continue;
    }
    arguments.push_back("--" + control.word);
    arguments.push_back(text);
  }
  return arguments;
}

// Sets the host's records to `asDefined`, then applies the page's values
// as `huevane render` applies its options: each by the control's own
// parser, a checkbox only when it is on.
void ApplyValues(runtime::Host& host, const std::vector<ParamRecord>& asDefined, const json& values,
                 const std::vector<Control>& controls) {
  ControlArguments(values, controls);  // refuses unknown controls and values of the wrong kind
  for (std::size_t i = 0; i < asDefined.size(); ++i)
    if (ParamRecord* record = host.ParamBySlot(static_cast<int>(i + 1))) *record = asDefined[i];
  for (const Control& control : controls) {
    const auto found = values.find(control.word);
    if (found == values.end()) continue;
    ParamRecord* record = host.ParamBySlot(control.slot);
    if (record == nullptr) continue;
    const std::string text = ValueText(control, *found);
    if (control.definition.type == kParamCheckbox) {
      if (text == "on") record->u.checkbox.value = 1;
      continue;
    }
    controls::SetControlValue(control, *record, text, "--" + control.word + " " + text);
  }
}

// 8-bit RGBA for the browser, from the host's layout. The page draws these
// bytes as they are: raw pixels cost nothing to encode and little to send
// over the loopback, where any compression would take longer than the render.
void ToBrowser(const Image& image, std::vector<uint8_t>& rgba) {
  const int width = image.width();
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  rgba.resize(rowBytes * image.height());
  uint8_t* out = rgba.data();
  for (int y = 0; y < image.height(); ++y) {
    if (image.depth() == Depth::k8) {
      // Alpha, red, green, blue in memory is one rotation away from red,
      // green, blue, alpha, read as a little-endian 32-bit word.
      static_assert(std::endian::native == std::endian::little);
      std::memcpy(out, image.Row8(y), rowBytes);
      for (std::size_t i = 0; i < rowBytes; i += 4) {
        uint32_t pixel;
        std::memcpy(&pixel, out + i, 4);
        pixel = std::rotr(pixel, 8);
        std::memcpy(out + i, &pixel, 4);
      }
      out += rowBytes;
    } else {
      const Pixel16* row = image.Row16(y);
      auto to8 = [](uint16_t channel) { return media::FileTo8(media::HostToFile16(channel)); };
      for (int x = 0; x < width; ++x, out += 4) {
        out[0] = to8(row[x].red);
        out[1] = to8(row[x].green);
        out[2] = to8(row[x].blue);
        out[3] = to8(row[x].alpha);
      }
    }
  }
}

// Every step-th pixel of every step-th row.
Image Reduced(const Image& image, int step) {
  const int width = (image.width() + step - 1) / step, height = (image.height() + step - 1) / step;
  Image reduced(width, height, image.depth());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (image.depth() == Depth::k8)
        reduced.At8(x, y) = image.At8(x * step, y * step);
      else
        reduced.At16(x, y) = image.At16(x * step, y * step);
    }
  }
  return reduced;
}

// The picture the page works on: a still, or the frames of a clip decoded
// as `huevane render` decodes them. Used by the render thread alone.
class Source {
 public:
  explicit Source(const std::string& path) : path_(path), clip_(media::IsVideoPath(path)) {
    if (clip_) {
      OpenClip();
      Frame(0);
    } else {
      // The picture as `huevane render` gives it to the effect: in the
      // working space, as displayed.
      const media::FileImage file = media::ReadImageFile(path);
      frame_ = media::WorkingImage(file, {});
      frames_ = 1;
    }
  }

  bool clip() const { return clip_; }
  int width() const { return frame_.width(); }
  int height() const { return frame_.height(); }
  Depth depth() const { return frame_.depth(); }
  int64_t frames() const { return frames_; }  // 0: not known

  // The frame's host image; decodes it when it is not the current one.
  const Image& Frame(int64_t number) {
    if (!clip_ || number == current_) return frame_;
    if (number < 0) throw Error(ErrorKind::kInvalidArgument, "no frame " + std::to_string(number));
    if (number < current_) OpenClip();
    media::video::HostFrame frame;
    while (current_ < number) {
      if (!source_->Next(&frame))
        throw Error(ErrorKind::kInvalidArgument, path_ + " has no frame " + std::to_string(number) + " (it has " +
                                            std::to_string(current_ + 1) + ")");
      ++current_;
    }
    frame_ = std::move(frame.image);
    original_.clear();
    reduced_.reset();
    return frame_;
  }
  const std::vector<uint8_t>& Original(int64_t number) {
    const Image& frame = Frame(number);
    if (original_.empty()) ToBrowser(frame, original_);
    return original_;
  }
  const Image& ReducedFrame(int64_t number, int step) {
    const Image& frame = Frame(number);
    if (!reduced_ || reducedStep_ != step) {
      reduced_ = Reduced(frame, step);
      reducedStep_ = step;
    }
    return *reduced_;
  }

 private:
  void OpenClip() {
    source_ = std::make_unique<media::video::FrameSource>(path_);
    frames_ = source_->ExpectedFrames();
    current_ = -1;
  }

  std::string path_;
  bool clip_;
  std::unique_ptr<media::video::FrameSource> source_;
  int64_t current_ = -1;
  int64_t frames_ = 0;
  Image frame_;
  std::vector<uint8_t> original_;
  std::optional<Image> reduced_;
  int reducedStep_ = 0;
};

struct Pixels {
  std::vector<uint8_t> rgba;
  int width = 0, height = 0;
  double renderMs = 0, encodeMs = 0;
};

// What a request waiting on the render thread is answered with.
struct Outcome {
  int status = 200;  // 409: a newer request overtook it
  std::string error;
  std::shared_ptr<Pixels> pixels;
  uint64_t ticket = 0;  // the order the server took the request in
};

struct Job {
  // kCheck applies the values as a render would, and renders nothing.
  enum class Kind { kRender, kOriginal, kCheck } kind = Kind::kRender;
  json values;
  bool matte = false;
  bool reduced = false;
  int64_t frame = 0;
};

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The last progress a run of `huevane render` drew on its terminal: "NN%"
// of a still's bar, or "frame A/B" of a clip's line.
std::optional<int> ProgressOf(const std::string& output) {
  const std::size_t start = output.find_last_of('\r', output.size() > 1 ? output.size() - 2 : 0);
  const std::string line = start == std::string::npos ? output : output.substr(start + 1);
  const std::size_t percent = line.rfind('%');
  if (percent != std::string::npos) {
    std::size_t digits = percent;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
    if (digits < percent) return std::stoi(line.substr(digits, percent - digits));
  }
  long long done = 0, total = 0;
  if (std::sscanf(line.c_str(), "frame %lld/%lld", &done, &total) == 2 && total > 0)
    return static_cast<int>(std::min<long long>(100, done * 100 / total));
  return std::nullopt;
}

// A full render: the huevane program itself, run on a terminal of its own so
// that it draws its progress, which is read back for the page.
class FullRender {
 public:
  ~FullRender() { Stop(); }

  void Start(const std::vector<std::string>& argv, const std::string& out) {
    std::lock_guard lock(mutex_);
    if (running_) throw Error(ErrorKind::kInvalidArgument, "a full render is running already");
    if (thread_.joinable()) thread_.join();
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) throw Error(ErrorKind::kInternal, std::string("cannot start the render: ") + std::strerror(errno));
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      close_range(3, ~0U, 0);
      execv(args[0], args.data());
      _exit(127);
    }
    pid_ = pid;
    running_ = true;
    percent_ = 0;
    exitCode_ = -1;
    message_.clear();
    out_ = out;
    thread_ = std::thread([this, terminal] { Follow(terminal); });
  }

  json Status() {
    std::lock_guard lock(mutex_);
    return {{"state", running_ ? "running" : exitCode_ < 0 ? "idle" : exitCode_ == 0 ? "done" : "failed"},
            {"percent", percent_},
            {"exitCode", exitCode_},
            {"message", message_},
            {"out", out_}};
  }

  // Stops a render that is running (it removes its temporary file).
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (running_ && pid_ > 0) kill(pid_, SIGTERM);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Follow(int terminal) {
    std::string output;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once the program has closed its terminal
      output.append(buffer, static_cast<std::size_t>(n));
      if (output.size() > 65536) output.erase(0, output.size() - 4096);
      if (std::optional<int> percent = ProgressOf(output)) {
        std::lock_guard lock(mutex_);
        percent_ = *percent;
      }
    }
    close(terminal);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (exitCode_ == 0) percent_ = 100;
    // The program's last "huevane: ..." line says why it failed.
    const std::size_t at = output.rfind("huevane: ");
    if (exitCode_ != 0 && at != std::string::npos) {
      std::string line = output.substr(at + 9);
      line = line.substr(0, line.find_first_of("\r\n"));
      char readable[kMaxMessageBytes + 4];
      ReadableLine(line, readable, sizeof readable);
      message_ = readable;
    }
  }

  std::mutex mutex_;
  std::thread thread_;
  pid_t pid_ = -1;
  bool running_ = false;
  int percent_ = 0;
  int exitCode_ = -1;
  std::string message_, out_;
};

json ParseBody(const httplib::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw Error(ErrorKind::kInvalidArgument, "expected a JSON object");
  return body;
}

std::string PathOf(const json& body) {
  const auto path = body.find("path");
  if (path == body.end() || !path->is_string() || path->get<std::string>().empty())
    throw Error(ErrorKind::kInvalidArgument, "no file named");
  return path->get<std::string>();
}

void Fail(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(json{{"error", message}}.dump(), "application/json");
}

}  // namespace

bool IsLoopbackHost(const std::string& host, const std::string& extra) {
  if (host.empty()) return false;
  if (!extra.empty() && host == extra) return true;
  std::string name = host;
  if (name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
      return false;
  } else if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    name = name.substr(0, colon);
  }
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

void SaveSettings(const std::string& path, const json& values, const std::vector<Control>& controls) {
  // Values of the wrong kind are refused before anything is written.
  ControlArguments(values, controls);
  controls::SettingsPass pass;
  for (const Control& control : controls) {
    const auto found = values.find(control.word);
    if (found == values.end()) continue;
    const std::string text = ValueText(control, *found);
    pass.values.emplace_back(control.word, control.definition.type == kParamCheckbox
                                               ? (text == "on" ? "true" : "false")
                                               : text);
  }
  // The outputs' cleanup registry is the process's one, kept for signal
  // handlers without locks: one output set at a time, whichever thread
  // (the server's request threads) writes it.
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);
  const controls::SettingsPass passes[] = {pass};
  controls::WriteSettingsFile(path, passes, controls);
}

struct PreviewServer::Impl {
  runtime::Host& host;
  PreviewOptions options;
  std::vector<ParamRecord> asDefined;
  std::vector<Control> controls;
  json startValues;
  std::string session;  // MakeSession(), as sent
  std::string token = RandomToken();
  std::string about;
  Source source;
  httplib::Server server;
  std::thread serverThread, renderThread;
  int port = 0;
  FullRender fullRender;

  // The render thread's queue: one waiting job of each kind, the newest.
  std::mutex mutex;
  std::condition_variable workReady, workDone;
  uint64_t lastTicket = 0;
  uint64_t newestRender = 0, newestOriginal = 0;
  std::optional<std::pair<uint64_t, Job>> waitingRender, waitingOriginal;
  std::vector<std::pair<uint64_t, Job>> checks;
  // The render thread's own: images and buffers it renders into again.
  Image fullOutput, reducedOutput;
  std::vector<std::shared_ptr<Pixels>> pixelPool;
  std::map<uint64_t, Outcome> outcomes;
  bool stopping = false;

  Impl(runtime::Host& h, const PreviewOptions& o, std::vector<ParamRecord> defined)
      : host(h), options(o), asDefined(std::move(defined)), source(o.input) {
    if (asDefined.empty()) asDefined = host.definitions();
    controls = controls::ControlsOf(asDefined);
    startValues = json::object();
    for (const Control& control : controls)
      if (const ParamRecord* record = host.ParamBySlot(control.slot))
        startValues[control.word] = ValueOf(control, *record, false);
    host.About();
    using namespace std::chrono;
    const int year = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
    about = controls::ExpandAboutMarkers(host.message(), year);
    host.SetThreads(options.threads);
    session = MakeSession().dump();
  }

  // Queues a job for the render thread and waits for its outcome. A job of
  // the same kind queued after it, before it started, takes its place; one
  // queued while it ran makes its result stale: both are answered with 409.
  Outcome Submit(Job job) {
    std::unique_lock lock(mutex);
    const uint64_t ticket = ++lastTicket;
    if (job.kind == Job::Kind::kCheck) {
      checks.emplace_back(ticket, std::move(job));
    } else {
      auto& waiting = job.kind == Job::Kind::kRender ? waitingRender : waitingOriginal;
      (job.kind == Job::Kind::kRender ? newestRender : newestOriginal) = ticket;
      if (waiting) outcomes[waiting->first] = Outcome{409, "overtaken by a newer request", nullptr};
      waiting.emplace(ticket, std::move(job));
    }
    workReady.notify_one();
    workDone.notify_all();
    workDone.wait(lock, [&] { return stopping || outcomes.contains(ticket); });
    if (!outcomes.contains(ticket)) return Outcome{503, "the preview is stopping", nullptr};
    Outcome outcome = std::move(outcomes[ticket]);
    outcomes.erase(ticket);
    outcome.ticket = ticket;
    return outcome;
  }

  void RenderLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      workReady.wait(lock, [&] { return stopping || waitingRender || waitingOriginal || !checks.empty(); });
      if (stopping) return;
      uint64_t ticket = 0;
      Job job;
      if (!checks.empty()) {
        std::tie(ticket, job) = std::move(checks.front());
        checks.erase(checks.begin());
      } else {
        auto& waiting = waitingOriginal ? waitingOriginal : waitingRender;
        std::tie(ticket, job) = std::move(*waiting);
        waiting.reset();
      }
      lock.unlock();
      Outcome outcome = Run(job);
      lock.lock();
      const uint64_t newest = job.kind == Job::Kind::kRender     ? newestRender
                              : job.kind == Job::Kind::kOriginal ? newestOriginal
                                                                 : ticket;
      if (ticket < newest) outcome = Outcome{409, "overtaken by a newer request", nullptr};
      outcomes[ticket] = std::move(outcome);
      workDone.notify_all();
    }
  }

  // A buffer no answer is being sent from any more, or a new one.
  std::shared_ptr<Pixels> FreePixels() {
    for (const std::shared_ptr<Pixels>& pixels : pixelPool)
      if (pixels.use_count() == 1) return pixels;
    if (pixelPool.size() >= 4) return std::make_shared<Pixels>();
    return pixelPool.emplace_back(std::make_shared<Pixels>());
  }

  Outcome Run(const Job& job) noexcept {
    try {
      auto pixels = std::make_shared<Pixels>();
      if (job.kind == Job::Kind::kOriginal) {
        pixels->rgba = source.Original(job.frame);
        pixels->width = source.width();
        pixels->height = source.height();
        return Outcome{200, "", pixels};
      }
      const auto start = std::chrono::steady_clock::now();
      ApplyValues(host, asDefined, job.values, controls);
      if (job.kind == Job::Kind::kCheck) return Outcome{200, "", nullptr};
      if (job.matte) {
        const Control* matte = FindControl(controls, std::string(controls::kMatteWord));
        ParamRecord* record = matte ? host.ParamBySlot(matte->slot) : nullptr;
        if (record == nullptr) throw Error(ErrorKind::kEffect, "the effect has no matte view");
        record->u.checkbox.value = 1;
      }
      const int step = job.reduced ? std::max(1, (std::max(source.width(), source.height()) + kReducedSide - 1) /
                                                     kReducedSide)
                                   : 1;
      const Image& input = step == 1 ? source.Frame(job.frame) : source.ReducedFrame(job.frame, step);
      // The output and the browser's bytes go to buffers kept from earlier
      // renders: fresh pages of a 4K image cost more to fault in than to fill.
      Image& output = step == 1 ? fullOutput : reducedOutput;
      if (output.width() != input.width() || output.height() != input.height() || output.depth() != input.depth())
        output = Image(input.width(), input.height(), input.depth());
      pixels = FreePixels();
      if (const int32_t code = host.RenderFrame(input, output))
        throw Error(ErrorKind::kRender, "the effect failed to render (error " + std::to_string(code) + ")");
      pixels->renderMs = MillisecondsSince(start);
      const auto encodeStart = std::chrono::steady_clock::now();
      ToBrowser(output, pixels->rgba);
      pixels->encodeMs = MillisecondsSince(encodeStart);
      pixels->width = output.width();
      pixels->height = output.height();
      return Outcome{200, "", pixels};
    } catch (const Error& error) {
      return Outcome{error.kind() == ErrorKind::kInvalidArgument ? 400 : 500, error.what(), nullptr};
    } catch (const std::bad_alloc&) {
      return Outcome{500, "out of memory", nullptr};
    } catch (const std::exception& error) {
      return Outcome{500, error.what(), nullptr};
    }
  }

  // Why the command line would refuse these values, if it would.
  std::optional<Outcome> Check(const json& values) {
    Job job;
    job.kind = Job::Kind::kCheck;
    job.values = values;
    Outcome outcome = Submit(std::move(job));
    if (outcome.status == 200) return std::nullopt;
    return outcome;
  }

  void Answer(const Outcome& outcome, httplib::Response& response) {
    response.set_header("X-Ticket", std::to_string(outcome.ticket));
    if (!outcome.pixels) return Fail(response, outcome.status, outcome.error);
    const std::shared_ptr<const Pixels> pixels = outcome.pixels;
    response.set_header("X-Width", std::to_string(pixels->width));
    response.set_header("X-Height", std::to_string(pixels->height));
    response.set_header("X-Render-Ms", std::to_string(pixels->renderMs));
    response.set_header("X-Encode-Ms", std::to_string(pixels->encodeMs));
    response.set_header("Cache-Control", "no-store");
    response.set_content_provider(
        pixels->rgba.size(), "application/octet-stream",
        [pixels](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(reinterpret_cast<const char*>(pixels->rgba.data()) + offset, length);
        });
  }

  // What the page is told about the session; made once, before any thread
  // starts, as the source changes frames on the render thread.
  json MakeSession() const {
    json list = json::array();
    for (const Control& control : controls) {
      const ParamRecord& record = control.definition;
      json entry{{"word", control.word},         {"title", control.title},
                 {"group", control.group},       {"type", TypeWord(record.type)},
                 {"default", ValueOf(control, record, true)}, {"value", startValues[control.word]}};
      if (record.type == kParamFixedPointSlider) {
        const SliderFields& slider = record.u.slider;
        entry["min"] = SliderNumber(slider.outerMin);
        entry["max"] = SliderNumber(slider.outerMax);
        entry["sliderMin"] = SliderNumber(slider.innerMin);
        entry["sliderMax"] = SliderNumber(slider.innerMax);
        entry["step"] = 0.001;
      } else if (record.type == kParamPopup) {
        json choices = json::array();
        for (std::size_t i = 0; i < control.choiceWords.size(); ++i)
          choices.push_back({{"word", control.choiceWords[i]},
                             {"text", i < control.choiceTexts.size() ? control.choiceTexts[i] : control.choiceWords[i]}});
        entry["choices"] = choices;
      } else if (record.type == kParamCheckbox) {
        entry["label"] = record.u.checkbox.label ? record.u.checkbox.label : "";
      }
      list.push_back(entry);
    }
    json command = json::array({"huevane"});
    if (!options.effectPath.empty() && options.effectPath != runtime::DefaultEffectPath()) {
      command.push_back("--effect");
      command.push_back(options.effectPath);
    }
    return {{"about", about},
            {"input", options.input},
            {"width", source.width()},
            {"height", source.height()},
            {"depth", static_cast<int>(source.depth())},
            {"clip", source.clip()},
            {"frames", source.frames()},
            {"controls", list},
            {"command", command}};
  }

  void Routes() {
    server.set_payload_max_length(1 << 20);
    // The library's default lets a second server share a port that is in
    // use (SO_REUSEPORT), and the kernel would then split the page's
    // requests between them: a port in use must be refused instead.
    server.set_socket_options([](socket_t socket) {
      const int yes = 1;
      setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      const std::string extra = options.listen + ":" + std::to_string(port);
      if (!IsLoopbackHost(request.get_header_value("Host"), extra)) {
        Fail(response, 403, "this page is served to this machine's own addresses only");
        return httplib::Server::HandlerResponse::Handled;
      }
      const std::string given =
          request.has_header(kTokenHeader) ? request.get_header_value(kTokenHeader) : request.get_param_value("t");
      if (!SameSecret(given, token)) {
        Fail(response, 403, "the page's address holds a token: open the address huevane printed");
        return httplib::Server::HandlerResponse::Handled;
      }
      response.set_header("X-Content-Type-Options", "nosniff");
      response.set_header("Referrer-Policy", "no-referrer");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    for (std::size_t i = 0; i < kAssetCount; ++i) {
      const Asset& asset = kAssets[i];
      // The server matches paths as regular expressions: the name's dots
      // stand for themselves.
      std::string pattern;
      for (char c : asset.path) pattern += c == '.' ? std::string("\\.") : std::string(1, c);
      server.Get(pattern, [this, &asset](const httplib::Request&, httplib::Response& response) {
        std::string body(asset.body);
        for (std::size_t at; (at = body.find("{{TOKEN}}")) != std::string::npos;) body.replace(at, 9, token);
        response.set_header("Cache-Control", "no-store");
        response.set_header("Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data: blob:; connect-src 'self'");
        response.set_content(body, std::string(asset.type).c_str());
      });
    }
    server.Get("/api/session", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(session, "application/json");
    });
    server.Get("/api/original", [this](const httplib::Request& request, httplib::Response& response) {
      Job job;
      job.kind = Job::Kind::kOriginal;
      try {
        job.frame = request.has_param("frame") ? std::stoll(request.get_param_value("frame")) : 0;
      } catch (const std::exception&) {
        return Fail(response, 400, "frame: expected a number");
      }
      Answer(Submit(std::move(job)), response);
    });
    server.Post("/api/render", [this](const httplib::Request& request, httplib::Response& response) {
      try {
        const json body = ParseBody(request);
        Job job;
        job.values = body.value("values", json::object());
        job.matte = body.value("view", "result") == "matte";
        job.reduced = body.value("reduced", false);
        job.frame = body.value("frame", int64_t{0});
        Answer(Submit(std::move(job)), response);
      } catch (const Error& error) {
        Fail(response, 400, error.what());
      } catch (const json::exception& error) {
        Fail(response, 400, error.what());
      }
    });
    server.Post("/api/save", [this](const httplib::Request& request, httplib::Response& response) {
      try {
        const json body = ParseBody(request);
        const std::string path = PathOf(body);
        const json values = body.value("values", json::object());
        if (const std::optional<Outcome> refused = Check(values)) return Fail(response, refused->status, refused->error);
        SaveSettings(path, values, controls);
        response.set_content(json{{"saved", path}}.dump(), "application/json");
      } catch (const Error& error) {
        Fail(response, error.kind() == ErrorKind::kInvalidArgument ? 400 : 500, error.what());
      }
    });
    server.Post("/api/export", [this](const httplib::Request& request, httplib::Response& response) {
      try {
        const json body = ParseBody(request);
        const std::string out = PathOf(body);
        const json values = body.value("values", json::object());
        if (const std::optional<Outcome> refused = Check(values)) return Fail(response, refused->status, refused->error);
        std::vector<std::string> argv{options.program};
        if (!options.effectPath.empty()) {
          argv.push_back("--effect");
          argv.push_back(options.effectPath);
        }
        argv.insert(argv.end(), {"render", options.input, out});
        const std::vector<std::string> controlArguments =
            ControlArguments(values, controls);
        argv.insert(argv.end(), controlArguments.begin(), controlArguments.end());
        if (options.threads > 0) argv.insert(argv.end(), {"--threads", std::to_string(options.threads)});
        fullRender.Start(argv, out);
        response.set_content(fullRender.Status().dump(), "application/json");
      } catch (const Error& error) {
        Fail(response, error.kind() == ErrorKind::kInvalidArgument ? 400 : 500, error.what());
      }
    });
    server.Get("/api/export", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(fullRender.Status().dump(), "application/json");
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
      if (response.body.empty()) Fail(response, response.status, "not found");
    });
  }
};

PreviewServer::PreviewServer(runtime::Host& host, const PreviewOptions& options,
                             std::vector<ParamRecord> asDefined)
    : impl_(std::make_unique<Impl>(host, options, std::move(asDefined))) {}

PreviewServer::~PreviewServer() { Stop(); }

int PreviewServer::Start() {
  Impl& impl = *impl_;
  impl.Routes();
  impl.port = impl.options.port == 0 ? impl.server.bind_to_any_port(impl.options.listen)
                                     : (impl.server.bind_to_port(impl.options.listen, impl.options.port)
                                            ? impl.options.port
                                            : -1);
  if (impl.port <= 0)
    throw Error(ErrorKind::kInvalidArgument, "cannot listen on " + impl.options.listen +
                                        (impl.options.port ? ":" + std::to_string(impl.options.port) : ""));
  impl.renderThread = std::thread([&impl] { impl.RenderLoop(); });
  impl.serverThread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // Until the server runs, a stop() would be lost and Stop() would wait
  // for it forever.
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return impl.port;
}

void PreviewServer::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    impl.workReady.notify_all();
    impl.workDone.notify_all();
  }
  if (impl.serverThread.joinable()) {
    impl.server.stop();
    impl.serverThread.join();
  }
  if (impl.renderThread.joinable()) impl.renderThread.join();
  impl.fullRender.Stop();
}

const std::string& PreviewServer::token() const { return impl_->token; }

std::string PreviewServer::url() const {
  const std::string& address = impl_->options.listen;
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return "http://" + host + ":" + std::to_string(impl_->port) + "/?t=" + impl_->token;
}

namespace {

// Opens the page in the user's browser when there is a desktop to show it.
void OpenInBrowser(const std::string& url) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) != 0)
    std::cerr << "huevane: no browser opened (xdg-open is missing); open the address above\n";
  posix_spawn_file_actions_destroy(&actions);
}

bool IsLoopbackAddress(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

}  // namespace

void RunPreview(runtime::Host& host, const PreviewOptions& options, std::vector<ParamRecord> asDefined) {
  // Ctrl-C, SIGTERM and SIGHUP stop the server: blocked in every thread
  // started from here on, and taken by sigwait below.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  signal(SIGPIPE, SIG_IGN);  // a browser that closes a connection early

  if (!IsLoopbackAddress(options.listen))
    std::cerr << "huevane: warning: listening on " << options.listen
              << ": other machines that reach it can see the picture if they learn the address\n";
  PreviewServer server(host, options, std::move(asDefined));
  server.Start();
  std::cout << "huevane: preview of " << options.input << " at " << server.url() << "  (Ctrl-C stops it)"
            << std::endl;
  if (options.open) OpenInBrowser(server.url());
  int signal = 0;
  sigwait(&stops, &signal);
  server.Stop();
  std::cout << "huevane: preview stopped" << std::endl;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace huevane::preview

// PreviewServer, which puts the pieces together (the render queue, the
// full render and the HTTP server with its routes), and RunPreview.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <httplib.h>

#include "base/error.h"
#include "preview/connections.h"
#include "preview/file_render.h"
#include "preview/preview.h"
#include "preview/render_queue.h"
#include "preview/routes.h"
#include "preview/session.h"
#include "preview/values.h"

// Runs the preview from start to end: builds the description of the session that the page reads,
// serves the page over HTTP, opens a browser on it and takes everything down again. RunPreview
// constructs a PreviewServer, calls Start, prints the address, may call OpenInBrowser, then waits
// for a signal and calls Stop. The shared state sits in Impl, whose members the routes reach
// through pointers, while picture work goes from the server's threads to the render queue. The
// host is used on the constructing thread until Start sets the render thread going.
extern char** environ;

namespace huevane::preview {

using controls::Control;
using nlohmann::json;

// Members are initialised in the order they are declared, and the constructor depends on it:
// controls is read from asDefined before queue takes asDefined by move. The routes hold addresses
// of these members, so an Impl must stay where it was made until the server has stopped.
struct PreviewServer::Impl {
  PreviewOptions options;
  std::vector<Control> controls;
  std::string session;  // MakeSession(), as sent
  std::string token = RandomToken();
  RenderQueue queue;
  FileRender fileRender;
  DeadlineServer server;
  std::thread serverThread;
  int port = 0;
  std::string openFolder;  // OpenInBrowser's folder, once made
  std::string scratch;     // the full renders' settings files, made by Start

  Impl(runtime::Host& host, const PreviewOptions& o, std::vector<ParamRecord> asDefined)
      : options(o),
        controls(controls::ControlsOf(asDefined)),
        queue(host, std::move(asDefined), controls, o.input, SourceOptions{o.still, o.rateNum, o.rateDen, o.stated},
              o.composite.mask),
        server(o.connections) {
    json startValues = json::object();
    // A control whose slot the host has no parameter for gets no start value.
    for (const Control& control : controls)
      if (const ParamRecord* record = host.ParamBySlot(control.slot))
        startValues[control.word] = PageValue(control, *record);
    json passes = json::array();
    if (options.passes.empty()) {
      passes.push_back({{"values", startValues}, {"enabled", true}});
    } else {
      for (const controls::SettingsPass& pass : options.passes)
        passes.push_back({{"values", PageValuesOf(controls::Overridden({}, pass, controls), controls)},
                          {"enabled", true}});
      // The page's controls then start from the first pass given, not from the host's current
      // values.
      startValues = passes[0]["values"];
    }
    host.About();
    using namespace std::chrono;
    // The year is taken in UTC: at 00:30 on 1 January in a zone one hour ahead, it is still the
    // old year.
    const int year = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
    const std::string about = controls::ExpandAboutMarkers(host.message(), year);
    host.SetThreads(options.threads);
    json made = MakeSession(about, startValues);
    made["passes"] = passes;
    made["passesFrom"] = options.passesFrom == "original" ? "original" : "previous";
    made["composite"] = PageComposite(options.composite);
    made["maskFile"] = options.composite.mask;
    session = made.dump();
  }

  // What the page is told about the session; made once, before any thread
  // starts, as the source changes frames on the render thread.
  json MakeSession(const std::string& about, const json& startValues) const {
    // The command stays ["huevane"] for the default effect, and becomes ["huevane", "--effect",
    // path] for another one.
    json command = json::array({"huevane"});
    if (!options.effectPath.empty() && options.effectPath != runtime::DefaultEffectPath()) {
      command.push_back("--effect");
      command.push_back(options.effectPath);
    }
    const Source& source = queue.source();
    return {{"about", about},
            {"input", options.input},
            {"width", source.width()},
            {"height", source.height()},
            {"depth", static_cast<int>(source.depth())},
            {"clip", source.clip()},
            {"frames", source.frames()},
            {"rate", {source.rateNum(), source.rateDen()}},
            {"inputArguments", options.inputArguments},
            {"controls", PageControls(controls, startValues)},
            {"command", command}};
  }
};

PreviewServer::PreviewServer(runtime::Host& host, const PreviewOptions& options,
                             std::vector<ParamRecord> asDefined)
    : impl_(std::make_unique<Impl>(host, options, asDefined.empty() ? host.definitions() : std::move(asDefined))) {}

PreviewServer::~PreviewServer() { Stop(); }

// Returns the port bound, or throws when the folder or the port cannot be had. The port is bound
// before either thread starts, so a refused port leaves no thread behind, and the destructor's
// Stop removes the folder already made.
int PreviewServer::Start() {
  Impl& impl = *impl_;
  if (impl.scratch.empty()) {
    // mkdtemp writes the final name over the X's in place, so it needs a string of its own.
    // scratch is set only once that worked, so Stop removes no folder that was not made.
    std::string folder = (std::filesystem::temp_directory_path() / "huevane-preview-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr)  // made 0700
      throw Error(ErrorKind::kOutput, "cannot make a private folder in " +
                                          std::filesystem::temp_directory_path().string() + ": " +
                                          std::strerror(errno));
    impl.scratch = folder;
  }
  AddRoutes(impl.server, {&impl.options, &impl.port, &impl.token, &impl.session, &impl.controls, &impl.queue,
                          &impl.fileRender, &impl.scratch});
  // Port 0 takes any free port. With 8080 asked for, the result is 8080 when it binds and -1 when
  // it does not, which the check below turns into an error naming the port.
  impl.port = impl.options.port == 0 ? impl.server.bind_to_any_port(impl.options.listen)
                                     : (impl.server.bind_to_port(impl.options.listen, impl.options.port)
                                            ? impl.options.port
                                            : -1);
  if (impl.port <= 0)
    throw Error(ErrorKind::kInvalidArgument, "cannot listen on " + impl.options.listen +
                                                 (impl.options.port ? ":" + std::to_string(impl.options.port) : ""));
  impl.queue.Start();
  impl.serverThread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // Until the server runs, a stop() would be lost and Stop() would wait
  // for it forever.
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return impl.port;
}

// May run again after an earlier call, as the destructor does after RunPreview: the thread is no
// longer joinable and the folder names are empty, so those steps are skipped.
void PreviewServer::Stop() {
  Impl& impl = *impl_;
  // The requests waiting on the render thread are answered first, so that
  // the server's threads are free to end.
  impl.queue.Stop();
  if (impl.serverThread.joinable()) {
    impl.server.stop();
    impl.serverThread.join();
  }
  // Comes before the scratch folder goes, as a full render is started with its settings file in
  // there.
  impl.fileRender.Stop();
  if (!impl.scratch.empty()) {
    // With an error code, remove_all reports a failure instead of throwing it, which matters as
    // this also runs from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(impl.scratch, ignored);
    impl.scratch.clear();
  }
  if (!impl.openFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl.openFolder, ignored);
    impl.openFolder.clear();
  }
}

const std::string& PreviewServer::token() const { return impl_->token; }

// Holds a usable address only after Start, as the port is 0 until then.
std::string PreviewServer::url() const { return PageUrl(impl_->options.listen, impl_->port, impl_->token); }

namespace {

// `text` with the characters that end an HTML attribute's value escaped.
std::string AttributeText(const std::string& text) {
  std::string escaped;
  // Each character is looked at once, so the & of an inserted entity is not escaped again: a&"b
  // becomes a&amp;&quot;b.
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// Hands the browser a small file that leads to the address, so the token does not show among the
// arguments of the browser's process. True means that the launcher was started, not that the page
// was opened; a later call uses the same folder and overwrites the file.
bool PreviewServer::OpenInBrowser() {
  Impl& impl = *impl_;
  if (impl.openFolder.empty()) {
    std::string folder = (std::filesystem::temp_directory_path() / "huevane-preview-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return false;  // made 0700
    impl.openFolder = folder;
  }
  const std::string file = impl.openFolder + "/open.html";
  const std::string address = AttributeText(url());
  const std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n"
                           "<title>huevane preview</title></head>\n"
                           "<body><a href=\"" + address + "\">Open the preview</a></body></html>\n";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, and the file is closed before the launch, so the browser is
  // not given half a page.
  const bool written = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  if (close(fd) != 0 || !written) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv takes pointers to writable characters, hence the copies.
  std::string program = impl.options.browser, path = file;
  char* argv[] = {program.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  // The launcher may stay as long as the browser it starts: it is waited
  // for on a thread of its own, so that it leaves no zombie.
  std::thread([pid] {
    // The thread holds only its copy of the pid, so it may outlive this call and the server. A
    // wait broken off by a signal is taken up again.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void RunPreview(runtime::Host& host, const PreviewOptions& options, std::vector<ParamRecord> asDefined) {
  // Ctrl-C, SIGTERM and SIGHUP stop the server: blocked in every thread
  // started from here on, and taken by sigwait below.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  // Writing to a closed connection then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);  // a browser that closes a connection early

  if (!IsLoopbackAddress(options.listen))
    std::cerr << "huevane: warning: listening on " << options.listen
              << ": other machines that reach it can see the picture if they learn the address\n";
  PreviewServer server(host, options, std::move(asDefined));
  server.Start();
  std::cout << "huevane: preview of " << options.input << " at " << server.url() << "  (Ctrl-C stops it)"
            << std::endl;
  // Without a display no browser is tried and no warning printed.
  if (options.open && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) && !server.OpenInBrowser())
    std::cerr << "huevane: no browser opened (" << options.browser << " cannot be run); open the address above\n";
  int signal = 0;
  // A signal that came during the start is still pending, as it was blocked, and ends this wait at
  // once.
  sigwait(&stops, &signal);
  server.Stop();
  std::cout << "huevane: preview stopped" << std::endl;
  // Restored only after Stop, so a second Ctrl-C cannot cut the clean-up short.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace huevane::preview

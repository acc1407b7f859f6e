// `huevane preview`: a local web page that tunes the effect by eye. The
// program serves the page and its assets itself, renders every change
// through the loaded effect on a thread of its own, and answers only
// requests that carry the run's random token and name a loopback host.
#ifndef HUEVANE_PREVIEW_PREVIEW_H
#define HUEVANE_PREVIEW_PREVIEW_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controls/controls.h"
#include "controls/settings_file.h"
#include "media/composite.h"
#include "media/still_image.h"
#include "media/video_io.h"
#include "runtime/host.h"

namespace huevane::preview {

// How long a connection may take to send each request in whole, counted
// from the moment the server waits for it (a connection idle that long is
// closed), and how many connections the server serves at once: enough that
// connections which send nothing, or a byte now and then, leave the page
// workers to answer it.
struct ConnectionLimits {
  std::chrono::milliseconds requestTimeout{5000};
  int workers = 64;
};

struct PreviewOptions {
  std::string input;                 // IN: a still image or a clip
  std::string listen = "127.0.0.1";  // address to bind; other than loopback only when asked
  int port = 0;                      // 0: any free port
  bool open = true;                  // open the page in the default browser, if there is one
  std::string effectPath;            // the effect the full render loads; empty: the default
  std::string program = "/proc/self/exe";  // the huevane program a full render runs
  int threads = 0;                   // render threads; 0: all cores
  ConnectionLimits connections;
  std::string browser = "xdg-open";  // the program that opens a file in the user's browser (PATH searched)

  // The passes the page starts with (a settings file's, resolved as
  // `render --settings` resolves it); empty: one pass of the host's values.
  std::vector<controls::SettingsPass> passes;
  std::string passesFrom;  // "original", else each pass on the previous one's result
  // How the input is read, as `render` reads it with the same options, and
  // those options as the command line gives them, for the full render and
  // the command line the page shows ("--layer", "diffuse", ...).
  media::StillOptions still;
  int rateNum = 0, rateDen = 1;  // an image sequence's --fps; 0: the default
  media::video::StatedColours stated;  // a clip's --input-matrix, --input-range, --input-primaries, --input-transfer
  std::vector<std::string> inputArguments;
  // The region, feathers and mask the page starts with, as `render` takes
  // them (--region, --region-feather, --feather, --mask, --invert-mask or a
  // settings file's keys); the mask is the only one the page can use.
  media::CompositeOptions composite;
};

// Writes one pass of control values (option word -> value, as the settings
// file holds them: colours and choices as text, sliders as numbers, the
// checkbox as a bool) to `path` as a settings file, atomically. Throws
// Error naming the problem.
void SaveSettings(const std::string& path, const nlohmann::json& values,
                  const std::vector<controls::Control>& controls);

// True when a Host header's value names this machine by a loopback name
// ("localhost", "127.0.0.1", "[::1]", with or without a port), or is
// exactly `extra` (the address the server was told to listen on).
bool IsLoopbackHost(const std::string& host, const std::string& extra = "");

class PreviewServer {
 public:
  // `host` has its controls defined and holds the values the page starts
  // with; from Start() on it is used only by the server's render thread.
  // `asDefined` holds the records as DefineParams left them, which every
  // render starts from before the page's values are applied (empty: the
  // host's records as they are now). Throws Error when the input cannot
  // be read.
  PreviewServer(runtime::Host& host, const PreviewOptions& options,
                std::vector<ParamRecord> asDefined = {});
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Binds and starts serving on threads of its own; returns the port.
  // Throws Error(ErrorKind::kInvalidArgument) when the address cannot be bound.
  int Start();
  // Stops serving, drops the renders waiting, stops a full render that is
  // running (its output is left as it was), joins every thread and removes
  // the page OpenInBrowser wrote.
  void Stop();

  // Opens the page in the user's browser without putting the token in any
  // program's arguments, which every user of the machine can read: writes
  // a page that sends the browser on to url() into a folder of its own that
  // only the user can enter (mode 0700, the file 0600), and runs
  // `options.browser FILE`. False when the file cannot be written or the
  // program cannot be run.
  bool OpenInBrowser();

  // The run's token, and the page's address with it.
  const std::string& token() const;
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `huevane preview` on `host`, whose records hold the values the page
// starts with (`asDefined` as PreviewServer takes it): serves the page
// until Ctrl-C (or SIGTERM, SIGHUP). Throws Error when it cannot start.
void RunPreview(runtime::Host& host, const PreviewOptions& options, std::vector<ParamRecord> asDefined);

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_PREVIEW_H

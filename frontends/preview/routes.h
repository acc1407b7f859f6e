// The page's HTTP routes: its assets and /api/session, /api/original,
// /api/render, /api/samples, /api/value, /api/save and /api/export, each
// behind the checks of the Host header and the run's token.
#ifndef HUEVANE_PREVIEW_ROUTES_H
#define HUEVANE_PREVIEW_ROUTES_H

#include <string>
#include <vector>

#include <httplib.h>

#include "controls/controls.h"
#include "preview/file_render.h"
#include "preview/preview.h"
#include "preview/render_queue.h"

namespace huevane::preview {

// What the routes answer from. Everything here outlives the server; `port`
// is set once the server is bound, before it takes its first request, and
// `session` is the page's description, made before the server starts.
struct RouteTargets {
  const PreviewOptions* options;
  const int* port;
  const std::string* token;
  const std::string* session;
  const std::vector<controls::Control>* controls;
  RenderQueue* queue;
  FileRender* fileRender;
  // A folder only the user can enter, for the settings file of each full
  // render; removed when the server stops.
  const std::string* scratch;
};

void AddRoutes(httplib::Server& server, const RouteTargets& targets);

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_ROUTES_H

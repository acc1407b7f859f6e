#include "preview/routes.h"

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/atomic_file.h"
#include "base/error.h"
#include "controls/keyframes.h"
#include "preview/assets.h"
#include "preview/connections.h"
#include "preview/session.h"
#include "preview/values.h"

namespace huevane::preview {

namespace {

using controls::Control;
using nlohmann::json;

// The page's requests nest three levels deep; a body nested deeper than
// this is refused before it is parsed, as copying or walking its values
// takes the stack a level at a time.
constexpr int kMaxNesting = 32;
// A body larger than this is refused (413) before it is read.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;

// How deep the arrays and objects of a JSON text nest, brackets inside
// strings left out; counting stops once it passes `limit`.
int NestingOf(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

json ParseBody(const httplib::Request& request) {
  if (NestingOf(request.body, kMaxNesting) > kMaxNesting)
    throw Error(ErrorKind::kInvalidArgument,
                "the request nests deeper than " + std::to_string(kMaxNesting) + " levels");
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

// The same file, by path: one that exists by its identity, else by its
// absolute path with "." and ".." folded.
bool SameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::absolute(a, error).lexically_normal() == fs::absolute(b, error).lexically_normal();
}

// Unless the body says "overwrite": true, a path that names the input or a
// file that exists (for a sequence, a file of it) is answered with 409 and
// the question to ask, and nothing is written. True when so answered.
bool AskFirst(const json& body, const std::string& path, const PreviewOptions& options, httplib::Response& response) {
  const auto overwrite = body.find("overwrite");
  if (overwrite != body.end() && overwrite->is_boolean() && overwrite->get<bool>()) return false;
  std::string question;
  if (SameFile(path, options.input))
    question = path + " is the input itself: replace the input?";
  else if (!OutputSnapshot::Of(path).empty())
    question = path + " exists: replace it?";
  else
    return false;
  response.status = 409;
  response.set_content(json{{"error", question}, {"exists", true}}.dump(), "application/json");
  return true;
}

// The page's region and mask of a request body.
media::CompositeOptions CompositeOf(const json& body, const PreviewOptions& options) {
  const auto composite = body.find("composite");
  return CompositeOfBody(composite == body.end() ? json(nullptr) : *composite, options.composite.mask);
}

// The passes and the composite as a settings file, replaced atomically.
void WriteSettings(const std::string& path, const PagePasses& passes, const media::CompositeOptions& composite,
                   const std::vector<Control>& controls) {
  const controls::CompositeKeys keys = CompositeKeysOf(composite);
  controls::SettingsText(passes.passes, controls, passes.passesFrom, keys);  // refused before anything is opened
  OutputSet outputs;
  controls::WriteSettingsTo(outputs.Add(path), passes.passes, controls, passes.passesFrom, keys);
  outputs.Commit();
}

int64_t FrameParam(const httplib::Request& request) {
  return request.has_param("frame") ? std::stoll(request.get_param_value("frame")) : 0;
}

int StatusOf(const Error& error) { return error.kind() == ErrorKind::kInvalidArgument ? 400 : 500; }

// A render's bytes, sent from the buffer the render thread filled, which it
// takes again only once the last answer sent from it is gone.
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

// The cookie that stands for the token in the browser; named by the port,
// as a browser keeps one set of cookies for every port of a host.
std::string CookieName(int port) { return "huevane-" + std::to_string(port); }

// The value of the cookie `name` among the request's Cookie headers.
std::string CookieValue(const httplib::Request& request, const std::string& name) {
  for (std::size_t i = 0, count = request.get_header_value_count("Cookie"); i < count; ++i) {
    const std::string header = request.get_header_value("Cookie", i);
    std::string_view cookies = header;
    while (!cookies.empty()) {
      const std::size_t end = cookies.find(';');
      std::string_view cookie = cookies.substr(0, end);
      cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
      while (!cookie.empty() && cookie.front() == ' ') cookie.remove_prefix(1);
      if (cookie.size() > name.size() && cookie.starts_with(name) && cookie[name.size()] == '=')
        return std::string(cookie.substr(name.size() + 1));
    }
  }
  return "";
}

// The answer to the page's address with its token: the token becomes a
// cookie the page's scripts cannot read and other sites' pages cannot send,
// and the browser goes on to the address without it, so that it is kept
// neither in the address bar nor in the history. The browser is sent on by
// the page itself, not by a redirect: a browser sends a SameSite=Strict
// cookie on a navigation that this page starts, and not on the end of a
// redirect that another page (the file the browser was opened on) started.
void ExchangeToken(const RouteTargets& t, httplib::Response& response) {
  response.set_header("Set-Cookie", CookieName(*t.port) + "=" + *t.token + "; Path=/; HttpOnly; SameSite=Strict");
  response.set_header("Cache-Control", "no-store");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("Content-Security-Policy", "default-src 'none'");
  response.set_content(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
      "<title>huevane preview</title></head>\n<body><a href=\"/\">Open the preview</a></body></html>\n",
      "text/html");
}

// Refuses a request that names another host or lacks the token, given as
// the header, the cookie, or (on the page's address) the parameter "t".
void AddChecks(httplib::Server& server, const RouteTargets& t) {
  server.set_pre_routing_handler([t](const httplib::Request& request, httplib::Response& response) {
    const std::string extra = t.options->listen + ":" + std::to_string(*t.port);
    if (!IsLoopbackHost(request.get_header_value("Host"), extra)) {
      Fail(response, 403, "this page is served to this machine's own addresses only");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool inAddress = request.has_param("t") && SameSecret(request.get_param_value("t"), *t.token);
    if (inAddress && (request.method == "GET" || request.method == "HEAD")) {
      ExchangeToken(t, response);
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool given = inAddress ||
                       (request.has_header(kTokenHeader) && SameSecret(request.get_header_value(kTokenHeader), *t.token)) ||
                       SameSecret(CookieValue(request, CookieName(*t.port)), *t.token);
    if (!given) {
      Fail(response, 403, "the page's address holds a token: open the address huevane printed");
      return httplib::Server::HandlerResponse::Handled;
    }
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void AddAssets(httplib::Server& server) {
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    const Asset& asset = kAssets[i];
    // The server matches paths as regular expressions: the name's dots
    // stand for themselves.
    std::string pattern;
    for (char c : asset.path) pattern += c == '.' ? std::string("\\.") : std::string(1, c);
    server.Get(pattern, [&asset](const httplib::Request&, httplib::Response& response) {
      const std::string body(asset.body);
      response.set_header("Cache-Control", "no-store");
      response.set_header("Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data: blob:; connect-src 'self'");
      response.set_content(body, std::string(asset.type).c_str());
    });
  }
}

void AddApi(httplib::Server& server, const RouteTargets& t) {
  server.Get("/api/session", [t](const httplib::Request&, httplib::Response& response) {
    response.set_content(*t.session, "application/json");
  });
  server.Get("/api/original", [t](const httplib::Request& request, httplib::Response& response) {
    Job job;
    job.kind = Job::Kind::kOriginal;
    try {
      job.frame = request.has_param("frame") ? std::stoll(request.get_param_value("frame")) : 0;
    } catch (const std::exception&) {
      return Fail(response, 400, "frame: expected a number");
    }
    Answer(t.queue->Submit(std::move(job)), response);
  });
  server.Post("/api/render", [t](const httplib::Request& request, httplib::Response& response) {
    try {
      const json body = ParseBody(request);
      PagePasses passes = PassesOfBody(body, *t.controls);
      Job job;
      job.passes = std::move(passes.passes);
      job.fromOriginal = passes.passesFrom == "original";
      job.matte = body.value("view", "result") == "matte";
      job.reduced = body.value("reduced", false);
      job.frame = body.value("frame", int64_t{0});
      job.composite = CompositeOf(body, *t.options);
      Answer(t.queue->Submit(std::move(job)), response);
    } catch (const Error& error) {
      Fail(response, 400, error.what());
    } catch (const json::exception& error) {
      Fail(response, 400, error.what());
    }
  });
  // The mask the preview was started with, as grey pixels, for the overlay.
  server.Get("/api/mask", [t](const httplib::Request& request, httplib::Response& response) {
    Job job;
    job.kind = Job::Kind::kMask;
    try {
      job.frame = FrameParam(request);
    } catch (const std::exception&) {
      return Fail(response, 400, "frame: expected a number");
    }
    job.composite.invertMask = request.get_param_value("invert") == "true";
    Answer(t.queue->Submit(std::move(job)), response);
  });
  // From taken from a box of the input, with the tolerances fitted to it
  // when asked, for the pass given: {"values": {...}, "box": "X,Y,W,H",
  // "fit": true, "frame": N} -> {"values": {"from": ..., tolerances}, "share"}.
  server.Post("/api/pick", [t](const httplib::Request& request, httplib::Response& response) {
    try {
      const json body = ParseBody(request);
      Job job;
      job.kind = Job::Kind::kPick;
      job.passes = PassesOfBody(json{{"values", body.value("values", json::object())}}, *t.controls).passes;
      const auto box = body.find("box");
      if (box == body.end() || !box->is_string()) return Fail(response, 400, "--from-region: expected X,Y,W,H");
      job.box = box->get<std::string>();
      job.fit = body.value("fit", false);
      job.frame = body.value("frame", int64_t{0});
      const Outcome outcome = t.queue->Submit(std::move(job));
      if (outcome.status != 200) return Fail(response, outcome.status, outcome.error);
      response.set_content(outcome.samples.dump(), "application/json");
    } catch (const Error& error) {
      Fail(response, StatusOf(error), error.what());
    } catch (const json::exception& error) {
      Fail(response, 400, error.what());
    }
  });
  server.Get("/api/samples", [t](const httplib::Request& request, httplib::Response& response) {
    Job job;
    job.kind = Job::Kind::kSamples;
    try {
      job.frame = request.has_param("frame") ? std::stoll(request.get_param_value("frame")) : 0;
      job.x = std::stoi(request.get_param_value("x"));
      job.y = std::stoi(request.get_param_value("y"));
    } catch (const std::exception&) {
      return Fail(response, 400, "x, y and frame: expected numbers");
    }
    const Outcome outcome = t.queue->Submit(std::move(job));
    if (outcome.status != 200) return Fail(response, outcome.status, outcome.error);
    response.set_content(outcome.samples.dump(), "application/json");
  });
  // A value typed in the page, read as the command line reads the option.
  server.Post("/api/value", [t](const httplib::Request& request, httplib::Response& response) {
    try {
      const json body = ParseBody(request);
      const std::string word = body.value("word", "");
      const Control* control = FindControl(*t.controls, word);
      if (control == nullptr) return Fail(response, 400, "no control named " + word);
      const auto text = body.find("text");
      if (text == body.end() || !(text->is_string() || text->is_number()))
        return Fail(response, 400, "--" + word + ": expected a value");
      const std::string typed = text->is_string() ? text->get<std::string>() : text->dump();
      json answer{{"value", ParsePageValue(*control, typed)}};
      // With a frame: the value there too, as a clip's render takes it.
      const auto frame = body.find("frame");
      if (frame != body.end()) {
        if (!frame->is_number_integer() || frame->get<int64_t>() < 0)
          return Fail(response, 400, "frame: expected a frame number from 0");
        const std::string given = "--" + word + " " + typed;
        answer["at"] = ParsePageValue(*control, controls::ValueAtFrame(*control, typed, frame->get<int64_t>(), given));
      }
      response.set_content(answer.dump(), "application/json");
    } catch (const Error& error) {
      Fail(response, 400, error.what());
    } catch (const json::exception& error) {
      Fail(response, 400, error.what());
    }
  });
  server.Post("/api/save", [t](const httplib::Request& request, httplib::Response& response) {
    try {
      const json body = ParseBody(request);
      const std::string path = PathOf(body);
      const PagePasses passes = PassesOfBody(body, *t.controls);
      const media::CompositeOptions composite = CompositeOf(body, *t.options);
      if (passes.passes.empty()) return Fail(response, 400, "every pass is switched off: nothing to save");
      if (const std::optional<Outcome> refused = t.queue->Check(passes.passes))
        return Fail(response, refused->status, refused->error);
      if (AskFirst(body, path, *t.options, response)) return;
      WriteSettings(path, passes, composite, *t.controls);
      response.set_content(json{{"saved", path}}.dump(), "application/json");
    } catch (const Error& error) {
      Fail(response, StatusOf(error), error.what());
    }
  });
  server.Post("/api/export", [t](const httplib::Request& request, httplib::Response& response) {
    try {
      const json body = ParseBody(request);
      const std::string out = PathOf(body);
      const PagePasses passes = PassesOfBody(body, *t.controls);
      media::CompositeOptions composite = CompositeOf(body, *t.options);
      if (passes.passes.empty()) return Fail(response, 400, "every pass is switched off: nothing to render");
      if (const std::optional<Outcome> refused = t.queue->Check(passes.passes))
        return Fail(response, refused->status, refused->error);
      if (AskFirst(body, out, *t.options, response)) return;
      // The passes go to the program as a settings file of their own, in
      // the folder only the user can enter; each render replaces it.
      const std::string settings = *t.scratch + "/render-settings.json";
      // The program may run elsewhere than here: the mask by its full path.
      if (!composite.mask.empty()) composite.mask = std::filesystem::absolute(composite.mask).string();
      WriteSettings(settings, passes, composite, *t.controls);
      t.fileRender->Start(FileRenderCommand(*t.options, out, {"--settings", settings}), out);
      response.set_content(t.fileRender->Status().dump(), "application/json");
    } catch (const Error& error) {
      Fail(response, StatusOf(error), error.what());
    }
  });
  server.Get("/api/export", [t](const httplib::Request&, httplib::Response& response) {
    response.set_content(t.fileRender->Status().dump(), "application/json");
  });
}

// What an error answer says, by its status, when its route has not said.
std::string CauseOf(int status) {
  switch (status) {
    case 400: return "the request is not well-formed HTTP";
    case 404: return "not found";
    case 408: return kTimedOutMessage;
    case 413: return "the request is larger than " + std::to_string(kMaxBody >> 20) + " MiB";
    case 414: return "the request's address is too long";
    case 416: return "the range asked for is outside the answer";
    case 500: return "the server failed to answer";
    default: return "HTTP status " + std::to_string(status);
  }
}

}  // namespace

void AddRoutes(httplib::Server& server, const RouteTargets& targets) {
  server.set_payload_max_length(kMaxBody);
  // The library's default lets a second server share a port that is in
  // use (SO_REUSEPORT), and the kernel would then split the page's
  // requests between them: a port in use must be refused instead.
  server.set_socket_options([](socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  AddChecks(server, targets);
  AddAssets(server);
  AddApi(server, targets);
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // A request cut short by its deadline is answered as such, whatever
    // the library made of the part that came.
    if (DeadlineServer::RequestTimedOut()) return Fail(response, 408, kTimedOutMessage);
    if (response.body.empty()) Fail(response, response.status, CauseOf(response.status));
  });
}

}  // namespace huevane::preview

// The preview's server without a browser: its refusals (token, Host header,
// unknown paths, bad values), its renders against the effect driven
// directly, overlapping renders, shutdown, and the settings file it saves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <httplib.h>

#include "base/error.h"
#include "controls/controls.h"
#include "controls/settings_file.h"
#include "media/video.h"
#include "media/video_io.h"
#include "preview/preview.h"
#include "runtime/host.h"

namespace huevane::preview {
namespace {

using nlohmann::json;
using runtime::Host;
using runtime::Image;

namespace fs = std::filesystem;

// Loads the effect library once for the whole test process and shares it between hosts. A failed
// load leaves a null pointer in the static, so later calls throw the same message again instead of
// retrying.
const runtime::EffectLibrary& Effect() {
  // Static like the library: the load that fills it runs a single time, so a plain local would be
  // empty when a second call after a failure throws it. It is declared first because the library's
  // initialiser writes to it.
  static std::string error;
  static const std::unique_ptr<runtime::EffectLibrary> library =
      runtime::EffectLibrary::Load(runtime::DefaultEffectPath(), &error);
  if (!library) throw std::runtime_error(error);
  return *library;
}

// Gives a new host over the shared effect, with its parameters defined and at their defaults. The
// || keeps the order: DefineParams runs only if GlobalInit returned 0, and a nonzero result from
// either throws. Callers end with GlobalRelease.
std::unique_ptr<Host> ReadyHost() {
  auto host = std::make_unique<Host>(Effect().entry());
  if (host->GlobalInit() || host->DefineParams()) throw std::runtime_error("the effect did not start");
  return host;
}

// An 8-bit RGB PNG of bands of colour, darker toward the bottom.
void WriteBands(const std::string& path, int width, int height) {
  // Four saturated colours, one for each quarter of the width, so that a tolerance around one of
  // them has clearly different neighbours.
  const uint8_t bands[][3] = {{255, 128, 0}, {0, 90, 255}, {40, 200, 60}, {200, 40, 160}};
  std::vector<uint8_t> pixels;
  // x * 4 / width picks the band: at width 96 each is 24 pixels wide, so x = 23 is band 0 and x =
  // 24 is band 1. The brightness factor falls from 255 in the top row to 255 - 63 * 128 / 64 = 129
  // in the last row of 64, which turns a 255 into 129.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (uint8_t c : bands[x * 4 / width]) pixels.push_back(static_cast<uint8_t>(c * (255 - y * 128 / height) / 255));
  auto out = OIIO::ImageOutput::create(path);
  // ASSERT_TRUE returns from the function it stands in, so it needs a void function, and a failure
  // here ends WriteBands but not the test that called it.
  ASSERT_TRUE(out && out->open(path, OIIO::ImageSpec(width, height, 3, OIIO::TypeDesc::UINT8)));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
  // The close is checked too, since an encoder may write its last data only then.
  ASSERT_TRUE(out->close());
}

// The browser's RGBA bytes of a render by a host of the test's own, with
// the record values set directly: From, To and the hue tolerance.
std::string ReferenceRgba(const std::string& path, const Pixel8& from, const Pixel8& to, double hueTolerance,
                          bool matte = false) {
  // A host of its own for each call, so no value set for an earlier reference can carry over, and
  // the server's host is never touched from the test's thread.
  auto host = ReadyHost();
  // Looks parameters up by the control's word rather than by a fixed slot number; at() throws if a
  // word is not among the controls.
  std::map<std::string, int> slots;
  for (const controls::Control& control : controls::ControlsOf(host->definitions())) slots[control.word] = control.slot;
  host->ParamBySlot(slots.at("from"))->u.color.value = from;
  host->ParamBySlot(slots.at("to"))->u.color.value = to;
  // The slider holds 16.16 fixed point. 0.35 * 65536 is 22937.6, which lround makes 22938, where a
  // plain cast would cut it to 22937.
  host->ParamBySlot(slots.at("hue-tolerance"))->u.slider.value = static_cast<Fixed>(std::lround(hueTolerance * 65536));
  host->ParamBySlot(slots.at("matte"))->u.checkbox.value = matte ? 1 : 0;
  auto in = OIIO::ImageInput::open(path);
  const OIIO::ImageSpec spec = in->spec();
  std::vector<uint8_t> rgb(static_cast<std::size_t>(spec.width) * spec.height * 3);
  in->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT8, rgb.data());
  Image input(spec.width, spec.height, runtime::Depth::k8), output(spec.width, spec.height, runtime::Depth::k8);
  for (int y = 0; y < spec.height; ++y)
    for (int x = 0; x < spec.width; ++x) {
      // The index is computed as size_t, matching the buffer's size, and steps 3 bytes a pixel
      // because the file is read as packed RGB.
      const uint8_t* p = &rgb[(static_cast<std::size_t>(y) * spec.width + x) * 3];
      // Pixel8 has alpha first, then red, green and blue. The three file bytes follow an opaque
      // 255.
      input.At8(x, y) = {255, p[0], p[1], p[2]};
    }
  // EXPECT rather than ASSERT, because this function returns a string and ASSERT needs a void one.
  EXPECT_EQ(host->RenderFrame(input, output), 0);
  std::string rgba;
  for (int y = 0; y < spec.height; ++y)
    for (int x = 0; x < spec.width; ++x) {
      const Pixel8& p = output.At8(x, y);
      // Turns the effect's alpha-first order into the red, green, blue, alpha order of the
      // server's response body, so that the two strings can be compared byte for byte.
      rgba += {static_cast<char>(p.red), static_cast<char>(p.green), static_cast<char>(p.blue), static_cast<char>(p.alpha)};
    }
  host->GlobalRelease();
  return rgba;
}

// A grey 8-bit mask: black on the left, white on the right.
void WriteMask(const std::string& path, int width, int height) {
  // Dividing by width - 1 makes the last column exactly 255, so the ramp reaches both ends. The
  // width must be at least 2, or this divides by zero.
  std::vector<uint8_t> grey;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) grey.push_back(static_cast<uint8_t>(x * 255 / (width - 1)));
  auto out = OIIO::ImageOutput::create(path);
  // One channel, unlike the three of WriteBands.
  ASSERT_TRUE(out && out->open(path, OIIO::ImageSpec(width, height, 1, OIIO::TypeDesc::UINT8)));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, grey.data()));
  ASSERT_TRUE(out->close());
}

// An 8-bit image file's pixels as the browser's RGBA bytes (opaque).
std::string FileRgba(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  // An unreadable file gives an empty string, which cannot equal a rendered picture's bytes.
  if (!in) return "";
  const OIIO::ImageSpec spec = in->spec();
  std::vector<uint8_t> rgb(static_cast<std::size_t>(spec.width) * spec.height * 3);
  // Channels 0 up to but not including 3 are read, so an alpha channel in the file is passed over
  // and the loop below writes 255 in its place.
  in->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT8, rgb.data());
  std::string rgba;
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    rgba += {static_cast<char>(rgb[i]), static_cast<char>(rgb[i + 1]), static_cast<char>(rgb[i + 2]), '\xff'};
  return rgba;
}

// Runs the command-line program through the shell and returns the raw status of std::system, which
// is 0 when the program ran and succeeded. Since a shell reads the arguments, callers quote
// colours such as '#ff8000', whose # would otherwise begin a comment, and may add redirections.
int RunProgram(const std::string& arguments) {
  return std::system((std::string(HUEVANE_PROGRAM) + " " + arguments).c_str());
}

// Gives each test a running server on its own picture, folder and host. SetUp starts a 96 by 64
// one; a test that needs another size, other connection limits or a mask calls Serve again, which
// tears the first one down. Anything taken from the old server, its port and token included, is
// then out of date.
class PreviewServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(96, 64); }
  // The order matters: the server is stopped and destroyed before its host is released, because
  // its render thread uses that host. The null checks let this run after a Serve that threw
  // halfway.
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    if (host_) {
      // A nonzero result fails the test that just ran, so every test of this fixture also checks
      // that the effect shuts down cleanly after the server has used it.
      EXPECT_EQ(host_->GlobalRelease(), 0);
    }
    fs::remove_all(folder_);
  }

  void Serve(int width, int height, const ConnectionLimits& limits = {}, bool withMask = false) {
    // TearDown also deletes the folder, so it has to come before the folder and its picture are
    // made again below.
    if (server_) TearDown();
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Within one process the tests run in turn and reuse the name after TearDown has emptied it.
    folder_ = fs::temp_directory_path() / ("huevane-preview-test-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    input_ = (folder_ / "bands.png").string();
    WriteBands(input_, width, height);
    host_ = ReadyHost();
    PreviewOptions options;
    options.input = input_;
    options.connections = limits;
    // The mask is written at the picture's own size, before the server that is given its path is
    // made.
    if (withMask) {
      options.composite.mask = (folder_ / "mask.png").string();
      WriteMask(options.composite.mask, width, height);
    }
    server_ = std::make_unique<PreviewServer>(*host_, options);
    // No port is set in the options, so the one to connect to is known only from what Start
    // returns.
    port_ = server_->Start();
  }

  // A new client, and so a new connection, for each call. That lets several threads send requests
  // at once without sharing a client. The 30 s leave room for slow renders on a loaded machine.
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client;
  }
  // Adds the token to the headers given, so a test can combine a valid token with, say, a Host of
  // its own and see which of the two is refused.
  httplib::Headers WithToken(httplib::Headers headers = {}) {
    headers.emplace("X-Huevane-Token", server_->token());
    return headers;
  }
  // Sends the values as the page does, with the token. The result is false when no response came,
  // so callers test it before reading the status.
  httplib::Result Render(const json& values, const std::string& view = "result") {
    return Client().Post("/api/render", WithToken(), json{{"values", values}, {"view", view}}.dump(),
                         "application/json");
  }

  fs::path folder_;
  std::string input_;
  // Declared before server_, so it is destroyed after it even if TearDown never got to run.
  std::unique_ptr<Host> host_;
  std::unique_ptr<PreviewServer> server_;
  int port_ = 0;
};

TEST(IsLoopbackHost, NamesThisMachineOnly) {
  struct Row {
    const char* host;
    bool loopback;
  } rows[] = {
      {"127.0.0.1", true},           {"127.0.0.1:8080", true},      {"localhost:1", true},
      {"LOCALHOST", true},           {"[::1]:8080", true},          {"[::1]", true},
      {"", false},                   {"attacker.example", false},   {"127.0.0.1.attacker.example", false},
      {"localhost.attacker.example", false}, {"127.0.0.1:80x", false}, {"[::1]x", false},
      {"127.0.0.2", false},          {"0.0.0.0:8080", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsLoopbackHost(row.host), row.loopback) << row.host;
  // The second argument admits one further address, compared with its port: 8080 passes and 8081
  // does not.
  EXPECT_TRUE(IsLoopbackHost("192.168.1.5:8080", "192.168.1.5:8080")) << "the address asked for with --listen";
  EXPECT_FALSE(IsLoopbackHost("192.168.1.5:8081", "192.168.1.5:8080"));
}

// Each row changes one thing about a request. The unknown path without a token must give 403 and
// not 404, so the token is checked before the route and an outsider cannot learn which paths
// exist. A correct token with a foreign Host is still refused, which is what stops a web page
// whose name was pointed at this machine.
TEST_F(PreviewServerTest, RefusesRequestsWithoutTheTokenOrFromAnotherHost) {
  const std::string port = std::to_string(port_);
  struct Row {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  } rows[] = {
      {"no token", "/api/session", {}, 403},
      {"wrong token", "/api/session", {{"X-Huevane-Token", std::string(32, '0')}}, 403},
      {"token cut short", "/?t=" + server_->token().substr(0, 31), {}, 403},
      {"token in the query", "/?t=" + server_->token(), {}, 200},
      {"token in the header", "/api/session", WithToken(), 200},
      {"rebound name", "/api/session", WithToken({{"Host", "attacker.example:" + port}}), 403},
      {"localhost by name", "/api/session", WithToken({{"Host", "localhost:" + port}}), 200},
      {"no token, unknown path", "/etc/passwd", {}, 403},
  };
  for (const Row& row : rows) {
    httplib::Result result = Client().Get(row.path.c_str(), row.headers);
    ASSERT_TRUE(result) << row.what;
    EXPECT_EQ(result->status, row.status) << row.what;
    // The input is called bands.png, so finding "bands" in a refusal would mean that it tells the
    // caller about the open file.
    if (row.status == 403) {
      EXPECT_EQ(result->body.find("bands"), std::string::npos) << row.what;
    }
  }
  // The render route takes POST, so the GET rows above do not cover it.
  httplib::Result post = Client().Post("/api/render", json{{"values", json::object()}}.dump(), "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403) << "a render without the token";
}

// The token in the page's address is exchanged once for a cookie, and the
// browser sent on to the address without it; the cookie alone then opens
// every route, and the server's own port names it.
TEST_F(PreviewServerTest, ExchangesTheTokenInTheAddressForACookie) {
  httplib::Result exchanged = Client().Get(("/?t=" + server_->token()).c_str());
  ASSERT_TRUE(exchanged);
  // The exchange is an ordinary 200 page that refreshes to "/", not a redirect; the check for an
  // empty Location below holds it to that.
  EXPECT_EQ(exchanged->status, 200);
  const std::string cookie = "huevane-" + std::to_string(port_) + "=" + server_->token();
  EXPECT_EQ(exchanged->get_header_value("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_NE(exchanged->body.find(R"(http-equiv="refresh" content="0;url=/")"), std::string::npos) << exchanged->body;
  EXPECT_EQ(exchanged->body.find(server_->token()), std::string::npos) << "the token is on the page";
  EXPECT_EQ(exchanged->get_header_value("Location"), "");

  // The last two rows hold the right token under a wrong name. In "x" + cookie the expected name
  // is there as a substring, so a plain search of the header would accept it; the name has to
  // match from its start.
  struct Row {
    const char* what;
    std::string cookies;
    int status;
  } rows[] = {
      {"the cookie", cookie, 200},
      {"among others", "a=1; " + cookie + "; b=2", 200},
      {"no cookie", "", 403},
      {"a wrong token", "huevane-" + std::to_string(port_) + "=" + std::string(32, '0'), 403},
      {"another port's", "huevane-" + std::to_string(port_ + 1) + "=" + server_->token(), 403},
      {"the token under another name", "x" + cookie, 403},
  };
  for (const Row& row : rows)
    for (const char* path : {"/", "/app.js", "/api/session"}) {
      httplib::Headers headers;
      if (!row.cookies.empty()) headers.emplace("Cookie", row.cookies);
      httplib::Result result = Client().Get(path, headers);
      ASSERT_TRUE(result) << row.what;
      EXPECT_EQ(result->status, row.status) << row.what << " " << path;
    }
  httplib::Result render = Client().Post("/api/render", {{"Cookie", cookie}}, R"({"values": {}})", "application/json");
  ASSERT_TRUE(render);
  EXPECT_EQ(render->status, 200) << "a render with the cookie alone";
}

// The browser is opened on a file only the user can read, which sends it
// on to the address: the launcher's arguments hold no token, and the file
// and its folder are gone once the server stops.
TEST_F(PreviewServerTest, OpensTheBrowserWithoutTheTokenInItsArguments) {
  const fs::path seen = folder_ / "seen";
  const fs::path launcher = folder_ / "launcher";
  // The launcher stands in for the browser. It writes its own path and arguments one per line,
  // then the modes of the file it was given and of that file's folder, then the file's content,
  // with --- between the parts. It writes to seen.tmp and renames it, so that the wait below never
  // reads half a report. The temporary stream closes at the end of this statement, before the
  // script is run.
  std::ofstream(launcher) << "#!/bin/sh\n"
                             "{ printf '%s\\n' \"$0\" \"$@\"; echo ---; stat -c %a \"$1\" \"$(dirname \"$1\")\"; echo ---;"
                             "  cat \"$1\"; } > '" << (folder_ / "seen.tmp").string() << "' && mv '"
                          << (folder_ / "seen.tmp").string() << "' '" << seen.string() << "'\n";
  fs::permissions(launcher, fs::perms::owner_all);
  // The fixture's server is already using host_, so this second server gets a host of its own.
  auto host = ReadyHost();
  PreviewOptions options;
  options.input = input_;
  options.browser = launcher.string();
  PreviewServer server(*host, options);
  server.Start();
  ASSERT_TRUE(server.OpenInBrowser());
  // The launcher is another process, so its report is polled for: 3000 waits of 10 ms, about 30 s
  // at most.
  for (int i = 0; i < 3000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream file(seen);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  const std::string arguments = text.substr(0, text.find("---"));
  ASSERT_FALSE(arguments.empty()) << "the launcher did not run";
  EXPECT_EQ(arguments.find(server.token()), std::string::npos) << arguments;
  // Drops the first line, the launcher's own path, so that what is left starts with its first
  // argument, the page's file.
  std::string opened = arguments.substr(arguments.find('\n') + 1);
  opened = opened.substr(0, opened.find('\n'));
  // Adding 4 skips "---" and its newline; the next 8 characters are the two modes, 600 for the
  // file and 700 for its folder.
  EXPECT_EQ(text.substr(text.find("---") + 4, 8), "600\n700\n") << text;
  EXPECT_NE(text.find("content=\"0;url=" + server.url() + "\""), std::string::npos) << text;
  // The file must still be there before Stop, or its absence afterwards would say nothing about
  // the server removing it.
  ASSERT_TRUE(fs::exists(opened)) << opened;
  server.Stop();
  EXPECT_FALSE(fs::exists(fs::path(opened).parent_path())) << "the page's folder outlived the server";
  host->GlobalRelease();
}

// When a port is asked for by number, Start throws if it is taken instead of quietly moving to
// another one.
TEST_F(PreviewServerTest, RefusesAPortInUse) {
  auto other = ReadyHost();
  PreviewOptions options;
  options.input = input_;
  options.port = port_;
  PreviewServer second(*other, options);
  EXPECT_THROW(second.Start(), Error);
  other->GlobalRelease();
}

// These requests carry the token, so a 404 comes from the routing itself. The paths try to climb
// out of the asset names, plainly and percent-encoded, or are near misses: "/appxjs" would match
// "/app.js" if the dot were read as a pattern's wildcard, and "/bands.png" is the name of the file
// being previewed.
TEST_F(PreviewServerTest, ServesItsOwnAssetsAndNoFile) {
  for (const char* path : {"/", "/app.js", "/app.css"}) {
    httplib::Result result = Client().Get(path, WithToken());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << path;
    EXPECT_EQ(result->body.find("{{TOKEN}}"), std::string::npos) << path;
  }
  for (const char* path : {"/etc/passwd", "/../CMakeLists.txt", "/app.js/../../bands.png", "/bands.png",
                           "/%2e%2e/bands.png", "/appxjs", "/api/renders", "/api/original/../../bands.png"}) {
    httplib::Result result = Client().Get(path, WithToken());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404) << path;
    EXPECT_EQ(json::parse(result->body, nullptr, false).value("error", ""), "not found") << path;
  }
}

TEST_F(PreviewServerTest, RendersWhatTheEffectRendersForTheValues) {
  // Alpha comes first, so {255, 255, 128, 0} is an opaque #ff8000 and {255, 32, 64, 192} is
  // #2040c0, the same colours as the JSON below.
  const Pixel8 orange{255, 255, 128, 0}, blue{255, 32, 64, 192};
  const json values{{"from", "#ff8000"}, {"to", "#2040c0"}, {"hue-tolerance", 0.35}};
  for (const char* view : {"result", "matte"}) {
    httplib::Result result = Render(values, view);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(result->get_header_value("X-Width"), "96");
    EXPECT_EQ(result->get_header_value("X-Height"), "64");
    // EXPECT_TRUE on the comparison instead of EXPECT_EQ, which would print both bodies on a
    // failure: 96 * 64 * 4 = 24576 binary bytes each.
    EXPECT_TRUE(result->body == ReferenceRgba(input_, orange, blue, 0.35, std::string(view) == "matte")) << view;
  }
  // Every render starts from the controls as defined: a value left out is
  // the default again, not the one the previous render set.
  ASSERT_TRUE(Render(values));
  httplib::Result defaults = Render(json::object());
  ASSERT_TRUE(defaults);
  // The defaults are white for both colours and 0.1 for the hue tolerance, all different from the
  // values of the render just before, so a value left behind would show.
  const Pixel8 white{255, 255, 255, 255};
  EXPECT_TRUE(defaults->body == ReferenceRgba(input_, white, white, 0.1));
}

// Each refusal is a 400 whose message names the option as it is typed on the command line, so the
// same wording serves both. An unknown control has no option and is named by its bare word.
TEST_F(PreviewServerTest, RefusesValuesTheCommandLineRefuses) {
  struct Row {
    const char* what;
    std::string body;
    const char* named;  // in the message
  } rows[] = {
      {"not JSON", "{values", "JSON"},
      {"unknown control", R"({"values": {"tint": 1}})", "tint"},
      {"slider out of range", R"({"values": {"hue-tolerance": 5}})", "--hue-tolerance"},
      {"not a colour", R"({"values": {"from": "sunset"}})", "--from"},
      {"unknown choice", R"({"values": {"change": "everything"}})", "--change"},
      {"checkbox as text", R"({"values": {"matte": "yes"}})", "--matte"},
  };
  for (const Row& row : rows) {
    httplib::Result result = Client().Post("/api/render", WithToken(), row.body, "application/json");
    ASSERT_TRUE(result) << row.what;
    EXPECT_EQ(result->status, 400) << row.what;
    EXPECT_NE(json::parse(result->body, nullptr, false).value("error", "").find(row.named), std::string::npos)
        << row.what << ": " << result->body;
  }
}

// Bodies too deep or too large for the server are refused, saying why,
// before anything is parsed or copied; brackets inside strings are text.
TEST_F(PreviewServerTest, RefusesBodiesTooDeepOrTooLarge) {
  // Far deeper than the limit of 32, enough to exhaust the stack of a parser that calls itself for
  // each level.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  // More brackets than the refused depth, but inside a string. The body has to get past the depth
  // check and be refused as a colour, with --from in the message.
  const std::string brackets(70000, '[');
  // The 33 deep row sits just past the limit: 32 arrays inside the request's own object. In the
  // last row the padding alone is 1 << 20 = 1048576 bytes, so the text around it takes the body
  // over 1 MiB, and the answer is 413 instead of 400.
  struct Row {
    const char* what;
    const char* path;
    std::string body;
    int status;
    const char* named;  // in the message
  } rows[] = {
      {"nested 60000 deep", "/api/render", R"({"values": )" + deep + "}", 400, "nests deeper than 32"},
      {"nested 60000 deep, saved", "/api/save", R"({"path": "x.json", "values": )" + deep + "}", 400, "nests deeper"},
      {"nested 60000 deep, exported", "/api/export", R"({"path": "x.png", "values": )" + deep + "}", 400,
       "nests deeper"},
      {"nested 33 deep", "/api/render", R"({"values": )" + std::string(32, '[') + std::string(32, ']') + "}", 400,
       "nests deeper than 32"},
      {"brackets in a string", "/api/render", R"({"values": {"from": ")" + brackets + R"("}})", 400, "--from"},
      {"larger than the limit", "/api/render", R"({"values": {}, "pad": ")" + std::string(1 << 20, 'x') + R"("})",
       413, "larger than 1 MiB"},
  };
  for (const Row& row : rows) {
    httplib::Result result = Client().Post(row.path, WithToken(), row.body, "application/json");
    ASSERT_TRUE(result) << row.what;
    EXPECT_EQ(result->status, row.status) << row.what;
    EXPECT_NE(json::parse(result->body, nullptr, false).value("error", "").find(row.named), std::string::npos)
        << row.what << ": " << result->body.substr(0, 200);
  }
  // The refused save named a relative path, so a file would have appeared in the test's working
  // directory.
  EXPECT_FALSE(fs::exists("x.json"));
  // The server is still there.
  httplib::Result after = Render(json::object());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A TCP connection to the server that sends what it is told to, when told.
class RawClient {
 public:
  // Connects before returning and records whether that worked, so that the test can assert it; a
  // constructor cannot hold an ASSERT. The port and address are converted to network byte order.
  explicit RawClient(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(socket_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL because the server may already have closed the connection: without it such a send
  // raises SIGPIPE and ends the whole test program. The result is ignored for the same reason;
  // ClosedWithin is what notices the close.
  void Send(std::string_view bytes) { send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What the server has sent, once it has closed the connection; nullopt
  // while it is still open after `ms`.
  std::optional<std::string> ClosedWithin(int ms) {
    // `ms` applies to each wait and starts again after every piece received, so it limits silence
    // and not the total time. A close by the server also wakes poll, and recv then reports it.
    for (pollfd end{socket_, POLLIN, 0}; poll(&end, 1, ms) > 0; end.revents = 0) {
      char buffer[4096];
      const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
      // 0 is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) return received_;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int socket_;
  bool connected_ = false;
  // Kept between calls, so an answer that arrives in pieces over several short ClosedWithin calls
  // is still returned whole.
  std::string received_;
};

// Connections that send nothing, or a byte now and then, are closed at
// their request's deadline (a 408 for those that began one), so that the
// page's own requests are answered even with few workers.
TEST_F(PreviewServerTest, ClosesIdleAndSlowConnectionsAtTheDeadline) {
  // A 300 ms deadline and 4 workers against the 12 connections opened below: they could hold every
  // worker three times over, so the page's render gets its turn only if they are closed.
  Serve(96, 64, {std::chrono::milliseconds(300), 4});
  std::vector<std::unique_ptr<RawClient>> idle, slow;
  // A complete and valid request, token included, so that slowness is the one reason to refuse it.
  // The 4096 bytes of padding make it too long to arrive in time when sent a byte at a time.
  const std::string request = "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Huevane-Token: " +
                              server_->token() + "\r\nX-Padding: " + std::string(4096, 'x') + "\r\n\r\n";
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected() && slow.back()->connected());
    // A slow client begins its request as it connects, however loaded the
    // machine: it is slow, not idle.
    slow.back()->Send(request.substr(0, 1));
  }
  std::atomic<bool> done{false};
  // The trickling thread alone writes these while it runs, and the test reads them after joining
  // it, so they need no lock.
  std::vector<std::optional<std::string>> slowAnswers(slow.size());
  // Sends every slow connection one byte per round, starting at 1 since byte 0 went out on
  // connecting. An open connection costs a wait of 10 ms per byte, so over 4096 bytes would take
  // more than 40 s, far beyond the deadline. A connection that has been closed is skipped from
  // then on.
  std::thread trickle([&] {
    for (std::size_t at = 1; at < request.size() && !done; ++at)
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (slowAnswers[i]) continue;
        slow[i]->Send(request.substr(at, 1));
        slowAnswers[i] = slow[i]->ClosedWithin(10);
      }
  });
  httplib::Result answer = Render(json::object());
  ASSERT_TRUE(answer) << "the page's request was not answered";
  EXPECT_EQ(answer->status, 200);
  for (auto& client : idle) {
    // The 30 s only bound the wait on a slow machine. What matters is that the connection closes
    // with nothing sent: a client that never began a request gets no 408.
    const std::optional<std::string> sent = client->ClosedWithin(30000);
    ASSERT_TRUE(sent) << "an idle connection was kept open";
    EXPECT_EQ(*sent, "") << "an idle connection was answered";
  }
  // Joined before slowAnswers is read, both to avoid a race and because the thread runs until
  // every slow connection has been answered or its request is sent.
  trickle.join();
  for (const std::optional<std::string>& sent : slowAnswers) {
    ASSERT_TRUE(sent) << "a slow connection was kept open";
    EXPECT_TRUE(sent->starts_with("HTTP/1.1 408 ")) << *sent;
    EXPECT_NE(sent->find(R"("error":"the request did not arrive in whole in time")"), std::string::npos) << *sent;
  }
  done = true;
}

// With the server's own workers, as many idle connections as a browser
// and a few other programs hold do not keep the page waiting for them to
// be closed: their deadline here is a minute, the page's request is
// given far less.
TEST_F(PreviewServerTest, IdleConnectionsLeaveWorkersForThePage) {
  // The deadline is longer than the test would ever wait, so closing idle connections cannot be
  // what frees a worker; the default number of workers has to be enough by itself.
  Serve(96, 64, {std::chrono::milliseconds(60000), ConnectionLimits{}.workers});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(std::make_unique<RawClient>(port_));
  // Not Client(), whose 30 s read timeout would hide a long wait for a worker.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(3, 0);  // less than the library's own 5 s idle wait
  httplib::Result answer = client.Get("/api/session", WithToken());
  ASSERT_TRUE(answer) << "the page's request waited for the idle connections";
  EXPECT_EQ(answer->status, 200);
}

TEST_F(PreviewServerTest, OverlappingRendersAnswerTheNewestWithItsOwnImage) {
  // A larger picture makes each render take longer, so that the requests below overlap.
  Serve(1024, 768);
  constexpr int kRequests = 12;
  // A status left at 0 means that no response came, which the check for 200 or 409 then reports.
  struct Answer {
    int status = 0;
    // The server's number for the request. The highest one marks the newest, whatever order the
    // threads were started in.
    uint64_t ticket = 0;
    std::string body;
  };
  std::vector<Answer> answers(kRequests);
  std::vector<std::thread> threads;
  // From 0.05 for request 0 to 0.6 for request 11: a different tolerance for each, so an answer
  // can be matched to the request that asked for it.
  auto tolerance = [](int i) { return 0.05 * (i + 1); };
  for (int i = 0; i < kRequests; ++i) {
    // i is captured by value because the loop moves on while the thread runs. Each thread writes
    // its own element of answers, so no lock is needed.
    threads.emplace_back([&, i] {
      httplib::Result result = Render({{"from", "#ff8000"}, {"to", "#2040c0"}, {"hue-tolerance", tolerance(i)}});
      if (!result) return;
      // Refused requests are read here too, so a 409 must carry X-Ticket as well; stoull throws on
      // an empty header.
      answers[static_cast<std::size_t>(i)] = {result->status, std::stoull(result->get_header_value("X-Ticket")),
                                              result->body};
    });
  }
  for (std::thread& thread : threads) thread.join();
  int newest = 0;
  for (int i = 0; i < kRequests; ++i) {
    const Answer& answer = answers[static_cast<std::size_t>(i)];
    // An older request may be given up with 409 once a newer one is waiting, or may still finish
    // with 200. Both are right, and which one happens depends on timing.
    ASSERT_TRUE(answer.status == 200 || answer.status == 409) << "request " << i << ": " << answer.status;
    if (answer.status == 409) {
      EXPECT_NE(answer.body.find("overtaken"), std::string::npos) << answer.body;
    }
    if (answer.ticket > answers[static_cast<std::size_t>(newest)].ticket) newest = i;
  }
  EXPECT_EQ(answers[static_cast<std::size_t>(newest)].status, 200) << "the newest request was not answered";
  for (int i = 0; i < kRequests; ++i) {
    const Answer& answer = answers[static_cast<std::size_t>(i)];
    if (answer.status != 200) continue;
    // The reference is rendered with this request's own tolerance. A server that handed a waiting
    // request the latest finished picture would pass the status checks and fail here.
    EXPECT_TRUE(answer.body == ReferenceRgba(input_, {255, 255, 128, 0}, {255, 32, 64, 192}, tolerance(i)))
        << "request " << i << " was answered with another request's image";
  }
}

TEST_F(PreviewServerTest, StopsWhileRendersWait) {
  Serve(1024, 768);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      Render({{"hue-tolerance", 0.1 * (i + 1)}});
      ++answered;
    });
  // Called while the requests are under way, whether connecting, waiting or rendering. What each
  // one gets back is left open; the joins below require that it gets something and does not hang.
  server_->Stop();
  for (std::thread& thread : threads) thread.join();
  // Counts the calls that returned, with or without a response.
  EXPECT_EQ(answered, 6);
  EXPECT_FALSE(Client().Get("/", WithToken())) << "still serving after Stop";
  server_->Stop();  // a second Stop does nothing
}

TEST_F(PreviewServerTest, SavesTheSettingsFileAtomically) {
  // The controls from a host of the test's own: the server's is its render thread's.
  auto own = ReadyHost();
  const std::vector<controls::Control> controls = controls::ControlsOf(own->definitions());
  own->GlobalRelease();
  const std::string path = (folder_ / "tuned.json").string();
  // The tolerance is given as the text "0.25" and is expected in the file as the number 0.25,
  // while the checkbox is given as a JSON true.
  SaveSettings(path, {{"from", "#ff8000"}, {"change", "hue-lightness"}, {"hue-tolerance", "0.25"}, {"matte", true}},
               controls);
  std::ifstream file(path);
  const json saved = json::parse(file);
  // Every control is written; those not given keep their defaults.
  EXPECT_EQ(saved, json::parse(R"({"version": 1, "passes": [{"from": "#ff8000", "to": "#ffffff",
                                   "change": "hue-lightness", "by": "setting", "hue-tolerance": 0.25,
                                   "lightness-tolerance": 1, "saturation-tolerance": 1, "softness": 0.5,
                                   "matte": true}]})"));
  // A value of the wrong kind leaves the file as it was.
  EXPECT_THROW(SaveSettings(path, {{"matte", "yes"}}, controls), Error);
  // A second stream, because the first has already been read to its end.
  std::ifstream again(path);
  EXPECT_EQ(json::parse(again), saved);
  // Through the page's request, as the user names the file: values the
  // command line refuses (out of range) are refused before anything is written.
  for (const auto& [softness, status] : {std::pair{0.75, 200}, std::pair{3.0, 400}}) {
    // The status is part of the name, so the file of the accepted save cannot be mistaken for one
    // written by the refused save.
    const fs::path file = folder_ / ("page-" + std::to_string(status) + ".json");
    httplib::Result result = Client().Post(
        "/api/save", WithToken(), json{{"path", file.string()}, {"values", {{"softness", softness}}}}.dump(),
        "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, status) << result->body;
    EXPECT_EQ(fs::exists(file), status == 200);
  }
}

// Reads a whole file in binary mode, so that line ends are compared as they are on disk. A file
// that cannot be opened gives an empty string.
std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A value typed in the page is read as the command line reads its option:
// every colour form it takes, or its message.
TEST_F(PreviewServerTest, ReadsTypedValuesAsTheCommandLineDoes) {
  // The text is JSON, so a row can send a number as well as a string; 5 is refused as out of
  // range, not for its type. Keys such as "0=0.1;10=0.3" come back as they were typed, while
  // colours come back as #rrggbb.
  struct Row {
    const char* word;
    json text;
    json value;          // null: refused
    const char* error;   // the start of the refusal
  } rows[] = {
      {"from", "blue", "#0000ff", ""},
      {"to", "#00F", "#0000ff", ""},
      {"from", "rgb(255, 128, 0)", "#ff8000", ""},
      {"softness", "0.25", 0.25, ""},
      {"hue-tolerance", "0=0.1;10=0.3", "0=0.1;10=0.3", ""},
      {"from", "sunset", nullptr, "--from sunset: not a colour"},
      {"saturation-tolerance", 5, nullptr, "--saturation-tolerance 5: out of range"},
  };
  for (const Row& row : rows) {
    httplib::Result result = Client().Post("/api/value", WithToken(), json{{"word", row.word}, {"text", row.text}}.dump(),
                                           "application/json");
    ASSERT_TRUE(result) << row.word;
    const json answer = json::parse(result->body);
    if (row.value.is_null()) {
      EXPECT_EQ(result->status, 400) << row.word;
      // rfind with position 0 can match only at the start, so this checks the beginning of the
      // message and leaves the rest of its wording free.
      EXPECT_EQ(answer.value("error", "").rfind(row.error, 0), 0u) << result->body;
    } else {
      EXPECT_EQ(result->status, 200) << result->body;
      EXPECT_EQ(answer["value"], row.value) << row.word;
    }
  }
}

// Several passes saved as `render --settings` reads them, the switched-off
// ones left out.
TEST_F(PreviewServerTest, SavesThePagesPasses) {
  auto own = ReadyHost();
  const std::vector<controls::Control> controls = controls::ControlsOf(own->definitions());
  own->GlobalRelease();
  const fs::path file = folder_ / "passes.json";
  const json body{{"path", file.string()},
                  {"passes-from", "original"},
                  {"passes", json::array({{{"values", {{"from", "orange"}}}},
                                          {{"values", {{"from", "#00f"}}}, {"enabled", false}},
                                          {{"values", {{"to", "red"}, {"softness", 0.25}}}, {"enabled", true}}})}};
  httplib::Result saved = Client().Post("/api/save", WithToken(), body.dump(), "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // Two passes remain of the three. The first has no "enabled" and counts as switched on, the
  // second is switched off and dropped, and the third's number 0.25 becomes the text "0.25".
  const std::vector<controls::SettingsPass> expected = {{{{"from", "orange"}}}, {{{"to", "red"}, {"softness", "0.25"}}}};
  EXPECT_EQ(Contents(file), controls::SettingsText(expected, controls, "original"));
  // Saving again asks first.
  httplib::Result again = Client().Post("/api/save", WithToken(), body.dump(), "application/json");
  ASSERT_TRUE(again);
  // The file exists by now and the body has no "overwrite", so the answer is 409.
  EXPECT_EQ(again->status, 409) << again->body;
}

// A region drawn on the page, with its soft edges and the mask, is rendered
// byte for byte as `render` renders it with the same options, and the
// settings file saved with them renders the same through `render --settings`.
TEST_F(PreviewServerTest, RendersRegionsAndTheMaskAsRenderDoes) {
  Serve(96, 64, {}, true);
  const json values{{"from", "#ff8000"}, {"to", "#2040c0"}, {"hue-tolerance", 0.35}};
  // The same values as the JSON above, as options; the two have to be changed together. The quotes
  // keep the shell from reading # as a comment.
  const std::string controls = " --from '#ff8000' --to '#2040c0' --hue-tolerance 0.35";
  const std::string mask = (folder_ / "mask.png").string();
  struct Case {
    json composite;
    std::string options;
  };
  // Each case states one composite twice, as the page's JSON and as the options of `render`. The
  // page only says that the mask is to be used, with "mask": true, since the server was given its
  // path at the start; the command line names the file.
  const Case cases[] = {
      {{{"region", "rect:10,8,40,30"}}, " --region rect:10,8,40,30"},
      {{{"region", "ellipse:48,32,20.5,12"}, {"region-feather", 6}}, " --region ellipse:48,32,20.5,12 --region-feather 6"},
      {{{"region", "rect:0,0,30,64"}, {"feather", 2.5}}, " --region rect:0,0,30,64 --feather 2.5"},
      {{{"mask", true}, {"invert-mask", true}}, " --mask " + mask + " --invert-mask"},
      {{{"mask", true}, {"region", "rect:40,10,50,50"}, {"feather", 1}}, " --mask " + mask + " --region rect:40,10,50,50 --feather 1"},
  };
  for (const Case& c : cases) {
    // The page may ask for a reduced render. For this small picture the body must be the same
    // either way.
    for (bool reduced : {false, true}) {
      httplib::Result result =
          Client().Post("/api/render", WithToken(),
                        json{{"values", values}, {"composite", c.composite}, {"reduced", reduced}}.dump(),
                        "application/json");
      ASSERT_TRUE(result);
      ASSERT_EQ(result->status, 200) << result->body;
      const std::string out = (folder_ / "out.png").string();
      ASSERT_EQ(RunProgram("render -q " + input_ + " " + out + controls + c.options), 0) << c.options;
      EXPECT_TRUE(result->body == FileRgba(out)) << c.options << (reduced ? " (reduced)" : "");
    }
    // Saves the case's settings and renders through them. "overwrite" is needed because look.json
    // is left over from the case before, and the save would otherwise be answered with 409.
    const std::string settings = (folder_ / "look.json").string(), again = (folder_ / "again.png").string();
    httplib::Result saved = Client().Post(
        "/api/save", WithToken(),
        json{{"path", settings}, {"values", values}, {"composite", c.composite}, {"overwrite", true}}.dump(),
        "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    ASSERT_EQ(RunProgram("render -q --settings " + settings + " " + input_ + " " + again), 0);
    // out.png still holds this case's render from the plain options, the last one written by the
    // loop above.
    EXPECT_TRUE(FileRgba(again) == FileRgba((folder_ / "out.png").string())) << "saved " << c.options;
  }
  // The mask for the overlay, and the refusals the command line makes.
  httplib::Result overlay = Client().Get("/api/mask?invert=true", WithToken());
  ASSERT_TRUE(overlay);
  ASSERT_EQ(overlay->body.size(), 96u * 64 * 4);
  // The mask runs from 0 at the left to 255 at the right. Inverted, the first pixel is 255, and
  // the last of the row, at byte 95 * 4 = 380, is 0.
  EXPECT_EQ(static_cast<uint8_t>(overlay->body[0]), 255);
  EXPECT_EQ(static_cast<uint8_t>(overlay->body[95 * 4]), 0);
  // The whole message is compared, not a part of it as in the tests above, so a change to the
  // command line's wording has to be made here too.
  const std::pair<json, std::string> refused[] = {
      {{{"region", "rect:1,2,0,4"}}, "--region rect:1,2,0,4: the width and height must be above 0"},
      {{{"region", "square:1,2,3,4"}}, "--region square:1,2,3,4: expected rect:X,Y,W,H or ellipse:CX,CY,RX,RY"},
      {{{"feather", 300}}, "--feather 300: expected a number of pixels from 0 to 250"},
  };
  for (const auto& [composite, message] : refused) {
    httplib::Result result = Client().Post("/api/render", WithToken(),
                                           json{{"values", values}, {"composite", composite}}.dump(), "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(json::parse(result->body)["error"], message);
  }
}

// A box dragged on the page gives the From and the tolerances that
// `render --from-region --fit-tolerance` finds (and saves) for it.
TEST_F(PreviewServerTest, PicksFromABoxAsFromRegionDoes) {
  const std::string settings = (folder_ / "fitted.json").string(), out = (folder_ / "out.png").string();
  for (const bool fit : {true, false}) {
    httplib::Result picked = Client().Post(
        "/api/pick", WithToken(),
        json{{"values", {{"to", "#2040c0"}}}, {"box", "3,4,18,20"}, {"fit", fit}}.dump(), "application/json");
    ASSERT_TRUE(picked);
    ASSERT_EQ(picked->status, 200) << picked->body;
    // The program works on the same box and saves what it found, and that file is what the page's
    // answer is compared with. Its messages are discarded.
    ASSERT_EQ(RunProgram("render -q " + input_ + " " + out + " --to '#2040c0' --from-region 3,4,18,20" +
                         (fit ? " --fit-tolerance" : "") + " --save-settings " + settings + " 2>/dev/null"),
              0);
    std::ifstream file(settings);
    const json pass = json::parse(file)["passes"][0];
    const json values = json::parse(picked->body)["values"];
    EXPECT_EQ(values["from"], pass["from"]);
    // With fit on, the three tolerances must equal the saved ones. With it off they must be
    // missing from the answer altogether, and not sent as defaults.
    for (const char* word : {"hue-tolerance", "lightness-tolerance", "saturation-tolerance"})
      if (fit) EXPECT_EQ(values[word], pass[word]) << word;
      else EXPECT_FALSE(values.contains(word));
  }
  // Read as x, y, width and height, the box would reach column 100 and row 70 of a 96 by 64
  // picture. It is refused, not cut to fit.
  httplib::Result outside = Client().Post("/api/pick", WithToken(),
                                          json{{"box", "90,60,10,10"}, {"fit", true}}.dump(), "application/json");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 400) << outside->body;
}

// A clip's colours stated as --input-matrix and --input-range state them:
// its frames are decoded so, as render decodes them.
TEST(PreviewClip, DecodesWithTheStatedColours) {
  const fs::path folder = fs::temp_directory_path() / ("huevane-preview-stated-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string clip = (folder / "yuv.mp4").string();
  // Makes a short clip with the ffmpeg program: 0.2 s at 25 frames a second, 5 frames. It is
  // stored as yuv420p, so that decoding it to RGB depends on the matrix and the range.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=64x36:rate=25:duration=0.2 -pix_fmt yuv420p " +
                         clip).c_str()),
            0);
  media::VideoOptions words;
  words.inputMatrix = "bt2020nc";
  words.inputRange = "pc";
  const media::video::StatedColours stated = media::StatedColoursOf(words);
  const auto rgba = [](const Image& image) {
    std::string bytes;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const Pixel8& p = image.At8(x, y);
        bytes += {static_cast<char>(p.red), static_cast<char>(p.green), static_cast<char>(p.blue),
                  static_cast<char>(p.alpha)};
      }
    return bytes;
  };
  std::string expected, unstated;
  {
    // Two readers of one clip, one told the colours and one not. State comes before the first
    // Next, so that it already applies to frame 0.
    media::video::FrameSource source(clip), plain(clip);
    source.State(stated);
    media::video::HostFrame frame;
    ASSERT_TRUE(source.Next(&frame));
    expected = rgba(frame.image);
    // The same frame object is filled again, which is fine because the first picture's bytes have
    // been copied into expected.
    ASSERT_TRUE(plain.Next(&frame));
    unstated = rgba(frame.image);
  }
  // If the stated colours made no difference to this clip, the comparison with the server below
  // would pass even if it ignored them.
  ASSERT_TRUE(expected != unstated);
  auto host = ReadyHost();
  PreviewOptions options;
  options.input = clip;
  options.stated = stated;
  PreviewServer server(*host, options);
  httplib::Client client("127.0.0.1", server.Start());
  // This route serves the decoded frame without the effect, so it can be compared with the
  // reader's own output.
  httplib::Result result = client.Get("/api/original?frame=0", {{"X-Huevane-Token", server.token()}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->body == expected);
  server.Stop();
  host->GlobalRelease();
  EXPECT_THROW(
      {
        media::VideoOptions unknown;
        unknown.inputMatrix = "bt999";
        media::StatedColoursOf(unknown);
      },
      Error);
  fs::remove_all(folder);
}

// A clip: its frames as `huevane render` decodes them, chosen in any order.
TEST(PreviewClip, ServesTheChosenFrame) {
  const std::string clip = HUEVANE_SAMPLE_DATA "/tree.avi";
  std::vector<std::string> expected;
  {
    media::video::FrameSource source(clip);
    media::video::HostFrame frame;
    // Stops at the end of a shorter clip; the check for 7 frames after the block then fails before
    // any index can run past the end.
    for (int i = 0; i < 7 && source.Next(&frame); ++i) {
      std::string rgba;
      for (int y = 0; y < frame.image.height(); ++y)
        for (int x = 0; x < frame.image.width(); ++x) {
          const Pixel8& p = frame.image.At8(x, y);
          rgba += {static_cast<char>(p.red), static_cast<char>(p.green), static_cast<char>(p.blue),
                   static_cast<char>(p.alpha)};
        }
      expected.push_back(rgba);
    }
  }
  ASSERT_EQ(expected.size(), 7u);
  auto host = ReadyHost();
  PreviewOptions options;
  options.input = clip;
  PreviewServer server(*host, options);
  httplib::Client client("127.0.0.1", server.Start());
  const httplib::Headers token{{"X-Huevane-Token", server.token()}};
  const json session = json::parse(client.Get("/api/session", token)->body);
  EXPECT_TRUE(session["clip"]);
  EXPECT_GE(session["frames"].get<int>(), 7);
  // Goes backwards, to the very first frame, and to frame 6 twice, so a server that could only
  // read on from where it stood would return a wrong picture.
  for (int frame : {5, 2, 6, 0, 6}) {
    httplib::Result result = client.Get(("/api/original?frame=" + std::to_string(frame)).c_str(), token);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->body == expected[static_cast<std::size_t>(frame)]) << "frame " << frame;
  }
  // A frame past the end is refused with 400 instead of being answered with the last one.
  httplib::Result beyond = client.Get("/api/original?frame=1000000", token);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 400);

  // A value set as keys: the page is told its value at the frame shown,
  // and the frame renders as that plain value renders.
  const std::string keys = "0=0.05;6=0.35";
  httplib::Result at = client.Post("/api/value", token, json{{"word", "hue-tolerance"}, {"text", keys}, {"frame", 4}}.dump(),
                                    "application/json");
  ASSERT_TRUE(at);
  ASSERT_EQ(at->status, 200) << at->body;
  EXPECT_EQ(json::parse(at->body), (json{{"value", keys}, {"at", 0.25}}));
  const auto render = [&](const json& tolerance) {
    return client.Post("/api/render", token,
                       json{{"values", {{"from", "#406020"}, {"to", "#c02040"}, {"hue-tolerance", tolerance}}},
                            {"frame", 4}}.dump(),
                       "application/json");
  };
  httplib::Result keyed = render(keys), plain = render(0.25);
  ASSERT_TRUE(keyed && plain);
  ASSERT_EQ(keyed->status, 200) << keyed->body;
  EXPECT_TRUE(keyed->body == plain->body);
  // Makes sure that the effect changed the frame. Otherwise the two renders could be equal simply
  // because neither tolerance matched anything.
  EXPECT_FALSE(keyed->body == expected[4]);
  server.Stop();
  host->GlobalRelease();
}

}  // namespace
}  // namespace huevane::preview

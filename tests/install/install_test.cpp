// The installed tree and the Debian package, as a user gets them: the
// build installed into a scratch DESTDIR, then copied to a new place, so
// that nothing in it can reach the build tree; the program, the frei0r
// plug-in in FFmpeg, the manual page and the completion run from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/effect_session.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using huevane::test_support::ProgramRun;
using huevane::test_support::ReadWholeFile;
using huevane::test_support::RunProgram;

// Where each file is looked for, under the prefix.
const char* const kInstalledFiles[] = {
    "bin/huevane",
    "lib/huevane/huevane.so",
    "lib/frei0r-1/huevane.so",
    "share/kdenlive/effects/frei0r_huevane.xml",
    "share/mlt-7/frei0r/filter_frei0r.huevane.yml",
    "share/man/man1/huevane.1",
    "share/bash-completion/completions/huevane",
    "share/doc/huevane/LICENSE",
};

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() / ("huevane-install-" + std::to_string(getpid()) + "-" + test->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The prefix a package uses, staged in DESTDIR, then moved elsewhere.
    setenv("DESTDIR", (folder_ / "stage").c_str(), 1);
    Run(HUEVANE_CMAKE, {"--install", HUEVANE_BUILD_DIR, "--prefix", "/usr"});
    unsetenv("DESTDIR");
    root_ = folder_ / "moved";
    fs::rename(folder_ / "stage" / "usr", root_);
    fs::remove_all(folder_ / "stage");
  }
  void TearDown() override {
    if (!HasFailure() && !folder_.empty()) fs::remove_all(folder_);
  }

  // Runs a program with a time limit; fails the test if it does not exit 0.
  ProgramRun Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"120", program};
    all.insert(all.end(), args.begin(), args.end());
    ProgramRun run = RunProgram("/usr/bin/timeout", all, folder_);
    EXPECT_TRUE(run.exited && run.code == 0)
        << program << " failed (exit " << run.code << ", signal " << run.signal << "): " << run.err;
    return run;
  }

  // A small picture of FFmpeg's test pattern, 32x16 (a multiple of 16
  // wide, as FFmpeg's frei0r filter needs).
  fs::path Picture() {
    const fs::path picture = folder_ / "in.png";
    Run(HUEVANE_FFMPEG, {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x16", "-frames:v", "1",
                         "-pix_fmt", "rgba", picture.string()});
    return picture;
  }

  // An image's pixels as RGBA bytes, however its file stores them.
  std::string Pixels(const fs::path& image) {
    const fs::path raw = folder_ / "pixels.raw";
    Run(HUEVANE_FFMPEG, {"-v", "error", "-y", "-i", image.string(), "-f", "rawvideo", "-pix_fmt", "rgba",
                         raw.string()});
    std::string pixels = ReadWholeFile(raw);
    fs::remove(raw);
    return pixels;
  }

  // The build tree's own render of the picture: what every installed host
  // must make of it.
  std::string Reference(const fs::path& picture) {
    const fs::path out = folder_ / "reference.png";
    Run(HUEVANE_PROGRAM, {"render", "-q", picture.string(), out.string(), "--from", "#ff0000", "--to", "#0000ff"});
    return Pixels(out);
  }

  fs::path folder_, root_;
};

TEST_F(Installed, EachFileIsWhereItIsLookedFor) {
  for (const char* file : kInstalledFiles) EXPECT_TRUE(fs::is_regular_file(root_ / file)) << file;
  EXPECT_TRUE((fs::status(root_ / "bin/huevane").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The program's effect and the plug-in are two files of the same name:
  // neither may stand in for the other.
  EXPECT_FALSE(fs::exists(root_ / "bin/huevane.so"));
  EXPECT_FALSE(fs::exists(root_ / "lib/frei0r-1/frei0r_huevane.xml"));
}

TEST_F(Installed, ProgramRecoloursWithTheInstalledEffect) {
  const fs::path picture = Picture();
  const std::string program = (root_ / "bin/huevane").string();
  // --version names the effect it found: the moved tree's, not the build's.
  const ProgramRun version = Run(program, {"--version"});
  EXPECT_NE(version.out.find((root_ / "lib/huevane/huevane.so").string()), std::string::npos) << version.out;

  const fs::path out = folder_ / "out.png";
  Run(program, {"render", "-q", picture.string(), out.string(), "--from", "#ff0000", "--to", "#0000ff"});
  const std::string rendered = Pixels(out);
  EXPECT_EQ(rendered, Reference(picture));
  EXPECT_NE(rendered, Pixels(picture)) << "the settings change nothing; the case shows nothing";

  // Found through a symbolic link on PATH too, as ~/.local/bin or
  // /usr/local/bin would hold it.
  fs::create_directories(folder_ / "path");
  fs::create_symlink(root_ / "bin/huevane", folder_ / "path/huevane");
  const ProgramRun linked = Run((folder_ / "path/huevane").string(), {"params"});
  EXPECT_NE(linked.out.find("Hue"), std::string::npos) << linked.out;
}

// FFmpeg's search order for frei0r plug-ins, FREI0R_PATH unset, starts
// with ~/.frei0r-1/lib; the system folders are not writable without root,
// so a scratch HOME links that folder to the prefix's lib/frei0r-1.
TEST_F(Installed, FFmpegFindsThePluginWithoutFrei0rPath) {
  const fs::path picture = Picture();
  const fs::path home = folder_ / "home";
  fs::create_directories(home / ".frei0r-1");
  fs::create_directory_symlink(root_ / "lib/frei0r-1", home / ".frei0r-1/lib");
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("FREI0R_PATH");
  const fs::path out = folder_ / "ffmpeg.png";
  Run(HUEVANE_FFMPEG, {"-v", "error", "-y", "-i", picture.string(), "-vf",
                       "frei0r=filter_name=huevane:filter_params=#ff0000|#0000ff", "-pix_fmt", "rgba", out.string()});
  setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(Pixels(out), Reference(picture));
}

// The manual page renders without a warning and holds every command and
// option the program takes, the effect's controls among them, and every exit
// code.
TEST_F(Installed, ManualPageListsWhatTheProgramTakes) {
  setenv("MANWIDTH", "200", 1);
  setenv("MAN_KEEP_FORMATTING", "", 1);
  const ProgramRun man = Run("/usr/bin/man", {"--warnings", "-l", (root_ / "share/man/man1/huevane.1").string()});
  EXPECT_EQ(man.err, "");
  const std::string& page = man.out;
  EXPECT_NE(page.find("HUEVANE(1)"), std::string::npos);

  huevane::cli::EffectSession session((root_ / "lib/huevane/huevane.so").string());
  const huevane::cli::CommandLine commandLine("", &session.host().definitions());
  std::vector<const CLI::App*> commands = commandLine.app.get_subcommands([](const CLI::App*) { return true; });
  commands.push_back(&commandLine.app);
  for (const CLI::App* command : commands) {
    EXPECT_NE(page.find("   " + command->get_name()), std::string::npos) << command->get_name();
    for (const CLI::Option* option : command->get_options())
      for (const std::string& name : option->get_lnames())
        EXPECT_NE(page.find("--" + name), std::string::npos) << command->get_name() << " --" << name;
  }
  for (const char* control : {"--hue-tolerance", "--change", "--matte"})
    EXPECT_NE(page.find(control), std::string::npos) << control;
  const std::size_t exitStatus = page.find("EXIT STATUS");
  ASSERT_NE(exitStatus, std::string::npos);
  for (const auto& row : huevane::cli::kExitCodeMeanings)
    EXPECT_NE(page.find("       " + std::to_string(static_cast<int>(row.code)) + " ", exitStatus), std::string::npos)
        << row.code;
}

// What bash offers for the word at the end of `line`, run in `cwd` with the
// installed completion loaded.
std::set<std::string> Completions(const fs::path& script, const fs::path& cwd, const std::string& line) {
  const std::string program =
      "source '" + script.string() + "'\n"
      "read -ra COMP_WORDS <<< \"$1\"\n"
      "[[ $1 == *' ' ]] && COMP_WORDS+=('')\n"
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "cd '" + cwd.string() + "' && _huevane && printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const ProgramRun run = RunProgram("/bin/bash", {"-c", program, "bash", line}, cwd.parent_path());
  EXPECT_TRUE(run.exited && run.code == 0) << line << ": " << run.err;
  std::set<std::string> words;
  for (std::size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
    if (end > at) words.insert(run.out.substr(at, end - at));
  return words;
}

TEST_F(Installed, BashCompletesCommandsOptionsWordsAndFiles) {
  const fs::path script = root_ / "share/bash-completion/completions/huevane";
  const fs::path cwd = folder_ / "work";
  fs::create_directories(cwd);
  for (const char* file : {"fruits.jpg", "fruits.png", "two.json"}) std::ofstream(cwd / file) << "x";
  using Words = std::set<std::string>;
  const struct {
    std::string line;
    Words expected;
  } rows[] = {
      {"huevane re", {"render"}},
      {"huevane ", {"render", "params", "about", "preview", "plan", "join"}},
      {"huevane --effect lib/x.so p", {"params", "preview", "plan"}},
      {"huevane render --de", {"--depth"}},
      {"huevane render --depth ", {"8", "16"}},
      {"huevane render --depth = 1", {"16"}},
      {"huevane render --change hue-", {"hue-lightness", "hue-saturation"}},
      {"huevane preview --by ", {"setting", "transforming"}},
      {"huevane render --audio d", {"drop"}},
      {"huevane render fr", {"fruits.jpg", "fruits.png"}},
      {"huevane render fruits.jpg out.png --settings t", {"two.json"}},
      {"huevane render --threads ", {}},
      {"huevane params f", {}},
      {"huevane about --ve", {"--version"}},
  };
  for (const auto& row : rows) EXPECT_EQ(Completions(script, cwd, row.line), row.expected) << row.line;

  // Every option of render, the effect's controls among them.
  huevane::cli::EffectSession session((root_ / "lib/huevane/huevane.so").string());
  const huevane::cli::CommandLine commandLine("", &session.host().definitions());
  const Words offered = Completions(script, cwd, "huevane render --");
  for (const CLI::Option* option : commandLine.render->get_options())
    for (const std::string& name : option->get_lnames()) EXPECT_EQ(offered.count("--" + name), 1u) << name;
}

// The Debian package: its files where `cmake --install` puts them, its
// Depends from the libraries they link, and the program run from the
// package's files unpacked into a scratch root.
TEST_F(Installed, DebianPackage) {
  const fs::path packages = folder_ / "packages";
  Run(HUEVANE_CPACK, {"-G", "DEB", "--config", std::string(HUEVANE_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                      packages.string()});
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(packages))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << "no package in " << packages;

  const std::string depends = Run("/usr/bin/dpkg-deb", {"-f", deb.string(), "Depends"}).out;
  for (const char* library : {"libc6", "libstdc++6", "libavcodec", "libavformat", "libswscale", "libopenimageio"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " not in Depends: " << depends;
  // Each package it depends on (the first of alternatives) is one this
  // system knows.
  for (std::size_t at = 0; at < depends.size();) {
    std::size_t end = depends.find(',', at);
    if (end == std::string::npos) end = depends.size();
    const std::size_t first = depends.find_first_not_of(' ', at);
    const std::string name = depends.substr(first, depends.find_first_of(" (|\n", first) - first);
    if (!name.empty()) Run("/usr/bin/dpkg-query", {"-W", name});
    at = end + 1;
  }

  const std::string listing = Run("/usr/bin/dpkg-deb", {"-c", deb.string()}).out;
  for (const char* file : kInstalledFiles)
    EXPECT_NE(listing.find("./usr/" + std::string(file)), std::string::npos) << file << " not in the package";
  EXPECT_EQ(listing.find(".dll"), std::string::npos) << "the Windows DLL is not for this package";
  EXPECT_EQ(listing.find("_test"), std::string::npos) << "a test program in the package: " << listing;

  const fs::path root = folder_ / "unpacked";
  Run("/usr/bin/dpkg", {"-x", deb.string(), root.string()});
  const fs::path picture = Picture();
  const fs::path out = folder_ / "package.png";
  Run((root / "usr/bin/huevane").string(),
      {"render", "-q", picture.string(), out.string(), "--from", "#ff0000", "--to", "#0000ff"});
  EXPECT_EQ(Pixels(out), Reference(picture));
}

}  // namespace

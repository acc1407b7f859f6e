// Every command of the examples of README.md and docs/*.md, run as written:
// the lines of their sh blocks that start with "huevane", in order, in a
// folder that holds the files they name (Debian's sample photographs and
// clips, and the repository's docs/ pictures). Each must succeed; an example
// that names a missing file or a wrong option fails here before a reader
// meets it. And every link between those files names a file that exists.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSamples = "/usr/share/doc/opencv-doc/examples/data";
const fs::path kSource = HUEVANE_SOURCE_DIR;

// README.md, then docs/*.md by name.
std::vector<fs::path> Documents() {
  std::vector<fs::path> docs;
  for (const auto& entry : fs::directory_iterator(kSource / "docs"))
    if (entry.path().extension() == ".md") docs.push_back(entry.path());
  std::sort(docs.begin(), docs.end());
  docs.insert(docs.begin(), kSource / "README.md");
  return docs;
}

std::string Text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The words of a command line as a POSIX shell splits it: blanks between
// words, '...' and "..." quoting, a backslash escaping one character.
std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (c == '#' && !inWord) {
      break;  // a comment, to the end of the line
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// A document's example commands: "huevane ..." lines of ```sh blocks.
std::vector<std::string> ExampleCommands(const std::string& document) {
  std::istringstream lines(document);
  std::vector<std::string> commands;
  bool inSh = false;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(' ');
    const std::string text = start == std::string::npos ? "" : line.substr(start);
    if (text.starts_with("```")) {
      inSh = !inSh && text == "```sh";
      continue;
    }
    // `huevane preview` serves until it is stopped; the browser tests run
    // its page.
    if (inSh && text.starts_with("huevane ") && !text.starts_with("huevane preview "))
      commands.push_back(text);
  }
  return commands;
}

TEST(ReadmeExamples, EveryCommandSucceedsOnTheFilesItNames) {
  const std::vector<fs::path> documents = Documents();
  ASSERT_GT(documents.size(), 1u) << "no docs/*.md in " << kSource;
  std::vector<std::string> commands;
  for (const fs::path& document : documents) {
    ASSERT_TRUE(fs::is_regular_file(document)) << document;
    const std::vector<std::string> found = ExampleCommands(Text(document));
    commands.insert(commands.end(), found.begin(), found.end());
  }
  ASSERT_GE(commands.size(), 4u) << "the examples were not found";

  const fs::path folder = fs::temp_directory_path() / ("huevane-readme-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path before = fs::current_path();
  fs::current_path(folder);  // the examples name their files relative to where they run
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    std::vector<std::string> words = ShellWords(command);
    words.erase(words.begin());  // "huevane"
    // Inputs the command names: Debian's samples by file name, and the
    // repository's own files by their path in it.
    for (const std::string& word : words) {
      if (word.starts_with("-") || fs::exists(word)) continue;
      const fs::path sample = kSamples / word, own = kSource / word;
      if (fs::is_regular_file(sample)) {
        fs::copy_file(sample, word);
      } else if (word.find('/') != std::string::npos && fs::is_regular_file(own)) {
        fs::create_directories(fs::path(word).parent_path());
        fs::copy_file(own, word);
      }
    }
    const auto run = huevane::test_support::RunProgram(HUEVANE_PROGRAM, words, folder);
    EXPECT_EQ(run.code, 0) << run.err;
  }
  fs::current_path(before);
  fs::remove_all(folder);
}

// Links to files, ](path) with no scheme, from each document's own folder:
// material that moves between the README and docs/ keeps its links working.
TEST(ReadmeExamples, EveryLinkNamesAFileThatExists) {
  for (const fs::path& document : Documents()) {
    const std::string text = Text(document);
    for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
      const std::size_t end = text.find_first_of(") ", at + 2);
      if (end == std::string::npos) break;
      std::string target = text.substr(at + 2, end - at - 2);
      target = target.substr(0, target.find('#'));
      if (target.empty() || target.find("://") != std::string::npos) continue;
      EXPECT_TRUE(fs::exists(document.parent_path() / target))
          << document.filename() << " links to " << target << ", which does not exist";
    }
  }
}

}  // namespace

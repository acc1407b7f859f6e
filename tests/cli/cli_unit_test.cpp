// Unit tests of the command line's own tables (linked in): the exit codes
// against docs/cli.md.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/exit_codes.h"

namespace huevane::cli {
namespace {

// The exit-code table of docs/cli.md says what the program's table says,
// row for row (backticks aside).
TEST(ExitCodes, TheDocsListTheProgramsTable) {
  std::ifstream doc(HUEVANE_CLI_DOC);
  ASSERT_TRUE(doc) << HUEVANE_CLI_DOC;
  std::vector<std::pair<int, std::string>> rows;
  bool inSection = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.starts_with("#")) inSection = line == "## Exit codes";
    if (!inSection || !line.starts_with("| ") || line.starts_with("| code")) continue;
    const std::size_t bar = line.find(" | ");
    std::string meaning = line.substr(bar + 3, line.size() - bar - 3 - 2);
    std::erase(meaning, '`');
    rows.emplace_back(std::stoi(line.substr(2, bar - 2)), meaning);
  }
  ASSERT_EQ(rows.size(), std::size(kExitCodeMeanings));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, kExitCodeMeanings[i].code);
    EXPECT_EQ(rows[i].second, kExitCodeMeanings[i].meaning);
  }
}

}  // namespace
}  // namespace huevane::cli

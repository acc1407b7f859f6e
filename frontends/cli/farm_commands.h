// `huevane plan` and `huevane join`: a clip split into frame ranges that a
// render farm renders one by one, and the rendered ranges joined.
#ifndef HUEVANE_CLI_FARM_COMMANDS_H
#define HUEVANE_CLI_FARM_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace huevane::cli {

struct PlanCommandOptions {
  std::string in;
  int64_t parts = 0;
};

struct JoinCommandOptions {
  std::string out;
  std::vector<std::string> parts;
  std::string audioFrom;
  bool force = false;
  bool quiet = false;
};

// Prints the ranges, "A-B" one a line, and says on standard error when
// there are fewer than asked. Returns the exit code.
int RunPlan(const PlanCommandOptions& options);
int RunJoin(const JoinCommandOptions& options);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_FARM_COMMANDS_H

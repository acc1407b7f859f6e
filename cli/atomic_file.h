// Writing a file so that it appears complete or not at all: the content goes
// to a temporary file beside the target (same folder, unique name, same
// extension) that is renamed into place once written. A failed or
// interrupted run leaves neither a half-written file nor a damaged original.
#ifndef HUEVANE_CLI_ATOMIC_FILE_H
#define HUEVANE_CLI_ATOMIC_FILE_H

#include <functional>
#include <string>

namespace huevane::cli {

// Calls write(temporaryPath), then renames the temporary file onto target.
// The file takes target's permissions if it exists, else the usual ones for
// a new file. If write throws, the temporary file is removed and the
// exception passed on; other failures throw CliError(kExitOutput).
void WriteAtomically(const std::string& target,
                     const std::function<void(const std::string& temporaryPath)>& write);

// On SIGINT or SIGTERM: removes the temporary file being written, if any,
// and exits with kExitInterrupted.
void InstallInterruptCleanup();

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_ATOMIC_FILE_H

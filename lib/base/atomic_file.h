// Output files that appear complete or not at all.
//
// Every output of a run (OUT, the sheet) goes to a temporary file in the
// folder of the file it replaces. Where the file system allows it the
// temporary file has no name at all (O_TMPFILE), so that nothing is left
// behind even when the process is killed; elsewhere it is a hidden file
// ".name.huevane-XXXXXX.ext" that a failure, an interruption or a library's
// own exit() removes. Only when every output of the run is written, checked
// and flushed to the disk are they moved into place, each with one rename:
// an existing OUT is replaced by a complete file or left as it was.
//
// OUT must be a regular file, a symbolic link to one, or not exist yet.
// Anything else (a directory, a FIFO, a device, a socket, a link to one of
// them, a link to nothing) is refused before anything is written. For a
// link the file it points to is replaced, in its own folder, and the link
// is kept; a link in a sticky folder anyone may write to (such as /tmp) is
// followed only as the kernel's protected_symlinks rule would follow it
// (see MayFollowLink). An existing OUT that this process may not write to
// (mode 0444, say) is refused as `cp` refuses it, unless the set was made
// to replace such files (--force). A replaced file keeps its permissions
// (and its owner, where the process may set it).
//
// Named temporary files and staging folders are locked (flock) while they
// are in use. A process killed outright (SIGKILL) cannot remove them; the
// next run writing into the same folder removes every one whose lock it
// can take, as their owner is gone.
#ifndef HUEVANE_BASE_ATOMIC_FILE_H
#define HUEVANE_BASE_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace huevane {

// Whether a symbolic link found in a folder may be followed to the file it
// names, as the kernel's protected_symlinks rule decides: always outside a
// sticky folder that anyone may write to; in one, only when the link
// belongs to this process's user, to the folder's owner, or to the owner
// of the file it leads to. Otherwise another user could plant a link there
// that sends the write to a file of ours.
bool MayFollowLink(mode_t folderMode, uid_t folderOwner, uid_t linkOwner, uid_t targetOwner, uid_t us);

// True when the existing file `path` may not be written to by this process,
// as `cp` would find it: one of its own without the owner's write bit (also
// for root), another's that the process has no write access to.
bool IsReadOnlyFile(const std::string& path);

// Removes, from `folder`, the temporary files and staging folders that a
// run of this program left behind when it was killed: those whose lock
// (see above) can be taken. Each folder is swept once per process. Never
// throws.
void RemoveStaleStaging(const std::string& folder);

// One output's temporary file, open for reading and writing.
class OutputFile {
 public:
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // OUT as the user named it, for messages.
  const std::string& target() const { return target_; }
  // The temporary file's descriptor, positioned at 0 and empty when added.
  int fd() const { return fd_; }
  // A name that opens the temporary file while it is written:
  // /proc/self/fd/N for an unnamed file.
  const std::string& path() const { return path_; }
  // True when the temporary file has no name (see above).
  bool unnamed() const { return unnamed_ && linked_.empty(); }
  // A name of the temporary file beside its target, with the target's
  // extension, for a writer that must open the file itself and picks its
  // variant by the name's extension. Gives an unnamed file its hidden name
  // now rather than at the commit.
  const std::string& NamedPath();

 private:
  friend class OutputSet;
  OutputFile() = default;

  std::string target_;     // as given
  std::string final_;      // the regular file replaced: target_ or where its link points
  std::string path_;       // see path()
  std::string linked_;     // the hidden name an unnamed file gets just before its rename
  int fd_ = -1;
  bool unnamed_ = false;
  int slot_ = -1;          // its entry in the cleanup registry (atomic_file.cpp)
};

// The outputs of one run, moved into place together. Sets on different
// threads may be used at once (they share the process's cleanup registry,
// of eight outputs in all); one set belongs to one thread at a time.
class OutputSet {
 public:
  OutputSet() = default;
  // replaceReadOnly: existing targets this process may not write to are
  // replaced too (--force), as any other.
  explicit OutputSet(bool replaceReadOnly) : replaceReadOnly_(replaceReadOnly) {}
  // Removes every temporary file not committed.
  ~OutputSet();
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // Checks that `target` may be written (see above) and opens its temporary
  // file. Throws Error(ErrorKind::kOutput) when it may not, ErrorKind::kInvalidArgument when two
  // outputs of the run are the same file.
  OutputFile& Add(const std::string& target);

  bool replaceReadOnly() const { return replaceReadOnly_; }

  // Everything of the commit that can fail: flushes every temporary file to
  // the disk, names it, and checks every target again. Throws
  // Error(ErrorKind::kOutput); then no target has changed. For a caller
  // that moves other files into place (a sequence's frames) between this
  // and Commit.
  void Prepare();

  // Prepare() (again, when files were added since), then renames each
  // temporary file onto its target. Throws Error(ErrorKind::kOutput) when
  // any of them fails before the first rename; then no target has changed.
  void Commit();

 private:
  std::vector<std::unique_ptr<OutputFile>> files_;
  bool replaceReadOnly_ = false;
  std::size_t prepared_ = 0;  // files_[0, prepared_) are flushed and named
};

// A hidden staging folder ".huevane-XXXXXX" in `folder`, for files that are
// renamed out of it together (a sequence's frames). It is locked while it
// exists, removed with its files by the destructor, by an interrupt and by
// the exit guard, and swept by a later run when this process was killed.
// Throws Error(ErrorKind::kOutput, naming `what`) when it cannot be made.
class StagingFolder {
 public:
  StagingFolder(const std::string& folder, const std::string& what);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;    // open and locked while the folder exists
  int slot_ = -1;  // its entry in the cleanup registry (atomic_file.cpp)
};

// The outputs a run is about to write, named before their files are opened
// (while the input is still being read), so that an interrupt meanwhile
// says that they were left as they were. Lives for a scope; the targets
// must outlive it. For the program's main thread: the planned outputs are
// a stack, for one run at a time.
class PlannedOutputs {
 public:
  explicit PlannedOutputs(std::initializer_list<const std::string*> targets);
  ~PlannedOutputs();
  PlannedOutputs(const PlannedOutputs&) = delete;
  PlannedOutputs& operator=(const PlannedOutputs&) = delete;

 private:
  int first_ = 0;  // its first entry in the registry (atomic_file.cpp)
};

// What an interrupted program does last: removes every temporary file,
// says on standard error which outputs were left as they were ("huevane:
// interrupted; OUT left as it was"; those about to be written when none is
// open yet), and ends the process with `status`. Async-signal-safe.
[[noreturn]] void AbandonOutputsAndExit(int status) noexcept;

// What a program whose reader has gone away does: removes every temporary
// file, as AbandonOutputsAndExit does, and says nothing. Async-signal-safe.
void AbandonOutputsQuietly() noexcept;

// Installs an exit guard: a library that ends the process with exit() while
// an output is being written (as libjpeg does on a failed write) leaves no
// temporary file, and the process ends with `status` and a "huevane:"
// line instead of the library's status.
void InstallExitGuard(int status);

}  // namespace huevane

#endif  // HUEVANE_BASE_ATOMIC_FILE_H

#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "base/error.h"
#include "base/standard_error.h"

namespace huevane {
namespace {

// ---- The cleanup registry ---------------------------------------------------
//
// The temporary files of the outputs in progress, for the signal handler
// and the exit guard: plain buffers and lock-free atomic flags, since a
// handler may only make async-signal-safe calls and may run on any thread,
// in the middle of any other thread's update. A slot is in use while its
// output exists; its name is set while the temporary file has one on the
// disk.
//
// Output sets on several threads at once share the registry: a thread
// claims a free slot with one compare-exchange of its state, so no two
// threads get the same slot, fills in the target, and only then marks it
// in use (release), so that a reader who sees it in use (acquire) sees the
// whole target. The name is published the same way by its flag. Only the
// thread that owns a slot writes its buffers; the handler only reads.

enum SlotState : int {
  kFree = 0,     // anyone may claim it
  kClaimed = 1,  // being filled in by the thread that claimed it; not read
  kInUse = 2,    // an output in progress; target set
};

struct Slot {
  char name[PATH_MAX];    // the temporary file's name on the disk, if named
  char target[PATH_MAX];  // OUT as given, for the exit guard's message
  std::atomic<int> state{kFree};
  std::atomic<int> named{0};
  std::atomic<int> committed{0};  // moved into place: no longer "left as it was"
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the flags");
constexpr int kSlots = 8;
Slot gSlots[kSlots];

bool InUse(const Slot& slot) { return slot.state.load(std::memory_order_acquire) == kInUse; }
bool Named(const Slot& slot) { return slot.named.load(std::memory_order_acquire) != 0; }

int TakeSlot(const std::string& target) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!gSlots[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
      continue;
    gSlots[i].named.store(0, std::memory_order_relaxed);
    gSlots[i].committed.store(0, std::memory_order_relaxed);
    std::snprintf(gSlots[i].target, sizeof gSlots[i].target, "%s", target.c_str());
    gSlots[i].state.store(kInUse, std::memory_order_release);
    return i;
  }
  throw Error(ErrorKind::kOutput, "cannot write " + target + ": too many outputs");
}

// Outputs planned but not yet opened (PlannedOutputs), for the interrupt
// message alone: a stack of targets.
constexpr int kPlanned = 4;
char gPlanned[kPlanned][PATH_MAX];
volatile sig_atomic_t gPlannedCount = 0;

// The slot's owner alone calls these. A name is set only while the flag is
// clear, when no reader looks at the buffer.
void SetSlotName(int slot, const std::string& name) {
  std::memcpy(gSlots[slot].name, name.c_str(), name.size() + 1);
  gSlots[slot].named.store(1, std::memory_order_release);
}

void ClearSlotName(int slot) { gSlots[slot].named.store(0, std::memory_order_release); }

// The output is in place: an interrupt from now on does not name it.
void MarkCommitted(int slot) { gSlots[slot].committed.store(1, std::memory_order_release); }

void FreeSlot(int slot) {
  gSlots[slot].named.store(0, std::memory_order_relaxed);
  gSlots[slot].state.store(kFree, std::memory_order_release);
}

// Staging folders in use, claimed and published as the slots above are;
// the descriptor is the folder's, open and locked.
struct StagingSlot {
  char path[PATH_MAX];
  int fd = -1;
  std::atomic<int> state{kFree};
};
constexpr int kStagingSlots = 4;
StagingSlot gStaging[kStagingSlots];

int TakeStagingSlot(const std::string& path, int fd) {
  for (int i = 0; i < kStagingSlots; ++i) {
    int expected = kFree;
    if (!gStaging[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire,
                                                   std::memory_order_relaxed))
      continue;
    std::snprintf(gStaging[i].path, sizeof gStaging[i].path, "%s", path.c_str());
    gStaging[i].fd = fd;
    gStaging[i].state.store(kInUse, std::memory_order_release);
    return i;
  }
  return -1;
}

// Async-signal-safe, and needing no new descriptor (a run may fail for
// want of one): removes the files of the folder open as `fd`, then the
// folder. The folder holds files only.
void RemoveFolder(int fd, const char* path) {
  alignas(8) char buffer[4096];
  for (int pass = 0; pass < 1000; ++pass) {
    if (lseek(fd, 0, SEEK_SET) != 0) break;
    bool removed = false;
    for (;;) {
      const long length = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (length <= 0) break;
      for (long at = 0; at < length;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short size;
        std::memcpy(&size, buffer + at + 16, sizeof size);
        const char* name = buffer + at + 19;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) &&
            unlinkat(fd, name, 0) == 0)
          removed = true;
        at += size;
      }
    }
    if (!removed) break;
  }
  rmdir(path);
}

// Async-signal-safe: removes every named temporary file, then every
// staging folder; returns the slot of an output in progress, or -1 when
// there is none.
int RemoveTemporaries() {
  int inProgress = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!InUse(gSlots[i])) continue;
    if (Named(gSlots[i])) unlink(gSlots[i].name);
    if (inProgress < 0) inProgress = i;
  }
  for (int i = 0; i < kStagingSlots; ++i) {
    if (gStaging[i].state.load(std::memory_order_acquire) != kInUse) continue;
    RemoveFolder(gStaging[i].fd, gStaging[i].path);
    if (inProgress < 0) inProgress = kSlots;  // a run in progress, its frames not yet in place
  }
  return inProgress;
}

// Async-signal-safe: appends a NUL-terminated text to line (of `size` bytes,
// kept NUL-terminated).
void Append(char* line, std::size_t size, const char* text) {
  std::size_t at = std::strlen(line);
  while (*text && at + 1 < size) line[at++] = *text++;
  line[at] = '\0';
}

}  // namespace

void AbandonOutputsQuietly() noexcept { RemoveTemporaries(); }

void AbandonOutputsAndExit(int status) noexcept {
  static char line[2 * PATH_MAX + 128];
  line[0] = '\0';
  Append(line, sizeof line, "huevane: interrupted");
  int named = 0;
  bool anyInUse = false;
  for (int i = 0; i < kSlots; ++i) {
    if (!InUse(gSlots[i])) continue;
    anyInUse = true;
    if (gSlots[i].committed.load(std::memory_order_acquire)) continue;
    Append(line, sizeof line, named++ == 0 ? "; " : " and ");
    Append(line, sizeof line, gSlots[i].target);
  }
  // Before any output is opened, those the run is about to write.
  if (named == 0 && !anyInUse) {
    for (int i = 0; i < gPlannedCount; ++i) {
      Append(line, sizeof line, i == 0 ? "; " : " and ");
      Append(line, sizeof line, gPlanned[i]);
    }
    named = gPlannedCount;
  }
  if (named > 0) Append(line, sizeof line, named == 1 ? " left as it was" : " left as they were");
  Append(line, sizeof line, "\n");
  RemoveTemporaries();
  for (std::size_t at = 0, length = std::strlen(line); at < length;) {
    const ssize_t written = write(UserStandardError(), line + at, length - at);
    if (written <= 0) break;
    at += static_cast<std::size_t>(written);
  }
  _exit(status);
}

namespace {

int gExitGuardStatus = 1;  // InstallExitGuard's

// Runs at exit(). The program itself only exits by returning from main,
// after every output set is gone; an output still in progress here means a
// library ended the process in the middle of writing it.
void OnExit() {
  const int slot = RemoveTemporaries();
  if (slot < 0) return;
  if (slot >= kSlots) {
    WriteStandardError("huevane: cannot write the output: a file's writer failed and gave up (is the disk full?)\n");
    _exit(gExitGuardStatus);
  }
  // To the user's standard error, also while a writer has it pointed away.
  static char line[PATH_MAX + 128];
  const int length = std::snprintf(line, sizeof line,
                                   "huevane: cannot write %s: the file's writer failed and gave up (is the disk full?)\n",
                                   gSlots[slot].target);
  if (length > 0) WriteStandardError({line, std::min(sizeof line - 1, static_cast<std::size_t>(length))});
  _exit(gExitGuardStatus);
}

// ---- Checking the target ----------------------------------------------------

std::string Reason(int error) { return std::strerror(error); }

Error CannotWrite(const std::string& target, const std::string& why) {
  return Error(ErrorKind::kOutput, "cannot write " + target + ": " + why);
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// What an output replaces: the regular file itself (the end of the chain
// when target is a symbolic link), and its status if it exists.
struct Destination {
  std::string file;
  bool exists = false;
  struct stat status {};
};

std::string FolderOf(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

// Refuses a link of the chain from `target` that another user may have
// planted (MayFollowLink); `file` is where the chain ends, `owner` its
// owner.
void CheckLinks(const std::string& target, uid_t owner) {
  std::string at = target;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat link;
    if (lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return;
    const std::string folder = FolderOf(at);
    struct stat place;
    if (stat(folder.c_str(), &place) != 0) throw CannotWrite(target, Reason(errno));
    if (!MayFollowLink(place.st_mode, place.st_uid, link.st_uid, owner, geteuid()))
      throw CannotWrite(target, "a symbolic link in " + folder +
                                    ", a sticky folder anyone may write to, that belongs to another user; "
                                    "not followed, as it may have been planted there");
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = readlink(at.c_str(), buffer.data(), PATH_MAX);
    if (length < 0) throw CannotWrite(target, Reason(errno));
    const std::string next(buffer.data(), static_cast<std::size_t>(length));
    if (next.empty()) return;
    at = next.front() == '/' ? next : (std::filesystem::path(folder) / next).string();
  }
}

// `replaceReadOnly`: an existing file this process may not write to is
// replaced too.
Destination Resolve(const std::string& target, bool replaceReadOnly) {
  Destination destination;
  destination.file = target;
  struct stat link;
  if (lstat(target.c_str(), &link) != 0) {
    if (errno == ENOENT) return destination;
    throw CannotWrite(target, Reason(errno));
  }
  struct stat status = link;
  if (S_ISLNK(link.st_mode)) {
    char* real = realpath(target.c_str(), nullptr);
    if (!real) {
      // A link to nothing is refused rather than followed: creating a file
      // wherever a link points is how a planted link redirects a write.
      if (errno == ENOENT) throw CannotWrite(target, "a symbolic link to a file that does not exist");
      throw CannotWrite(target, Reason(errno));
    }
    destination.file = real;
    std::free(real);
    if (lstat(destination.file.c_str(), &status) != 0) throw CannotWrite(target, Reason(errno));
    if (!S_ISREG(status.st_mode))
      throw CannotWrite(target, std::string("a symbolic link to ") + KindOf(status.st_mode) +
                                    "; only a regular file can be replaced");
    CheckLinks(target, status.st_uid);
  } else if (!S_ISREG(link.st_mode)) {
    throw CannotWrite(target, std::string(KindOf(link.st_mode)) + "; only a regular file can be replaced");
  }
  // As cp: a file that may not be written to is not replaced unasked.
  if (!replaceReadOnly && IsReadOnlyFile(destination.file))
    throw CannotWrite(target, "the file is read-only; --force replaces it");
  destination.exists = true;
  destination.status = status;
  return destination;
}

// The process's umask can only be read by setting it: two threads doing so
// at once could each read the other's 0 and leave it set. The lock keeps
// the pair together.
mode_t NewFileMode() {
  static std::mutex umaskLock;
  const std::lock_guard lock(umaskLock);
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A hidden name beside `file`: ".name.huevane-XXXXXX.ext".
std::string HiddenPattern(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::string hidden = file.filename().string();
  hidden.insert(0, 1, '.');
  hidden.append(".huevane-XXXXXX").append(file.extension().string());
  return (folder / hidden).string();
}

// The pattern with its X's replaced by random letters. A generator per
// thread, since output sets on several threads name files at once.
std::string RandomName(const std::string& pattern, std::size_t extension) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = pattern;
  const std::size_t end = name.size() - extension;
  for (std::size_t i = end - 6; i < end; ++i) name[i] = kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// True for the name of a temporary file (".name.huevane-XXXXXX.ext") or a
// staging folder (".huevane-XXXXXX") of this program.
bool IsStagingName(const std::string& name, bool folder) {
  constexpr std::string_view kMark = ".huevane-";
  const std::size_t mark = name.rfind(kMark);
  if (mark == std::string::npos || name.size() < mark + kMark.size() + 6) return false;
  for (std::size_t i = mark + kMark.size(); i < mark + kMark.size() + 6; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  const std::string rest = name.substr(mark + kMark.size() + 6);
  if (folder) return mark == 0 && rest.empty();
  return mark >= 2 && name[0] == '.' && (rest.empty() || (rest[0] == '.' && rest.find('.', 1) == std::string::npos));
}

// Locks the open file or folder `fd`, which `path` named when it was made,
// and checks that `path` still names it: a sweeping run may have taken the
// new, not yet locked, file for a stale one and removed it.
bool LockFresh(int fd, const std::string& path) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

void SyncFolder(const std::string& file) {
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (folder.empty()) folder = ".";
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);  // the renames' durability; the data itself is already synced
  close(fd);
}

}  // namespace

OutputFile::~OutputFile() {
  if (!linked_.empty()) unlink(linked_.c_str());
  else if (!unnamed_ && !path_.empty()) unlink(path_.c_str());
  if (fd_ >= 0) close(fd_);
  if (slot_ >= 0) FreeSlot(slot_);
}

const std::string& OutputFile::NamedPath() {
  if (!unnamed_) return path_;
  if (!linked_.empty()) return linked_;
  const std::string pattern = HiddenPattern(final_);
  const std::size_t extension = std::filesystem::path(final_).extension().string().size();
  for (int attempt = 0;; ++attempt) {
    const std::string name = RandomName(pattern, extension);
    SetSlotName(slot_, name);
    if (linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      linked_ = name;
      return linked_;
    }
    const int error = errno;
    ClearSlotName(slot_);
    if (error != EEXIST || attempt == 100) throw CannotWrite(target_, Reason(error));
  }
}

bool IsReadOnlyFile(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  if (status.st_uid == geteuid()) return (status.st_mode & S_IWUSR) == 0;
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

bool MayFollowLink(mode_t folderMode, uid_t folderOwner, uid_t linkOwner, uid_t targetOwner, uid_t us) {
  const bool sharedSticky = (folderMode & S_ISVTX) != 0 && (folderMode & S_IWOTH) != 0;
  return !sharedSticky || linkOwner == us || linkOwner == folderOwner || linkOwner == targetOwner;
}

void RemoveStaleStaging(const std::string& folder) {
  namespace fs = std::filesystem;
  static std::mutex sweptLock;
  static std::set<std::string> swept;
  std::error_code error;
  const fs::path full = fs::weakly_canonical(folder, error);
  {
    const std::lock_guard lock(sweptLock);
    if (!swept.insert(error ? folder : full.string()).second) return;
  }
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::vector<std::pair<std::string, bool>> found;  // name, a folder
  if (DIR* listing = fdopendir(dup(dir))) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (IsStagingName(name, false)) found.emplace_back(name, false);
      else if (IsStagingName(name, true)) found.emplace_back(name, true);
    }
    closedir(listing);
  }
  for (const auto& [name, isFolder] : found) {
    // Only this user's own files and folders, never opened when they are
    // anything else (a device, a FIFO, a link planted with such a name).
    struct stat before;
    if (fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || before.st_uid != geteuid() ||
        !(isFolder ? S_ISDIR(before.st_mode) : S_ISREG(before.st_mode)))
      continue;
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                                                 (isFolder ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    struct stat opened, named;
    // Its owner is gone when its lock can be taken; the name must still be
    // the file locked.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 &&
        fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino && S_ISDIR(opened.st_mode) == isFolder) {
      if (isFolder) RemoveFolder(fd, (fs::path(folder) / name).c_str());
      else unlinkat(dir, name.c_str(), 0);
    }
    close(fd);
  }
  close(dir);
}

OutputSet::~OutputSet() = default;

OutputFile& OutputSet::Add(const std::string& target) {
  const Destination destination = Resolve(target, replaceReadOnly_);
  auto canonical = [](const std::string& path) {
    std::error_code error;
    const std::filesystem::path full = std::filesystem::weakly_canonical(path, error);
    return error ? std::filesystem::path(path) : full;
  };
  for (const auto& file : files_) {
    struct stat other;
    const bool sameInode = destination.exists && stat(file->final_.c_str(), &other) == 0 &&
                           other.st_dev == destination.status.st_dev && other.st_ino == destination.status.st_ino;
    if (sameInode || canonical(file->final_) == canonical(destination.file))
      throw Error(ErrorKind::kInvalidArgument, target + " and " + file->target_ + " are the same file");
  }
  const std::string pattern = HiddenPattern(destination.file);
  if (pattern.size() >= PATH_MAX) throw CannotWrite(target, "path too long");

  std::unique_ptr<OutputFile> file(new OutputFile);
  file->target_ = target;
  file->final_ = destination.file;
  file->slot_ = TakeSlot(target);

  // Unnamed where the file system allows it and /proc/self/fd can give it
  // a name at the end; else a hidden named file.
  std::filesystem::path folder = std::filesystem::path(destination.file).parent_path();
  if (folder.empty()) folder = ".";
  RemoveStaleStaging(folder.string());
  const mode_t mode = destination.exists ? destination.status.st_mode & 07777 : NewFileMode();
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat probe;
    if (stat(ProcName(fd).c_str(), &probe) == 0) {
      flock(fd, LOCK_EX);  // for the name it may get (NamedPath); no one else can open it yet
      file->unnamed_ = true;
      file->path_ = ProcName(fd);
    } else {
      close(fd);
      fd = -1;
    }
  }
  for (int attempt = 0; fd < 0; ++attempt) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int extension = static_cast<int>(std::filesystem::path(destination.file).extension().string().size());
    fd = mkostemps(name.data(), extension, O_CLOEXEC);
    if (fd < 0) throw CannotWrite(target, Reason(errno));
    if (!LockFresh(fd, name.data())) {
      // Taken by another run's sweep before it was locked: a new name.
      close(fd);
      fd = -1;
      if (attempt == 100) throw CannotWrite(target, "its temporary file keeps disappearing");
      continue;
    }
    file->path_ = name.data();
    SetSlotName(file->slot_, file->path_);
  }
  file->fd_ = fd;
  // The replaced file's owner (where this process may set it) and mode; the
  // owner first, since changing it clears the set-user-ID bits.
  if (destination.exists &&
      (destination.status.st_uid != geteuid() || destination.status.st_gid != getegid()) &&
      fchown(fd, destination.status.st_uid, destination.status.st_gid) != 0) {
    // Not allowed: the new file is the writer's own, as any new file is.
  }
  if (fchmod(fd, mode) != 0) throw CannotWrite(target, Reason(errno));
  files_.push_back(std::move(file));
  return *files_.back();
}

void OutputSet::Prepare() {
  // Everything that can fail, first: the data on the disk, each file named,
  // each target still something that may be replaced.
  for (const auto& file : files_) {
    if (fsync(file->fd_) != 0) throw CannotWrite(file->target_, Reason(errno));
  }
  for (const auto& file : files_) file->NamedPath();
  for (const auto& file : files_) {
    Resolve(file->target_, replaceReadOnly_);  // refuses what has become a special file meanwhile
  }
  prepared_ = files_.size();
}

void OutputSet::Commit() {
  if (prepared_ != files_.size()) Prepare();
  for (const auto& file : files_) {
    const std::string& name = file->unnamed_ ? file->linked_ : file->path_;
    if (rename(name.c_str(), file->final_.c_str()) != 0) throw CannotWrite(file->target_, Reason(errno));
    file->linked_.clear();
    file->path_.clear();
    file->unnamed_ = true;  // nothing of it is left to remove
    ClearSlotName(file->slot_);
    MarkCommitted(file->slot_);
    SyncFolder(file->final_);
  }
  files_.clear();
  prepared_ = 0;
}

StagingFolder::StagingFolder(const std::string& folder, const std::string& what) {
  RemoveStaleStaging(folder);
  for (int attempt = 0;; ++attempt) {
    std::string pattern = (std::filesystem::path(folder) / ".huevane-XXXXXX").string();
    if (pattern.size() >= PATH_MAX) throw CannotWrite(what, "path too long");
    if (!mkdtemp(pattern.data())) throw CannotWrite(what, Reason(errno));
    const int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      rmdir(pattern.c_str());
      throw CannotWrite(what, Reason(error));
    }
    if (!LockFresh(fd, pattern)) {
      close(fd);  // taken by another run's sweep before it was locked
      if (attempt == 100) throw CannotWrite(what, "its staging folder keeps disappearing");
      continue;
    }
    path_ = pattern;
    fd_ = fd;
    break;
  }
  slot_ = TakeStagingSlot(path_, fd_);
  if (slot_ < 0) {
    RemoveFolder(fd_, path_.c_str());
    close(fd_);
    throw CannotWrite(what, "too many outputs");
  }
}

StagingFolder::~StagingFolder() {
  RemoveFolder(fd_, path_.c_str());
  gStaging[slot_].state.store(kFree, std::memory_order_release);
  close(fd_);
}

PlannedOutputs::PlannedOutputs(std::initializer_list<const std::string*> targets) : first_(gPlannedCount) {
  for (const std::string* target : targets) {
    if (target == nullptr || target->empty() || gPlannedCount == kPlanned) continue;
    std::snprintf(gPlanned[gPlannedCount], sizeof gPlanned[0], "%s", target->c_str());
    gPlannedCount = gPlannedCount + 1;
  }
}

PlannedOutputs::~PlannedOutputs() { gPlannedCount = first_; }

void InstallExitGuard(int status) {
  gExitGuardStatus = status;
  static const bool guarded = std::atexit(OnExit) == 0;
  (void)guarded;
}

}  // namespace huevane

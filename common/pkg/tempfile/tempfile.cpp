/*
 * Makes temporary files and folders under random names and keeps each one's path in a fixed table
 * that a signal handler can read without allocating. Each create call installs the handler, notes
 * the path in a slot before the file or folder exists, and retries on name clashes. The destructor
 * or commit then removes or renames the file and frees the slot. The handler removes every noted
 * path, restores the default action and raises the signal again so the process still ends by it.
 * removeLeftovers catches what no handler saw by matching the same name pattern.
 */
#include "common/pkg/tempfile/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

namespace tempfile {

namespace {

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Six characters from 62 give 62^6, about 5.7e10 names per prefix; removeLeftovers matches on this
// same length.
constexpr size_t kRandomChars = 6;
constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The paths a signal handler removes. A slot is free (0), being filled (1)
// or noted (2); the handler reads only noted ones, which stay unchanged
// until their owner frees them.
struct Slot {
  std::atomic<int> state{0};
  bool folder = false;
  // Fixed size so the handler reads it without allocation; notePath refuses paths of PATH_MAX
  // bytes or more so the terminating zero fits.
  char path[PATH_MAX];
};
constexpr int kSlots = 32;
// At most 32 paths are noted at once; when all are taken notePath returns -1 and that object is
// covered only by its destructor.
Slot g_slots[kSlots];

// How deep removeFolderNow goes into folders within the folder.
constexpr int kFolderDepth = 8;

// Removes the folder name (under the folder parent) and what it holds, with
// the calls a signal handler may make: no allocation, no directory stream.
void removeFolderNow(int parent, const char* name, int depth) {
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buf[2048];
    // Again from the start while a pass removes something: removing while
    // reading may skip a name.
    for (bool removed = true; removed;) {
      removed = false;
      ::lseek(dir, 0, SEEK_SET);
      // getdents64 fills buf with variable-length records and d_reclen steps from one to the next;
      // 0 marks the end of the folder and below 0 an error, and both end the pass.
      for (ssize_t n; (n = ::getdents64(dir, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const dirent64*>(buf + at);
          at += e->d_reclen;
          const char* entry = e->d_name;
          if (entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'))) {
            continue;
          }
          // Trying unlink first saves a stat call: EISDIR tells a folder apart, which is then
          // emptied recursively while depth lasts.
          if (::unlinkat(dir, entry, 0) == 0) {
            removed = true;
          } else if (errno == EISDIR && depth > 0) {
            removeFolderNow(dir, entry, depth - 1);
            removed = true;
          }
        }
      }
    }
    ::close(dir);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

void onSignal(int sig) {
  // errno is saved and restored because the interrupted code may sit between a failing call and
  // its read of errno.
  const int saved = errno;
  for (Slot& s : g_slots) {
    // Acquire pairs with the release store in notePath, so a slot seen as 2 has its folder flag
    // and path fully written.
    if (s.state.load(std::memory_order_acquire) != 2) continue;
    if (s.folder) {
      removeFolderNow(AT_FDCWD, s.path, kFolderDepth);
    } else {
      ::unlink(s.path);
    }
  }
  // Then what the signal would have done: end the process, once this
  // handler returns and the signal is no longer blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved;
}

// Takes over the signals whose action is still the default one; a command
// that handles them itself ends in its own time, through the destructors.
void watchSignals() {
  // Serialises concurrent callers so that reading each signal's action and installing the handler
  // happen as one step.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  for (int sig : kSignals) {
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) != 0) continue;
    // sa_handler only means something without SA_SIGINFO, so that flag is checked first; SIG_IGN
    // or any installed handler leaves the signal alone.
    if ((cur.sa_flags & SA_SIGINFO) != 0 || cur.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // All three signals are blocked while the handler runs, so one cleanup is not interrupted by
    // another of them.
    for (int other : kSignals) sigaddset(&sa.sa_mask, other);
    ::sigaction(sig, &sa, nullptr);
  }
}

int notePath(const std::string& path, bool folder) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    // The 0 to 1 compare-exchange lets concurrent callers claim slots without a lock; state 1
    // keeps the handler away while folder and path are written.
    if (!g_slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      continue;
    }
    g_slots[i].folder = folder;
    // size()+1 copies the terminating zero; the check above keeps it within PATH_MAX.
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;  // all taken: the destructor still removes the file
}

void freeSlot(int slot) {
  if (slot >= 0) g_slots[slot].state.store(0, std::memory_order_release);
}

std::string randomName() {
  unsigned char bytes[kRandomChars] = {};
  // Falls back when getrandom would block or returns short. The seed mixes the process id, the
  // clock and a per-process counter, and six of its bytes become the name.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t seed = static_cast<uint64_t>(::getpid()) * 1000003u ^
                    static_cast<uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
    std::memcpy(bytes, &seed, sizeof bytes);
  }
  std::string out;
  // Each byte modulo 62 picks a character; byte 200 gives 200 % 62 = 14, the letter O.
  for (unsigned char b : bytes) out += kNameChars[b % (sizeof kNameChars - 1)];
  return out;
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<TempFile> TempFile::create(const std::string& prefix, mode_t mode, int* err,
                                         const std::string& suffix) {
  watchSignals();
  // Up to 64 names are tried; only EEXIST leads to another, and any other errno ends the loop at
  // once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string path = prefix + randomName() + suffix;
    // Noted before open so a signal arriving between open and return still finds the path; a
    // failed open frees the slot again.
    const int slot = notePath(path, false);
    // O_EXCL makes a clash fail with EEXIST instead of opening a file some other process made.
    fd::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.valid()) return TempFile(std::move(path), std::move(file), slot);
    const int e = errno;
    freeSlot(slot);
    if (e != EEXIST) {
      *err = e;
      return std::nullopt;
    }
  }
  *err = EEXIST;
  return std::nullopt;
}

TempFile::TempFile(std::string path, fd::Fd file, int slot)
    : path_(std::move(path)), file_(std::move(file)), slot_(slot) {}

// The moved-from object gets committed_ true and slot -1, so its destructor neither unlinks the
// path nor frees the slot the new object now owns.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      slot_(std::exchange(other.slot_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

TempFile::~TempFile() {
  file_.reset();
  if (!committed_) ::unlink(path_.c_str());
  // The slot is freed only after the unlink, so a signal in between still removes the file.
  freeSlot(slot_);
}

int TempFile::commit(const std::string& target) {
  file_.reset();
  // On failure committed_ stays false and the slot stays noted, so the destructor or a signal
  // removes the file.
  if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
  committed_ = true;
  freeSlot(std::exchange(slot_, -1));
  return 0;
}

std::optional<TempDir> TempDir::create(const std::string& prefix, int* err) {
  watchSignals();
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string path = prefix + randomName();
    const int slot = notePath(path, true);
    // Like O_EXCL for files, mkdir fails with EEXIST on a clash; the umask may narrow 0700
    // further.
    if (::mkdir(path.c_str(), 0700) == 0) return TempDir(std::move(path), slot);
    const int e = errno;
    freeSlot(slot);
    if (e != EEXIST) {
      *err = e;
      return std::nullopt;
    }
  }
  *err = EEXIST;
  return std::nullopt;
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), slot_(std::exchange(other.slot_, -1)) {
  // Clearing the moved-from path makes its destructor skip remove_all, since a moved-from string
  // need not be empty.
  other.path_.clear();
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left without a report.
    std::filesystem::remove_all(path_, ec);
  }
  freeSlot(slot_);
}

int removeLeftovers(const std::string& dir, const std::string& namePrefix) {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    // Names must be exactly prefix plus six characters; with .auth.json.tmp- (15 characters) only
    // 21-character names go on.
    if (name.size() != namePrefix.size() + kRandomChars ||
        name.substr(0, namePrefix.size()) != namePrefix) {
      continue;
    }
    bool ours = true;
    for (char c : name.substr(namePrefix.size())) ours = ours && isNameChar(c);
    if (!ours) continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // lstat does not follow links, and S_ISREG leaves folders, symlinks and other types alone even
    // when the name matches; a failed unlink is not counted.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace tempfile

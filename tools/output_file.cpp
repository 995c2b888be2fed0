#include "tools/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/signal_cleanup.h"

namespace vqf::tools {
namespace {

constexpr int kMaxLinks = 40;            // as the kernel's own limit on a path's links
constexpr int kRandomCharacters = 6;
constexpr int kCreateAttempts = 100;     // names already taken before giving up
constexpr long kDefaultNameMax = 255;    // when the file system cannot tell

std::string DirectoryOf(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor that a name such as /dev/stdout or /dev/fd/3 stands for,
// or -1.
int DescriptorNamed(const std::string &path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 9) continue;
    if (!std::all_of(path.begin() + static_cast<long>(n), path.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    return std::atoi(path.c_str() + n);
  }
  return -1;
}

// Follows symbolic links at the end of path to the name they lead to
// (which may not exist yet: a dangling link's target is created).
std::string FollowLinks(std::string path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return path;
    target.resize(static_cast<std::size_t>(n));
    path = target[0] == '/' ? target : DirectoryOf(path) + "/" + target;
  }
  return path;
}

// The input among inputs that is the file st describes, or null. Character
// devices are shared harmlessly (/dev/null in and out).
const std::string *InputThatIs(const struct stat &st, const std::vector<std::string> &inputs) {
  if (S_ISCHR(st.st_mode)) return nullptr;
  for (const std::string &input : inputs) {
    struct stat in {};
    const int got = input == "-" ? ::fstat(STDIN_FILENO, &in) : ::stat(input.c_str(), &in);
    if (got == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) return &input;
  }
  return nullptr;
}

bool RefuseInput(const struct stat &st, const std::vector<std::string> &inputs, std::string &error) {
  const std::string *input = InputThatIs(st, inputs);
  if (input == nullptr) return false;
  error = "is the same file as the input " + (*input == "-" ? std::string("(standard input)") : *input) +
          "; not written";
  return true;
}

std::string RandomCharacters() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomCharacters];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy source: the clock and the pid still differ between tries
    // and processes, and O_EXCL settles any clash.
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    unsigned long mix = static_cast<unsigned long>(t.tv_nsec) * 2654435761u ^ static_cast<unsigned long>(::getpid());
    for (unsigned char &b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ul + 1442695040888963407ul;
    }
  }
  std::string text;
  for (unsigned char b : bytes) text += kAlphabet[b % (sizeof kAlphabet - 1)];
  return text;
}

// hint cut to at most limit bytes, not inside a UTF-8 sequence.
std::string Shortened(const std::string &hint, std::size_t limit) {
  if (hint.size() <= limit) return hint;
  std::size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(hint[keep]) & 0xC0) == 0x80) --keep;
  return hint.substr(0, keep);
}

// The longest name the directory's file system takes, or -1 when it
// cannot tell.
long NameMax(const std::string &directory) { return ::pathconf(directory.c_str(), _PC_NAME_MAX); }

void SyncDirectory(const std::string &directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename is durable too; a file system without it still has the data
  ::close(fd);
}

}  // namespace

bool TemporaryFile::Create(const std::string &directory, const std::string &hint, const char *suffix,
                           std::string &error) {
  CleanUpOnSignals();
  long name_max = NameMax(directory);
  if (name_max <= 0) name_max = kDefaultNameMax;
  const std::size_t fixed = 1 + kRandomCharacters + std::strlen(suffix);
  const std::string start = Shortened(hint, static_cast<std::size_t>(std::max<long>(0, name_max - fixed)));
  int cause = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts && cause == EEXIST; ++attempt) {
    const std::string name = directory + "/" + start + "." + RandomCharacters() + suffix;
    SignalsHeld held;
    const int fd = AboveStandardDescriptors(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd >= 0) {
      fd_ = fd;
      path_ = name;
      slot_ = HoldTemporary(name.c_str());
      return true;
    }
    cause = errno;
  }
  error = std::strerror(cause);
  return false;
}

bool TemporaryFile::RenameTo(const std::string &final_name, std::string &error) {
  // The data reaches the disk before the name does.
  bool ok = ::fsync(fd_) == 0;
  int cause = errno;
  if (::close(fd_) != 0 && ok) {
    ok = false;
    cause = errno;
  }
  fd_ = -1;
  if (ok && ::rename(path_.c_str(), final_name.c_str()) != 0) {
    ok = false;
    cause = errno;
  }
  if (!ok) {
    error = std::strerror(cause);
    Remove();
    return false;
  }
  ReleaseTemporary(slot_);
  slot_ = -1;
  path_.clear();
  SyncDirectory(DirectoryOf(final_name));
  return true;
}

void TemporaryFile::Remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  ReleaseTemporary(slot_);
  slot_ = -1;
  path_.clear();
}

bool OutputFile::Open(const std::string &path, const std::vector<std::string> &inputs, std::string &error) {
  final_name_ = path;
  struct stat st {};
  if (path == "-") {
    kind_ = Kind::kStandardOutput;
    fd_ = STDOUT_FILENO;
    return !(::fstat(fd_, &st) == 0 && RefuseInput(st, inputs, error));
  }
  CleanUpOnSignals();
  if (const int described = DescriptorNamed(path); described >= 0) {
    kind_ = Kind::kDirect;
    fd_ = ::fcntl(described, F_DUPFD_CLOEXEC, 0);
    owns_fd_ = fd_ >= 0;
    if (fd_ < 0) error = std::strerror(errno);
    return fd_ >= 0 && !(::fstat(fd_, &st) == 0 && RefuseInput(st, inputs, error));
  }
  final_name_ = FollowLinks(path);
  const bool exists = ::stat(final_name_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    error = std::strerror(errno);
    return false;
  }
  if (exists && RefuseInput(st, inputs, error)) return false;
  if (exists && !S_ISREG(st.st_mode)) return OpenDirect(path, st, error);
  // The rename would replace a file whatever its mode: a file the user
  // could not open for writing is refused, as the shell's `>` refuses it
  // (root may write any).
  if (exists && ::faccessat(AT_FDCWD, final_name_.c_str(), W_OK, AT_EACCESS) != 0) {
    error = std::strerror(errno);
    return false;
  }
  kind_ = Kind::kReplaced;
  if (!temporary_.Create(directory(), BaseNameOf(final_name_), ".part", error)) return false;
  // A replaced file keeps its permissions (an owner that is not us keeps
  // the umask's).
  if (exists) ::fchmod(temporary_.fd(), st.st_mode & 07777);
  return true;
}

bool OutputFile::OpenDirect(const std::string &path, const struct stat &st, std::string &error) {
  kind_ = Kind::kDirect;
  if (S_ISDIR(st.st_mode)) {
    error = "is a directory";
  } else if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    error = S_ISBLK(st.st_mode) ? "is a block device; not written" : "is neither a file, a device nor a pipe";
  } else {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    owns_fd_ = fd_ >= 0;
    if (fd_ < 0) error = std::strerror(errno);
  }
  return fd_ >= 0;
}

bool OutputFile::seekable() const {
  // In append mode every write goes to the end, whatever the offset: a
  // header patched in place would land after the data instead.
  const int flags = ::fcntl(fd(), F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0 && ::lseek(fd(), 0, SEEK_CUR) >= 0;
}

std::string OutputFile::directory() const { return DirectoryOf(final_name_); }

bool OutputFile::Commit(std::string &error) {
  if (kind_ == Kind::kStandardOutput) return true;
  if (kind_ == Kind::kDirect) {
    const bool closed = ::close(fd_) == 0;
    if (!closed) error = std::strerror(errno);
    fd_ = -1;
    return closed;
  }
  struct stat st {};
  if (::lstat(final_name_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    temporary_.Remove();
    error = "is no longer a regular file; not replaced";
    return false;
  }
  return temporary_.RenameTo(final_name_, error);
}

OutputFile::~OutputFile() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

bool OutputTarget::operator<(const OutputTarget &other) const {
  if (device != other.device) return device < other.device;
  if (inode != other.inode) return inode < other.inode;
  return entry < other.entry;
}

OutputTarget TargetOf(const std::string &path) {
  OutputTarget target;
  target.final_name = FollowLinks(path);
  struct stat st {};
  if (::stat(target.final_name.c_str(), &st) != 0) {
    target.entry = BaseNameOf(target.final_name);
    // A directory that is not there either: the name as given tells.
    if (::stat(DirectoryOf(target.final_name).c_str(), &st) != 0) target.entry = target.final_name;
  }
  if (target.entry != target.final_name) {
    target.device = st.st_dev;
    target.inode = st.st_ino;
  }
  return target;
}

int AboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int cause = errno;
  ::close(fd);
  errno = cause;
  return moved;
}

int HoldStandardDescriptors() {
  int closed = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free number: this one.
    if (::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) == fd) closed |= 1 << fd;
  }
  return closed;
}

bool WriteAll(int fd, const void *bytes, std::size_t size) {
  const auto *at = static_cast<const unsigned char *>(bytes);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool RewriteFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  bool ok = fd >= 0 && WriteAll(fd, bytes.data(), bytes.size());
  int cause = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    cause = errno;
  }
  if (!ok) error = path + ": " + std::strerror(cause);
  return ok;
}

}  // namespace vqf::tools

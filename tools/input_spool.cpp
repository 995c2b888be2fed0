#include "tools/input_spool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/output_file.h"

namespace vqf::tools {
namespace {

// Enough for every signature below: "RIFF" and "WAVE" at 8, the W64 GUID.
constexpr std::size_t kHeadBytes = 12;

// Waits until fd has bytes to read or its writers are gone: for a
// descriptor left non-blocking by whoever passed it.
void AwaitInput(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Up to kHeadBytes of what the pipe at fd holds, copied out without being
// taken: tee(2) duplicates, a read from its own pipe takes the copy. Waits
// until that much is there or the writers are gone. -1 on an error.
long PeekPipe(int fd, unsigned char *head) {
  int copy[2];
  if (::pipe(copy) != 0) return -1;
  long got = 0;
  for (;;) {
    const ssize_t teed = ::tee(fd, copy[1], kHeadBytes, 0);
    if (teed < 0 && errno == EINTR) continue;
    if (teed < 0 && errno == EAGAIN) {
      AwaitInput(fd);
      continue;
    }
    if (teed <= 0) {  // 0: the writers are gone and the pipe is empty
      got = teed;
      break;
    }
    // What tee copied stays in the input: a full head, or all there is once
    // the writers are gone, is final; else drop the copy and wait for more.
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
    got = ::read(copy[0], head, kHeadBytes);
    if (got < 0 || static_cast<std::size_t>(got) >= kHeadBytes || ended) break;
    const timespec pause{0, 1000000};  // 1 ms
    ::nanosleep(&pause, nullptr);
  }
  ::close(copy[0]);
  ::close(copy[1]);
  return got;
}

// An unnamed file in TMPDIR (else /tmp), gone when closed.
int UnnamedTemporaryFile() {
  const char *dir = std::getenv("TMPDIR");
  const std::string base = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  const int fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = base + "/vqfenc-input-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

// Copies all of in to out; false on a read or write error.
bool CopyAll(int in, int out) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      AwaitInput(in);
      continue;
    }
    if (got < 0) return false;
    if (got == 0) return true;
    if (!WriteAll(out, buffer, static_cast<std::size_t>(got))) return false;
  }
}

// Whether a stream that begins with these bytes is one libsndfile reads
// from a pipe (its first kHeadBytes, fewer only when the stream is shorter).
bool StreamsFromAPipe(const unsigned char *head, std::size_t size) {
  const auto starts = [&](const char *tag, std::size_t at = 0) {
    const std::size_t n = std::strlen(tag);
    return size >= at + n && std::memcmp(head + at, tag, n) == 0;
  };
  return (starts("RIFF") && starts("WAVE", 8)) || starts("FORM") || starts(".snd") || starts("OggS") ||
         starts("riff");  // W64
}

}  // namespace

bool SpoolStandardInputWhereNeeded(std::string &error) {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return true;
  unsigned char head[kHeadBytes];
  const long got = PeekPipe(STDIN_FILENO, head);
  if (got >= 0 && StreamsFromAPipe(head, static_cast<std::size_t>(got))) return true;
  const int spool = UnnamedTemporaryFile();
  const bool copied = spool >= 0 && CopyAll(STDIN_FILENO, spool) && ::lseek(spool, 0, SEEK_SET) == 0 &&
                      ::dup2(spool, STDIN_FILENO) == STDIN_FILENO;
  if (!copied) error = std::string("cannot keep standard input in a temporary file: ") + std::strerror(errno);
  if (spool >= 0) ::close(spool);
  return copied;
}

}  // namespace vqf::tools

// Where a command-line tool writes its results, so that nothing partial or
// wrong ever stands under the final name and nothing is replaced that is
// not a regular file:
//  - "-" is standard output, and a name of an open descriptor (/dev/stdout,
//    /dev/stderr, /dev/fd/N, /proc/self/fd/N) writes to that descriptor;
//  - an existing character device or FIFO (/dev/null, a named pipe) is
//    written directly; a directory, block device or socket is refused;
//  - a symbolic link is followed: its final target is the name written, and
//    the link stays;
//  - a regular file the user could not open for writing is refused;
//  - a regular file, or a name that does not exist yet, is written to a
//    temporary file created exclusively in the same directory, synced and
//    renamed over the final name only when complete, and only if that name
//    still is a regular file or absent. The temporary is removed on every
//    failure, when the OutputFile goes without a Commit, and when SIGINT,
//    SIGTERM or SIGHUP ends the tool (tools/signal_cleanup.h).
// An output that is the same file as one of the inputs (same device and
// inode, through any link) is refused before anything is written.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vqf::tools {

// A file created exclusively, removed again unless renamed into place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() { Remove(); }
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

  // Creates directory/HINT.XXXXXX<suffix> (six random characters; HINT is
  // hint shortened at a character boundary so that the name fits the
  // directory's NAME_MAX), mode 0666 less the umask, open for reading and
  // writing and held for removal on a signal.
  bool Create(const std::string &directory, const std::string &hint, const char *suffix, std::string &error);
  const std::string &path() const { return path_; }
  int fd() const { return fd_; }

  // Syncs, closes and renames the file to final_name (in the same
  // directory). On failure the file is removed and error says why.
  bool RenameTo(const std::string &final_name, std::string &error);
  void Remove();

 private:
  std::string path_;
  int fd_ = -1;
  int slot_ = -1;
};

class OutputFile {
 public:
  enum class Kind { kStandardOutput, kDirect, kReplaced };

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // inputs: the paths the tool reads ("-" is standard input).
  bool Open(const std::string &path, const std::vector<std::string> &inputs, std::string &error);
  int fd() const { return kind_ == Kind::kReplaced ? temporary_.fd() : fd_; }
  Kind kind() const { return kind_; }
  bool is_standard_output() const { return kind_ == Kind::kStandardOutput; }
  // Whether what was written through fd() can be patched in place
  // (libsndfile patches headers through it): it seeks and is not in append
  // mode.
  bool seekable() const;
  // The name that Commit fills: the link's target for a symbolic link.
  const std::string &final_name() const { return final_name_; }
  // The directory of the final name.
  std::string directory() const;

  // Completes the output: for a replaced file, sync and rename into place;
  // for a direct one, close. After a failure nothing stands under the
  // final name that was not there before.
  bool Commit(std::string &error);

 private:
  bool OpenDirect(const std::string &path, const struct stat &st, std::string &error);

  Kind kind_ = Kind::kStandardOutput;
  std::string final_name_;
  TemporaryFile temporary_;
  int fd_ = -1;          // standard output or a direct output
  bool owns_fd_ = false;  // false for standard output
};

// The file an output name would write, for telling whether two names
// write one file: through any links, the existing file's device and inode;
// for a name not there yet, its directory's device and inode and the name
// in it (two links to one new name meet there).
struct OutputTarget {
  dev_t device = 0;
  ino_t inode = 0;
  std::string entry;       // "" for an existing file
  std::string final_name;  // the name written, for messages

  bool operator<(const OutputTarget &other) const;
  // Whether it is an existing file that st describes too.
  bool Is(const struct stat &st) const { return entry.empty() && device == st.st_dev && inode == st.st_ino; }
};
OutputTarget TargetOf(const std::string &path);

// Writes all of bytes to fd, across short writes and EINTR.
bool WriteAll(int fd, const void *bytes, std::size_t size);

// fd moved to a number above standard error (the original closed), so that
// a file never stands where messages or a log are written; -1 stays -1.
int AboveStandardDescriptors(int fd);

// Opens /dev/null on each standard descriptor (0 to 2) that is closed, so
// that no file the tool opens later takes its number and has messages or a
// log written into it. Each is opened the other way round (standard output
// for reading), so that using it still fails as a closed one does. Returns
// the ones that were closed, bit 0 standard input.
int HoldStandardDescriptors();

// Replaces, in place, what an existing regular file holds (a scratch file
// that others open by its name); never creates one.
bool RewriteFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error);

}  // namespace vqf::tools

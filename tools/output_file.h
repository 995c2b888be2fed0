// Where a command-line tool writes its result. A regular file (or a new
// one) is written under a temporary name beside it and renamed when
// complete, so no partial output ever stands under the final name; an
// existing device or pipe is written directly, and "-" is standard output.
#pragma once

#include <string>

namespace vqf::tools {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  bool Open(const std::string &path, std::string &error);
  int fd() const { return fd_; }
  bool is_standard_output() const { return path_ == "-"; }

  // Flushes to disk, closes and renames into place. After a failure (or
  // without a commit) the temporary file is removed.
  bool Commit(std::string &error);

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace vqf::tools

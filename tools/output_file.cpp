#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vqf::tools {

bool OutputFile::Open(const std::string &path, std::string &error) {
  path_ = path;
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return true;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } else {
    temporary_ = path + ".part";
    fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd_ < 0) {
    error = std::strerror(errno);
    temporary_.clear();
  }
  return fd_ >= 0;
}

bool OutputFile::Commit(std::string &error) {
  if (is_standard_output()) return true;
  // The data reaches the disk before the name does.
  bool ok = (temporary_.empty() || ::fsync(fd_) == 0) && ::close(fd_) == 0;
  fd_ = -1;
  if (ok && !temporary_.empty()) {
    ok = std::rename(temporary_.c_str(), path_.c_str()) == 0;
    if (ok) temporary_.clear();
  }
  if (!ok) error = std::strerror(errno);
  return ok;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && !is_standard_output()) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

}  // namespace vqf::tools

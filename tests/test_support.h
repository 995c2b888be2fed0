// Shared pieces of the unit tests: files, a bit reader for what the writer
// produced, and mode set-up.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modes/mode_params.h"

namespace vqf::test {

// A temporary directory (in GoogleTest's TempDir(), which follows
// TEST_TMPDIR and TMPDIR) that is removed, with what it holds, with the
// object. Its path ends in '/'.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = ::testing::TempDir() + "vqf-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
  }
  ~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory &) = delete;
  TempDirectory &operator=(const TempDirectory &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A temporary file (in TempDir()) that is removed with the object.
class TempFile {
 public:
  TempFile() {
    std::string name = ::testing::TempDir() + "vqf-test-XXXXXX";
    fd_ = ::mkstemp(name.data());
    path_ = name;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string &path) {
  std::vector<uint8_t> bytes;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return bytes;
}

inline void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Reads an MSB-first bit stream from a byte position on.
class BitReader {
 public:
  BitReader(const std::vector<uint8_t> &bytes, std::size_t start_byte) : bytes_(bytes), bit_(8 * start_byte) {}
  uint32_t Read(int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i, ++bit_) {
      const uint8_t byte = bit_ / 8 < bytes_.size() ? bytes_[bit_ / 8] : 0;
      value = (value << 1) | ((byte >> (7 - bit_ % 8)) & 1u);
    }
    return value;
  }
  std::size_t position() const { return bit_; }

 private:
  const std::vector<uint8_t> &bytes_;
  std::size_t bit_;
};

inline uint32_t Be32(const std::vector<uint8_t> &b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Derived parameters and tables of one mode (heap: the tables are large).
struct ModeSetup {
  ModeParameters mode{};
  std::unique_ptr<ModeTables> tables = std::make_unique<ModeTables>();
  ModeSetup(int channel_mode, int rate_code, int bitrate_per_channel) {
    Status status;
    DeriveModeParameters(status, channel_mode, rate_code, bitrate_per_channel * (channel_mode + 1), 8, mode);
    ModeKey key;
    UpdateModeTables(mode, key, *tables);
  }
};

// The 18 supported combinations of mode record and channel mode.
struct ModeCase {
  int record;
  int channel_mode;
};
inline std::vector<ModeCase> AllModeCases() {
  std::vector<ModeCase> cases;
  for (int r = 0; r < kModeCount; ++r)
    for (int c = 0; c < 2; ++c) cases.push_back({r, c});
  return cases;
}
inline std::string ModeCaseName(const ModeCase &c) {
  const ModeRecord &m = ModeRecordAt(c.record);
  return std::to_string(m.SamplingRateCode) + "k" + std::to_string(m.BitratePerChannel) +
         (c.channel_mode ? "stereo" : "mono");
}

}  // namespace vqf::test

// Plain 16-bit PCM WAV files written directly by the decoder tool, in large
// runs, with the canonical header; anything else it writes through
// libsndfile.
#pragma once

#include <cstdint>
#include <vector>

namespace vqf::tools {

// The most sample bytes the 32-bit sizes of a canonical WAV header count:
// the RIFF size holds them and the 36 header bytes after it.
constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFu - 36;

// A 16-bit PCM WAV file on a seekable descriptor, from its start: the canonical 44-byte
// header, the sizes filled in by Finish. Samples are buffered and written
// in large runs.
class WavWriter {
 public:
  // False when fd cannot seek or is not at its start (the caller then
  // writes another way).
  bool Start(int fd, int rate, int channels);
  // False on a write error, and for samples that would take the data past
  // kMaxWavDataBytes (none of them is written; too_long() is then set).
  bool Write(const short *samples, long long frames);
  // Flushes and fills in the header's sizes; false on a write error or
  // after a refused Write.
  bool Finish();
  bool too_long() const { return too_long_; }
  // The bytes of the file: header and the samples written.
  uint64_t file_bytes() const;

 private:
  bool Flush();

  int fd_ = -1;
  int channels_ = 0;
  uint64_t data_bytes_ = 0;
  bool failed_ = false;
  bool too_long_ = false;
  std::vector<unsigned char> buffer_;
};

}  // namespace vqf::tools

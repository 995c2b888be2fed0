// Plain 16-bit PCM WAV files written directly by the decoder tool, in large
// runs, with the canonical header; anything else it writes through
// libsndfile.
#pragma once

#include <cstdint>
#include <vector>

namespace vqf::tools {

// A 16-bit PCM WAV file on a seekable descriptor, from its start: the canonical 44-byte
// header, the sizes filled in by Finish. Samples are buffered and written
// in large runs.
class WavWriter {
 public:
  // False when fd cannot seek or is not at its start (the caller then
  // writes another way).
  bool Start(int fd, int rate, int channels);
  bool Write(const short *samples, long long frames);
  // Flushes and fills in the header's sizes; false on a write error or a
  // data size past the 32-bit fields.
  bool Finish();

 private:
  bool Flush();

  int fd_ = -1;
  int channels_ = 0;
  uint64_t data_bytes_ = 0;
  bool failed_ = false;
  std::vector<unsigned char> buffer_;
};

}  // namespace vqf::tools

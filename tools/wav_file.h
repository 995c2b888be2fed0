// Plain 16-bit PCM WAV files read and written directly, so that the common
// case of the tools neither loads libsndfile (and the codec libraries it
// pulls in) nor pays for its start-up. Anything else (other sample formats,
// RF64, a stream without a length) is left to libsndfile by the callers.
// The input is untrusted: every chunk size is checked against the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqf::tools {

// The text fields of a WAV file's LIST/INFO chunk that the tools use.
enum class WavText { kTitle, kArtist, kCopyright, kComment, kAlbum, kCount };

class WavReader {
 public:
  WavReader() = default;
  ~WavReader();
  WavReader(const WavReader &) = delete;
  WavReader &operator=(const WavReader &) = delete;

  // True when path is a regular file holding 16-bit PCM WAV that this
  // reader takes (the file then stays open); false, with nothing kept, for
  // anything else.
  bool Open(const std::string &path);

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  long long frames() const { return frames_; }
  const std::string &Text(WavText which) const { return texts_[static_cast<int>(which)]; }
  // For a file cut inside its data: the data bytes its header announces
  // and those present; 0 and 0 for a whole file.
  uint64_t announced_data_bytes() const { return announced_data_bytes_; }
  uint64_t present_data_bytes() const { return present_data_bytes_; }

  // Up to frames interleaved frames from the current position; returns the
  // frames read, fewer only at the end of the data (or on a read error).
  long long Read(short *out, long long frames);

 private:
  bool ParseChunks(uint64_t file_size);
  // Reads the next block of whole frames into block_; false at the end of
  // the data or on a read error.
  bool FillBlock(std::size_t frame_bytes);

  // The data is read a block at a time rather than a frame at a time: an
  // encoder asks for some 2 KiB per call, and a system call for each was
  // about 1 % of an encode.
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  std::vector<unsigned char> block_;
  std::size_t block_used_ = 0;     // bytes of block_ already handed out
  uint64_t fetched_ = 0;           // frames read into blocks so far

  int fd_ = -1;
  int rate_ = 0;
  int channels_ = 0;
  long long frames_ = 0;
  uint64_t data_start_ = 0;
  uint64_t announced_data_bytes_ = 0;
  uint64_t present_data_bytes_ = 0;
  std::string texts_[static_cast<int>(WavText::kCount)];
};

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

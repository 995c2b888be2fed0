/*
 * Writes 16-bit PCM samples as a WAV file through a file descriptor, filling in the sizes last.
 * Start puts a 44-byte header with zero sizes into the buffer, Write appends samples behind it,
 * and Flush sends the buffer on before it would pass 64 KiB. Finish flushes the rest and patches
 * both size fields in place, which is why the descriptor must be seekable. Start has to come
 * first, since Write needs its channel count.
 */
#include "tools/wav_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/output_file.h"

namespace vqf::tools {
namespace {

constexpr int kMaxChannels = 256;
constexpr std::size_t kWriteBufferBytes = 1 << 16;
constexpr int kHeaderBytes = 44;

void PutLe16(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLe32(unsigned char *p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped; an
// interrupted call is retried.
bool WriteAllAt(int fd, uint64_t offset, const unsigned char *data, std::size_t count) {
  while (count > 0) {
    const ssize_t put = ::pwrite(fd, data, count, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    offset += static_cast<uint64_t>(put);
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool WavWriter::Start(int fd, int rate, int channels) {
  // The sizes are patched at their places from the file's start.
  if (::lseek(fd, 0, SEEK_CUR) != 0 || rate < 1 || channels < 1 || channels > kMaxChannels) return false;
  fd_ = fd;
  channels_ = channels;
  unsigned char header[kHeaderBytes];
  std::memcpy(header, "RIFF\0\0\0\0WAVEfmt ", 16);
  PutLe32(header + 16, 16);
  PutLe16(header + 20, 1);
  PutLe16(header + 22, static_cast<uint32_t>(channels));
  PutLe32(header + 24, static_cast<uint32_t>(rate));
  PutLe32(header + 28, static_cast<uint32_t>(rate) * 2u * static_cast<uint32_t>(channels));
  PutLe16(header + 32, 2u * static_cast<uint32_t>(channels));
  PutLe16(header + 34, 16);
  std::memcpy(header + 36, "data\0\0\0\0", 8);
  buffer_.reserve(kWriteBufferBytes);
  buffer_.assign(header, header + kHeaderBytes);
  return true;
}

bool WavWriter::Write(const short *samples, long long frames) {
  const std::size_t count = static_cast<std::size_t>(frames) * static_cast<unsigned>(channels_);
  // Once one block is refused, later shorter ones are too, so the sound never has a gap, and
  // Finish then fails.
  if (too_long_ || data_bytes_ + 2u * count > kMaxWavDataBytes) {
    too_long_ = true;
    return false;
  }
  // Flushed before it would outgrow the reserved buffer, which a vector
  // would otherwise double (and copy) past it.
  if (buffer_.size() + 2 * count > kWriteBufferBytes && !Flush()) return false;
  const std::size_t at = buffer_.size();
  buffer_.resize(at + 2 * count);
  unsigned char *out = buffer_.data() + at;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (std::size_t i = 0; i < count; ++i) PutLe16(out + 2 * i, static_cast<uint16_t>(samples[i]));
#else
  std::memcpy(out, samples, 2 * count);
#endif
  data_bytes_ += 2u * count;
  return true;
}

bool WavWriter::Flush() {
  // After a failed write, later buffers are discarded unwritten and each further Flush reports the
  // failure.
  if (!failed_ && !WriteAll(fd_, buffer_.data(), buffer_.size())) failed_ = true;
  buffer_.clear();
  return !failed_;
}

uint64_t WavWriter::file_bytes() const { return kHeaderBytes + data_bytes_; }

bool WavWriter::Finish() {
  if (!Flush() || too_long_) return false;
  unsigned char size[4];
  // The RIFF size leaves out the file's first 8 bytes: 1000 data bytes give 1036 here and 1000 in
  // the data size at byte 40.
  PutLe32(size, static_cast<uint32_t>(data_bytes_ + kHeaderBytes - 8));
  if (!WriteAllAt(fd_, 4, size, sizeof size)) return false;
  PutLe32(size, static_cast<uint32_t>(data_bytes_));
  return WriteAllAt(fd_, 40, size, sizeof size);
}

}  // namespace vqf::tools

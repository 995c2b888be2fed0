#include "tools/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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
// The tail of the KSDATAFORMAT_SUBTYPE_PCM GUID of WAVE_FORMAT_EXTENSIBLE,
// after its 16-bit format tag and two zero bytes.
constexpr unsigned char kPcmGuidTail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t Le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe16(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLe32(unsigned char *p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

// Exactly count bytes at offset; false on a short read or an error.
bool ReadAt(int fd, uint64_t offset, void *destination, std::size_t count) {
  auto *out = static_cast<unsigned char *>(destination);
  while (count > 0) {
    const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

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

// The 16-bit samples as stored (little-endian) into host order.
void SamplesFromLittleEndian(short *samples, std::size_t count) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<uint16_t>(samples[i]);
    samples[i] = static_cast<short>((v >> 8) | (v << 8));
  }
#else
  (void)samples;
  (void)count;
#endif
}

int TextIndex(const unsigned char *id) {
  if (std::memcmp(id, "INAM", 4) == 0) return static_cast<int>(WavText::kTitle);
  if (std::memcmp(id, "IART", 4) == 0) return static_cast<int>(WavText::kArtist);
  if (std::memcmp(id, "ICOP", 4) == 0) return static_cast<int>(WavText::kCopyright);
  if (std::memcmp(id, "ICMT", 4) == 0) return static_cast<int>(WavText::kComment);
  if (std::memcmp(id, "IPRD", 4) == 0) return static_cast<int>(WavText::kAlbum);  // as libsndfile maps it
  return -1;
}

// The format chunk of 16-bit PCM: the plain tag or the extensible form
// with the PCM subtype. Sets rate and channels; false for anything else.
bool ParseFormat(const unsigned char *fmt, uint32_t size, int &rate, int &channels) {
  if (size < 16) return false;
  const uint16_t tag = Le16(fmt);
  const uint16_t count = Le16(fmt + 2);
  const uint32_t samplerate = Le32(fmt + 4);
  const uint16_t block_align = Le16(fmt + 12);
  const uint16_t bits = Le16(fmt + 14);
  const bool pcm = tag == 1 || (tag == 0xFFFE && size >= 40 && Le16(fmt + 24) == 1 &&
                                std::memcmp(fmt + 28, kPcmGuidTail, sizeof kPcmGuidTail) == 0);
  if (!pcm || bits != 16 || count < 1 || count > kMaxChannels || block_align != 2 * count || samplerate < 1 ||
      samplerate > 0x7FFFFFFF)
    return false;
  rate = static_cast<int>(samplerate);
  channels = count;
  return true;
}

}  // namespace

WavReader::~WavReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool WavReader::Open(const std::string &path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info;
  if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) &&
      ParseChunks(static_cast<uint64_t>(info.st_size)))
    return true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return false;
}

bool WavReader::ParseChunks(uint64_t file_size) {
  unsigned char riff[12];
  if (!ReadAt(fd_, 0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return false;
  bool have_format = false, have_data = false;
  uint64_t data_bytes = 0;
  uint64_t at = sizeof riff;
  unsigned char head[8];
  while (at + sizeof head <= file_size && ReadAt(fd_, at, head, sizeof head)) {
    const uint32_t size = Le32(head + 4);
    const uint64_t body = at + sizeof head;
    const uint64_t available = file_size - body;
    if (std::memcmp(head, "data", 4) == 0) {
      // A second data chunk, or the streaming convention of an unknown
      // length, is libsndfile's to judge; a length past the end (a cut
      // file) counts what is there.
      if (have_data || size == 0 || size == 0xFFFFFFFFu) return false;
      have_data = true;
      data_start_ = body;
      data_bytes = std::min<uint64_t>(size, available);
      if (size > available) {
        announced_data_bytes_ = size;
        present_data_bytes_ = available;
      }
    } else if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char fmt[40] = {};
      const uint32_t take = std::min<uint32_t>(size, sizeof fmt);
      if (have_format || take > available || !ReadAt(fd_, body, fmt, take) || !ParseFormat(fmt, take, rate_, channels_))
        return false;
      have_format = true;
    } else if (std::memcmp(head, "LIST", 4) == 0 && size >= 4 && size <= available) {
      std::vector<unsigned char> list(size);
      if (!ReadAt(fd_, body, list.data(), size)) return false;
      if (std::memcmp(list.data(), "INFO", 4) == 0) {
        for (std::size_t p = 4; p + 8 <= list.size();) {
          const uint32_t length = Le32(list.data() + p + 4);
          if (length > list.size() - p - 8) break;
          const int which = TextIndex(list.data() + p);
          if (which >= 0) {
            const char *text = reinterpret_cast<const char *>(list.data() + p + 8);
            texts_[which].assign(text, strnlen(text, length));
          }
          p += 8 + length + (length & 1);
        }
      }
    }
    if (size > available) break;
    at = body + size + (size & 1);
  }
  if (!have_format || !have_data) return false;
  frames_ = static_cast<long long>(data_bytes / (2u * static_cast<unsigned>(channels_)));
  return true;
}

bool WavReader::FillBlock(std::size_t frame_bytes) {
  const uint64_t left = static_cast<uint64_t>(frames_) - fetched_;
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, kBlockBytes / frame_bytes)) * frame_bytes;
  block_.resize(want);
  block_used_ = 0;
  const uint64_t offset = data_start_ + fetched_ * frame_bytes;
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, block_.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A frame cut by a read error or a shrunk file is not handed out.
  block_.resize(got / frame_bytes * frame_bytes);
  fetched_ += block_.size() / frame_bytes;
  return !block_.empty();
}

long long WavReader::Read(short *out, long long frames) {
  const std::size_t frame_bytes = 2u * static_cast<unsigned>(channels_);
  auto *bytes = reinterpret_cast<unsigned char *>(out);
  std::size_t got = 0;
  const std::size_t want = static_cast<std::size_t>(std::max(frames, 0LL)) * frame_bytes;
  while (got < want) {
    if (block_used_ == block_.size() && !FillBlock(frame_bytes)) break;
    const std::size_t take = std::min(want - got, block_.size() - block_used_);
    std::memcpy(bytes + got, block_.data() + block_used_, take);
    block_used_ += take;
    got += take;
  }
  const long long read = static_cast<long long>(got / frame_bytes);
  SamplesFromLittleEndian(out, static_cast<std::size_t>(read) * static_cast<unsigned>(channels_));
  return read;
}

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
  if (!failed_ && !WriteAll(fd_, buffer_.data(), buffer_.size())) failed_ = true;
  buffer_.clear();
  return !failed_;
}

uint64_t WavWriter::file_bytes() const { return kHeaderBytes + data_bytes_; }

bool WavWriter::Finish() {
  if (!Flush() || too_long_) return false;
  unsigned char size[4];
  PutLe32(size, static_cast<uint32_t>(data_bytes_ + kHeaderBytes - 8));
  if (!WriteAllAt(fd_, 4, size, sizeof size)) return false;
  PutLe32(size, static_cast<uint32_t>(data_bytes_));
  return WriteAllAt(fd_, 40, size, sizeof size);
}

}  // namespace vqf::tools

#include "tools/input_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vqf::tools {
namespace {

// The length a stream reports to libsndfile: unknown, so as long as can
// be; its reads end where the stream does.
constexpr sf_count_t kStreamLength = std::numeric_limits<sf_count_t>::max();

InputBytes &Of(void *user) { return *static_cast<InputBytes *>(user); }

uint32_t Le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t Be32(const unsigned char *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool Is(const unsigned char *id, const char *name) { return std::memcmp(id, name, 4) == 0; }

// libsndfile ends its walk at a chunk name that is not printable text (the
// zeros after a file's last chunk), so the walk here does too.
bool PrintableName(const unsigned char *id) {
  return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// Up to count bytes at offset, across EINTR and short reads; fewer only at
// the end of the file or on an error.
std::size_t ReadAt(int fd, uint64_t offset, unsigned char *out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, out + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::size_t ReadOn(int fd, unsigned char *out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, out + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

InputBytes::~InputBytes() {
  if (owns_fd_) ::close(fd_);
}

bool InputBytes::Open(const std::string &path, std::string &error) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    owns_fd_ = fd_ >= 0;
  }
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "is a directory";
    return false;
  }
  // A closed standard input is held by /dev/null open for writing only
  // (HoldStandardDescriptors, tools/output_file.h).
  if ((::fcntl(fd_, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    error = "standard input is closed";
    return false;
  }
  stream_ = !S_ISREG(st.st_mode);
  if (!stream_) {
    // Standard input may start inside its file: the input is what follows.
    const off_t start = path == "-" ? ::lseek(fd_, 0, SEEK_CUR) : 0;
    base_ = start > 0 ? static_cast<uint64_t>(start) : 0;
    size_ = static_cast<uint64_t>(st.st_size) > base_ ? static_cast<uint64_t>(st.st_size) - base_ : 0;
  }
  return true;
}

SF_VIRTUAL_IO InputBytes::Callbacks() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void *user) { return Of(user).Length(); };
  io.seek = [](sf_count_t offset, int whence, void *user) { return Of(user).Seek(offset, whence); };
  io.read = [](void *out, sf_count_t count, void *user) { return Of(user).Read(out, count); };
  io.write = nullptr;
  io.tell = [](void *user) { return Of(user).Tell(); };
  return io;
}

sf_count_t InputBytes::Length() const { return stream_ ? kStreamLength : static_cast<sf_count_t>(size_); }

sf_count_t InputBytes::Seek(sf_count_t offset, int whence) {
  // The offsets come from the file's own fields (64 bits in some formats):
  // a sum past the 64-bit range is refused, not wrapped.
  sf_count_t from = 0;
  if (whence == SEEK_CUR) {
    from = position_;
  } else if (whence == SEEK_END) {
    if (stream_) return -1;
    from = static_cast<sf_count_t>(size_);
  } else if (whence != SEEK_SET) {
    return -1;
  }
  if (offset > std::numeric_limits<sf_count_t>::max() - from) return -1;
  const sf_count_t target = from + offset;
  if (target < 0) return -1;
  if (stream_ && static_cast<uint64_t>(target) > consumed_) {
    // Forward: read on into the head, or past it once the head is behind.
    // Not past the audio data of a walked header, a look for chunks after
    // it: that would wait for (and discard) the whole stream. The seek is
    // taken without reading, so the look finds the end there; refused,
    // libsndfile would read on where it stands and take the samples for
    // chunks (a sample run that reads as a chunk of a gigabyte, from a
    // 99-byte input).
    if (audio_start_ > 0) {
      position_ = target;
      return position_;
    } else if (static_cast<uint64_t>(target) <= kStreamHeadBytes) {
      FillHead(static_cast<uint64_t>(target));
    } else if (consumed_ < kStreamHeadBytes) {
      return -1;
    } else {
      std::vector<unsigned char> skipped(kBlockBytes);
      while (consumed_ < static_cast<uint64_t>(target) && !ended_) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<uint64_t>(skipped.size(), static_cast<uint64_t>(target) - consumed_));
        const std::size_t got = ReadOn(fd_, skipped.data(), want);
        consumed_ += got;
        ended_ = got < want;
      }
    }
  }
  position_ = target;
  return position_;
}

sf_count_t InputBytes::Read(void *destination, sf_count_t count) {
  if (count <= 0) return 0;
  auto *out = static_cast<unsigned char *>(destination);
  return stream_ ? ReadStream(out, count) : ReadFile(out, count);
}

sf_count_t InputBytes::ReadFile(unsigned char *out, sf_count_t count) {
  const uint64_t at = static_cast<uint64_t>(position_);
  if (at >= size_) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(count), size_ - at));
  std::size_t got = 0;
  if (want >= kBlockBytes) {
    got = ReadAt(fd_, base_ + at, out, want);
  } else {
    // Small reads (a header field, a block of samples) come from one
    // system call per 64 KiB.
    if (at < block_start_ || at + want > block_start_ + block_.size()) {
      block_.resize(static_cast<std::size_t>(std::min<uint64_t>(kBlockBytes, size_ - at)));
      block_.resize(ReadAt(fd_, base_ + at, block_.data(), block_.size()));
      block_start_ = at;
    }
    got = static_cast<std::size_t>(std::min<uint64_t>(want, block_start_ + block_.size() - at));
    std::memcpy(out, block_.data() + (at - block_start_), got);
  }
  position_ += static_cast<sf_count_t>(got);
  return static_cast<sf_count_t>(got);
}

sf_count_t InputBytes::ReadStream(unsigned char *out, sf_count_t count) {
  std::size_t got = 0;
  const std::size_t want = static_cast<std::size_t>(count);
  while (got < want) {
    const uint64_t at = static_cast<uint64_t>(position_);
    if (at < head_.size()) {
      const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(want - got, head_.size() - at));
      std::memcpy(out + got, head_.data() + at, take);
      got += take;
      position_ += static_cast<sf_count_t>(take);
    } else if (at != consumed_ || ended_) {
      break;  // past the end, or in bytes a forward seek skipped
    } else if (consumed_ < kStreamHeadBytes) {
      const uint64_t before = consumed_;
      FillHead(std::min<uint64_t>(at + (want - got), kStreamHeadBytes));
      if (consumed_ == before) break;
    } else {
      const std::size_t asked = want - got;
      const std::size_t n = ReadOn(fd_, out + got, asked);
      consumed_ += n;
      position_ += static_cast<sf_count_t>(n);
      got += n;
      ended_ = n < asked;
      break;
    }
  }
  return static_cast<sf_count_t>(got);
}

void InputBytes::FillHead(uint64_t end) {
  end = std::min<uint64_t>(end, kStreamHeadBytes);
  if (ended_ || consumed_ >= end || consumed_ != head_.size()) return;
  const std::size_t start = head_.size();
  head_.resize(static_cast<std::size_t>(end));
  const std::size_t got = ReadOn(fd_, head_.data() + start, head_.size() - start);
  head_.resize(start + got);
  consumed_ = head_.size();
  ended_ = consumed_ < end;
}

bool InputBytes::PeekAt(uint64_t offset, unsigned char *out, std::size_t count) {
  if (AvailableFrom(offset, count) < count) return false;
  if (stream_) {
    std::memcpy(out, head_.data() + offset, count);
    return true;
  }
  return ReadAt(fd_, base_ + offset, out, count) == count;
}

uint64_t InputBytes::AvailableFrom(uint64_t offset, uint64_t want) {
  if (!stream_) return offset < size_ ? std::min(want, size_ - offset) : 0;
  if (offset > kStreamHeadBytes || want > kStreamHeadBytes - offset) FillHead(kStreamHeadBytes);
  else FillHead(offset + want);
  return offset < head_.size() ? std::min<uint64_t>(want, head_.size() - offset) : 0;
}

const InputBytes::Text *InputBytes::FindText(const char *tag) const {
  for (const Text &t : texts_)
    if (std::strcmp(t.tag, tag) == 0) return &t;
  return nullptr;
}

void InputBytes::ReadInfoTexts(uint64_t body, uint64_t end) {
  unsigned char head[8];
  for (int entries = 0; body + sizeof head <= end && entries < kMaxChunks && PeekAt(body, head, sizeof head) &&
                        PrintableName(head);
       ++entries) {
    const uint32_t length = Le32(head + 4);
    const uint64_t text_at = body + sizeof head;
    if (length > end - text_at) break;
    if (Is(head, "INAM") || Is(head, "IART") || Is(head, "ICOP") || Is(head, "ICMT") || Is(head, "IPRD")) {
      Text text{{}, {}, length};
      std::memcpy(text.tag, head, 4);
      if (length <= kMaxTextBytes) {
        std::string stored(length, '\0');
        if (!PeekAt(text_at, reinterpret_cast<unsigned char *>(stored.data()), length)) break;
        text.text = stored.substr(0, std::strlen(stored.c_str()));
      }
      texts_.push_back(std::move(text));
    }
    body = text_at + length + (length & 1);
  }
}

bool InputBytes::CheckLayout(std::string &error) {
  unsigned char riff[12];
  if (!PeekAt(0, riff, sizeof riff)) return true;
  const bool little = Is(riff, "RIFF") || Is(riff, "RF64");
  const bool big = Is(riff, "RIFX") || Is(riff, "FORM");
  const bool known_form = Is(riff + 8, "WAVE") || Is(riff + 8, "AIFF") || Is(riff + 8, "AIFC");
  if (!(little || big) || !known_form) return true;
  const char *audio = Is(riff, "FORM") ? "SSND" : "data";
  uint64_t at = sizeof riff;
  unsigned char head[8];
  for (int chunks = 0;; ++chunks) {
    if (!PeekAt(at, head, sizeof head)) {
      // A name with less than its size after it: libsndfile reads the size
      // from beyond the end (and allocated gigabytes for a LIST so cut).
      if (AvailableFrom(at, sizeof head) >= 4 && PeekAt(at, head, 4) && PrintableName(head)) {
        error = "the " + std::string(reinterpret_cast<const char *>(head), 4) + " chunk at byte " +
                std::to_string(at) + " is cut inside its header";
        return false;
      }
      return true;
    }
    if (!PrintableName(head)) {
      // A file's walk may end in the zeros after its last chunk. A
      // stream's reaches its audio first: before it, libsndfile would
      // search on byte by byte for a name, into bytes it cannot seek back
      // over, and read what it takes for a chunk (gigabytes, from a
      // 100-byte stream).
      if (!stream_) return true;
      error = "no chunk name at byte " + std::to_string(at) + ", before the " + audio + " chunk";
      return false;
    }
    const std::string name(reinterpret_cast<const char *>(head), 4);
    if (chunks >= kMaxChunks) {
      error = "more than " + std::to_string(kMaxChunks) + " chunks: not an audio file";
      return false;
    }
    const uint64_t size = little ? Le32(head + 4) : Be32(head + 4);
    const uint64_t body = at + sizeof head;
    // The audio data may run past the end (a cut file, or the sizes a
    // stream writes before it knows them): libsndfile reads what is there.
    // A stream's walk ends at it: what follows is the audio.
    if (name == audio && stream_) {
      audio_start_ = body;
      return true;
    }
    if (name == audio && AvailableFrom(body, size) < size) return true;
    if (AvailableFrom(body, size) < size) {
      if (stream_ && !ended_)
        error = "the " + name + " chunk at byte " + std::to_string(at) + " holds " + std::to_string(size) +
                " bytes; a stream is read with at most " + std::to_string(kStreamHeadBytes >> 20) +
                " MiB before its audio data";
      else
        error = "the " + name + " chunk at byte " + std::to_string(at) + " claims " + std::to_string(size) +
                " bytes, past the end of the input (" + std::to_string(AvailableFrom(body, size)) + " follow)";
      return false;
    }
    unsigned char list[4];
    if (little && name == "LIST" && size >= 4 && PeekAt(body, list, 4) && Is(list, "INFO"))
      ReadInfoTexts(body + 4, body + size);
    at = body + size + (size & 1);
  }
}

}  // namespace vqf::tools

// The bytes of an audio input as libsndfile reads them, through its virtual
// I/O: every read the library makes goes through here, so that none goes
// past the end of the file, and the layout of a RIFF or AIFF file is
// checked before the library parses it (a chunk that claims more bytes
// than the file holds kept libsndfile's header parser busy for minutes).
//
// A regular file is read at any offset, in blocks of 64 KiB; anything else
// (a pipe, a terminal, a character device) is a stream: read once, front to
// back, its first megabyte kept so that the header can be read again.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vqf::tools {

class InputBytes {
 public:
  InputBytes() = default;
  ~InputBytes();
  InputBytes(const InputBytes &) = delete;
  InputBytes &operator=(const InputBytes &) = delete;

  // path "-" is standard input (left open at the end). False with the
  // reason in error when it cannot be opened or is a directory.
  bool Open(const std::string &path, std::string &error);

  // False, with the reason, when the bytes begin as a RIFF (RIFF, RIFX,
  // RF64) or AIFF (FORM) file whose chunks no reader should walk: a chunk
  // other than the audio data that claims more bytes than the file holds,
  // or more than kMaxChunks chunks. Anything else is left to libsndfile.
  bool CheckLayout(std::string &error);

  bool is_stream() const { return stream_; }

  // A text of a RIFF INFO list that CheckLayout met (INAM, IART, ICOP,
  // ICMT, IPRD): read up to kMaxTextBytes, where libsndfile leaves out all of
  // one longer than a few kilobytes. Null when there was none.
  struct Text {
    char tag[5];
    std::string text;
    uint32_t bytes;  // as stored; more than kMaxTextBytes: not read
  };
  const Text *FindText(const char *tag) const;
  static constexpr uint32_t kMaxTextBytes = 64 * 1024;

  // The callbacks for sf_open_virtual, with this object as its user data.
  static SF_VIRTUAL_IO Callbacks();

  // A real file holds a few dozen chunks; ten thousand are no audio file
  // but a walk of one 8-byte header after another.
  static constexpr int kMaxChunks = 10000;
  // What a stream keeps of its beginning: any header fits.
  static constexpr std::size_t kStreamHeadBytes = 1 << 20;

  // The virtual I/O calls, as libsndfile makes them.
  sf_count_t Length() const;
  sf_count_t Seek(sf_count_t offset, int whence);
  sf_count_t Read(void *destination, sf_count_t count);
  sf_count_t Tell() const { return position_; }

 private:
  sf_count_t ReadFile(unsigned char *out, sf_count_t count);
  sf_count_t ReadStream(unsigned char *out, sf_count_t count);
  // Reads the stream on into head_ until it holds end bytes (or the
  // stream ends, or the head is full); a read error ends the stream.
  void FillHead(uint64_t end);
  // count bytes at offset, or false when fewer are there.
  bool PeekAt(uint64_t offset, unsigned char *out, std::size_t count);
  // The texts of the INFO list whose entries are at [body, end), walked
  // as the chunks are.
  void ReadInfoTexts(uint64_t body, uint64_t end);
  // Bytes known to exist from offset on, up to want: all of a file's,
  // what a stream delivers into its head.
  uint64_t AvailableFrom(uint64_t offset, uint64_t want);

  int fd_ = -1;
  bool owns_fd_ = false;
  bool stream_ = false;
  uint64_t base_ = 0;       // a regular file's offset where the input starts
  uint64_t size_ = 0;       // of a regular file, from base_
  int64_t position_ = 0;    // where the next read starts
  // A regular file: the block last read, from block_start_.
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  std::vector<unsigned char> block_;
  uint64_t block_start_ = 0;
  // A stream: its first bytes while they fit in kStreamHeadBytes, and how
  // many bytes were read from it in all.
  std::vector<unsigned char> head_;
  uint64_t consumed_ = 0;
  bool ended_ = false;
  uint64_t audio_start_ = 0;  // of a stream whose header CheckLayout walked

  std::vector<Text> texts_;
};

}  // namespace vqf::tools

/*
 * Opens a decoder for one coding mode with the codebook tables its stream was coded with, then
 * turns coded frames into finished sample blocks. OpenFrameSession settles the wanted table
 * identity, then starts the decoder from the given path or from the first fitting database; a
 * failed open leaves s.frames null. DecodeFrameBits needs an open session and takes a frame
 * through bounds check, bit reading, spectrum, optional post-filter and synthesis, in that order.
 * PrerollFrames touches no session: it only lists the frames that rebuild the histories after a
 * reset.
 */
#include "decoder/frame_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "decoder/frame_reader.h"
#include "modes/codebook_identity.h"
#include "stream/frame_layout.h"

namespace vqf {
namespace {

// The text of an errno value; strerror_r (the GNU form, which returns the
// text) because decoders may fail on several threads at once.
struct ErrorText {
  explicit ErrorText(int error) : text(strerror_r(error, buffer, sizeof buffer)) {}
  char buffer[128];
  // May point into buffer or at a string of the library's own, so it is read only while this
  // object lives.
  const char *text;
};

bool CodebookReadable(Status &status, const char *path) {
  bool not_regular = false;
  const int fd = OpenCodebookFile(path, not_regular);
  if (fd < 0) {
    Report(status, "codebook database '%s': %s", path, not_regular ? "not a regular file" : ErrorText(errno).text);
    return false;
  }
  ::close(fd);
  return true;
}

// The identity the tables must have: the one the stream names, or for one
// that names none, that of the first released database.
uint64_t WantedIdentity(const StreamMode &m) {
  if (m.has_tables_identity) return m.tables_identity;
  uint64_t identity = 0;
  // The lookup goes by bitrate per channel: stereo (channel_mode 1) at 96 kbit/s in total asks for
  // 48.
  FirstReleaseIdentity(m.rate_code, m.bitrate_total / (m.channel_mode + 1), identity);
  return identity;
}

int StartCode(FrameSession &s, DecoderStart start) {
  if (start == DecoderStart::kStarted) return 0;
  // A decoder whose start failed is dropped, so that non-null frames mean a usable one.
  s.frames.reset();
  return start == DecoderStart::kCodebooks || start == DecoderStart::kOtherTables ? kDecodeCodebook : kDecodeHeader;
}

DecoderStart StartFrom(Status &status, FrameSession &s, const StreamMode &m, const char *path) {
  return StartFrameDecoder(status, m.channel_mode, m.rate_code, m.bitrate_total, path, s.tables_identity, *s.frames);
}

// The first database of places whose tables are the stream's; the others
// are passed over in silence, and the refusal names where it looked.
int StartFromPlaces(FrameSession &s, const StreamMode &m, const CodebookPlaces &places) {
  const std::vector<std::string> databases = DatabasesIn(places);
  for (const std::string &path : databases) {
    // Each database gets a status of its own, which keeps the messages of those passed over out of
    // the session's.
    Status trial;
    const DecoderStart start = StartFrom(trial, s, m, path.c_str());
    // Only an unusable database or one with other tables moves the search on; any other failure
    // ends it and is reported.
    if (start == DecoderStart::kCodebooks || start == DecoderStart::kOtherTables) continue;
    if (start != DecoderStart::kStarted) ReportText(s.status, trial.LastMessage);
    if (start == DecoderStart::kStarted) s.codebook_path = path;
    return StartCode(s, start);
  }
  Report(s.status,
         "no codebook database at hand holds the tables this file was coded with (%s for %d kHz at %d kbit/s per "
         "channel%s): looked in %s and %s, %zu database%s; give the path of the database it was coded with",
         IdentityText(s.tables_identity).text, m.rate_code, m.bitrate_total / (m.channel_mode + 1),
         m.has_tables_identity ? "" : ", the first released tables, as the file names none", places.beside,
         places.data, databases.size(), databases.size() == 1 ? "" : "s");
  // The passed-over trials skipped StartCode, so the decoder they shared is dropped here.
  s.frames.reset();
  return kDecodeCodebook;
}

}  // namespace

bool DecoderCodebookPlaces(CodebookPlaces &places) {
  return CodebookPlacesOf(reinterpret_cast<const void *>(&DecoderCodebookPlaces), places);
}

int OpenFrameSession(FrameSession &s, const StreamMode &m, const char *codebook_path, const CodebookPlaces *places) {
  ResetStatus(s.status);
  s.frames.reset();
  s.codebook_path.clear();
  s.tables_identity = WantedIdentity(m);
  CodebookPlaces own;
  if (codebook_path == nullptr && places == nullptr) {
    if (!DecoderCodebookPlaces(own)) {
      Report(s.status, "cannot find the directory of the decoder library to look for codebook databases");
      return kDecodeCodebook;
    }
    // own is declared outside this block because places must stay valid until the search below.
    places = &own;
  }
  if (codebook_path != nullptr && !CodebookReadable(s.status, codebook_path)) return kDecodeCodebook;
  s.frames.reset(new (std::nothrow) FrameDecoder);
  if (s.frames == nullptr) {
    Report(s.status, "no memory for the decoder's tables");
    return kDecodeMemory;
  }
  if (codebook_path == nullptr) return StartFromPlaces(s, m, *places);
  s.codebook_path = codebook_path;
  return StartCode(s, StartFrom(s.status, s, m, codebook_path));
}

void ResetFrameSession(FrameSession &s) {
  if (s.frames != nullptr) ResetFrameHistories(*s.frames);
}

int DecodeFrameBits(FrameSession &s, const uint8_t *bytes, std::size_t size, uint64_t bit, int64_t frame) {
  FrameDecoder &d = *s.frames;
  const uint64_t bits = static_cast<uint64_t>(d.mode.FrameBits);
  // The first test keeps the unsigned subtraction from wrapping. With 10 bytes and bit 60, 20 bits
  // remain, so a 24-bit frame is refused.
  if (bit > 8 * static_cast<uint64_t>(size) || 8 * static_cast<uint64_t>(size) - bit < bits) {
    Report(s.status, "frame %lld at bit %llu: its %llu bits are not within the %zu bytes given",
           static_cast<long long>(frame), static_cast<unsigned long long>(bit),
           static_cast<unsigned long long>(bits), size);
    return kDecodeTruncated;
  }
  // Runs before any history advances, so a refused window type leaves the predictors as they were.
  if (!ReadFrameIndices(d.mode, d.shared->tables, bytes, bit, s.indices)) {
    Report(s.status, "frame %lld (bit %llu): window type %d is above 8", static_cast<long long>(frame),
           static_cast<unsigned long long>(bit), s.indices.WindowType);
    return kDecodeFrame;
  }
  // A thread's frame scratch is made at its first frame; no memory for it
  // refuses the frame (the exception goes no further).
  try {
    DecodeFrameSpectrum(d, s.indices);
  } catch (const std::bad_alloc &) {
    Report(s.status, "frame %lld: no memory for this thread's frame scratch", static_cast<long long>(frame));
    return kDecodeMemory;
  }
  // Must come before the synthesis, which reads the spectrum that this changes.
  if (s.postfilter) PostFilterDecodedFrame(d, s.indices);
  return SynthesizeDecodedFrame(s.status, d, s.indices.WindowType) ? 1 : 0;
}

int WindowTypeAt(const uint8_t *bytes, std::size_t size, uint64_t bit) {
  if (bytes == nullptr || bit > 8 * static_cast<uint64_t>(size) ||
      8 * static_cast<uint64_t>(size) - bit < static_cast<uint64_t>(kWindowTypeBits))
    return kDecodeTruncated;
  StreamBitReader reader(bytes, bit);
  return static_cast<int>(reader.Read(kWindowTypeBits));
}

int PrerollFrames(int64_t target, WindowTypeSource window_type, void *context, int64_t *frames) {
  // For target 7 the run is 3 .. 6. If frames 2 and 1 are long and 0 is short, the look back keeps
  // 2 and 0, and frames becomes 0, 2, 3, 4, 5, 6.
  const int64_t run_start = target > kPrerollRun ? target - kPrerollRun : 0;
  bool found[kBarkFamilies] = {};
  int64_t earlier[kBarkFamilies];
  int earlier_count = 0;
  // A family that never occurs takes this search back to frame 0, one window_type call per frame.
  for (int64_t f = run_start - 1; f >= 0 && earlier_count < kBarkFamilies; --f) {
    const int type = window_type(context, f);
    if (type < 0) break;
    const int family = static_cast<int>(FamilyOf(type));
    if (found[family]) continue;
    found[family] = true;
    earlier[earlier_count++] = f;
  }
  int count = 0;
  // The look back found the newest first, so it is copied in reverse to ascend.
  for (int i = earlier_count - 1; i >= 0; --i) frames[count++] = earlier[i];
  for (int64_t f = run_start; f < target; ++f) frames[count++] = f;
  return count;
}

}  // namespace vqf

// Audio input of the encoder tool and the trainer: any file or stream
// libsndfile reads (or raw PCM), brought to the channel count and rate of
// the chosen mode and handed out in blocks of interleaved 16-bit samples.
// libsndfile reads through tools/input_bytes.h, which bounds and checks
// every read it makes.
#pragma once

#include <sndfile.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/input_bytes.h"
#include "tools/resampler.h"

namespace vqf::tools {

struct RawFormat {
  int rate = 0;      // > 0 selects raw 16-bit little-endian PCM input
  int channels = 0;
};

// A text field of the input that libsndfile found but did not read, being
// longer than it takes (a few kilobytes in a WAV LIST chunk).
struct UnreadText {
  int which;        // SF_STR_TITLE, SF_STR_COMMENT, ...
  std::string tag;  // as the file names it, e.g. "ICMT"
  long long bytes;
};

class AudioSource {
 public:
  // path "-" reads standard input.
  bool Open(const std::string &path, const RawFormat &raw, std::string &error);

  int rate() const { return info_.samplerate; }
  int channels() const { return info_.channels; }
  // Frames at the input rate; 0 when unknown (a pipe).
  long long frames() const { return info_.frames > 0 && info_.frames < (1LL << 60) ? info_.frames : 0; }
  // The input's text field, or "" (SF_STR_TITLE, SF_STR_ARTIST, ...).
  std::string Text(int which) const;

  // Text fields the input holds but libsndfile left out.
  const std::vector<UnreadText> &unread_texts() const { return unread_texts_; }
  // For a file whose audio data ends before its header says: the data bytes
  // announced and present (from libsndfile's log); else announced = 0.
  long long announced_data_bytes() const { return announced_bytes_; }
  long long present_data_bytes() const { return present_bytes_; }
  // Whether a stream (which libsndfile cannot measure beforehand) gave fewer
  // frames than its header announced; known once Read has delivered all.
  // A size that a writer to a pipe puts in before it knows the length (the
  // 32-bit field at or near its end) is no announcement.
  bool ended_early() const {
    return frames() > 0 && !placeholder_size_ && drained_input_ && consumed_ < frames();
  }

  // Downmix (mono: the channel mean; more than two channels: even channels
  // to the left, odd ones to the right) and resampling to the output.
  bool Configure(int output_channels, int output_rate, std::string &error);

  // Up to frames frames at the output rate and channel count, rounded and
  // clipped to 16 bits. Returns the frames delivered; fewer only at the end.
  long long Read(short *out, long long frames);

  // Input frames consumed so far (for progress).
  long long consumed() const { return consumed_; }

 private:
  bool Refill();
  void ReadLog();
  // Whether the text of this INFO tag was read whole from the file.
  bool ReadWhole(const char *tag) const;
  long long ReadDirect(short *out, long long frames);
  // Up to frames frames at the input's rate and channel count, as float
  // (full scale 1.0), NaN as 0.
  long long ReadFloat(float *out, long long frames);

  InputBytes bytes_;  // outlives file_, which reads through it
  std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> file_{nullptr, sf_close};
  SF_INFO info_{};
  int output_channels_ = 0;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> input_;    // one read of the file, interleaved
  std::vector<float> mixed_;    // after the downmix
  std::vector<float> pending_;  // converted, not yet handed out
  std::size_t pending_start_ = 0;
  long long consumed_ = 0;
  int read_frames_ = 0;  // input frames of one read (Configure)
  bool drained_ = false;
  bool drained_input_ = false;  // a read found the end of the input
  std::vector<UnreadText> unread_texts_;
  long long announced_bytes_ = 0;
  long long present_bytes_ = 0;
  bool placeholder_size_ = false;
  // 16-bit input already at the output's rate and channel count: read as
  // stored, since through float and back it gives the same samples.
  bool direct_ = false;
};

}  // namespace vqf::tools

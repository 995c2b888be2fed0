// Streaming sample-rate conversion of interleaved float audio (libsoxr,
// high quality), for the command-line tools.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct soxr;

namespace vqf::tools {

// The sampling rates, in Hz, that the tools take in and give out: below a
// kilohertz a file is no audio the modes (8000 Hz and up) can sensibly be
// made from (100 samples at 1 Hz would become 100 s of sound), and 768 kHz
// is the highest rate audio interfaces record at.
constexpr int kLowestRate = 1000;
constexpr int kHighestRate = 768000;

class Resampler {
 public:
  // A pass-through when the rates are equal.
  Resampler(double input_rate, double output_rate, int channels);
  ~Resampler();
  Resampler(const Resampler &) = delete;
  Resampler &operator=(const Resampler &) = delete;

  // Empty when the converter could be created; else what went wrong.
  const std::string &error() const { return error_; }

  // Converts frames of input (channels interleaved) and appends what comes
  // out to output. With input null, drains the converter's delay line.
  bool Process(const float *input, std::size_t frames, std::vector<float> &output);

 private:
  soxr *converter_ = nullptr;
  int channels_;
  double ratio_;
  std::string error_;
};

}  // namespace vqf::tools

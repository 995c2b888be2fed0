/*
 * Converts interleaved float blocks through one libsoxr stream, appending to the caller's vector.
 * The converter stays null for equal rates, where samples pass unchanged, and after a failed
 * creation, where error_ makes Process return false. Blocks go in stream order, and a call with
 * null input comes last.
 */
#include "tools/resampler.h"

#include <soxr.h>

namespace vqf::tools {

Resampler::Resampler(double input_rate, double output_rate, int channels)
    : channels_(channels), ratio_(output_rate / input_rate) {
  if (input_rate == output_rate) return;
  soxr_error_t error = nullptr;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  converter_ = soxr_create(input_rate, output_rate, static_cast<unsigned>(channels), &error, nullptr, &quality,
                           nullptr);
  if (error != nullptr) error_ = error;
}

Resampler::~Resampler() {
  if (converter_ != nullptr) soxr_delete(converter_);
}

bool Resampler::Process(const float *input, std::size_t frames, std::vector<float> &output) {
  if (converter_ == nullptr) {
    if (input != nullptr) output.insert(output.end(), input, input + frames * channels_);
    return error_.empty();
  }
  // Room for the converted block plus the filter's delay when draining.
  const std::size_t room = static_cast<std::size_t>(frames * ratio_) + 4096;
  std::size_t done_in = 0, done_out = 0;
  // With input, the loop runs until every frame is consumed; when draining, until a pass yields
  // nothing. Halving the rate of 1024 frames gives room for 512 + 4096 = 4608 frames per pass.
  do {
    const std::size_t start = output.size();
    output.resize(start + room * channels_);
    soxr_error_t error = soxr_process(converter_, input, frames, &done_in, output.data() + start, room, &done_out);
    output.resize(start + done_out * channels_);
    if (error != nullptr) {
      error_ = error;
      return false;
    }
    if (input != nullptr) {
      input += done_in * channels_;
      frames -= done_in;
    }
  } while ((input != nullptr && frames > 0) || (input == nullptr && done_out > 0));
  return true;
}

}  // namespace vqf::tools

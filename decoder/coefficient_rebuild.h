// The transform spectrum of a frame from its decoded parts. The encoder
// flattened X into F = X E - Y, divided F by the bark envelope V and
// normalised it by 1024 / (L + 0.1); the quantizer's gain g = L / 1024 and
// the re-quantized block gain v then give q = r v ~ F / V, so
//   X = (q V + Y) / E.
// Both sides compute it with the same float operations: the decoder from
// the words of a frame (RebuildBlockSpectrum, straight from the shapes and
// gains), the encoder's tests from the encoder's own arrays
// (RebuildSpectrum, from q as DecodedSpectrum gives it).
#pragma once

namespace vqf {

// The inputs of one frame, count values each (Channels x N, channel after
// channel, blocks one after the other).
struct SpectrumParts {
  const float *normalised;        // q = r x v: the quantizer's decoded spectrum
  const float *bark_envelope;     // V
  const float *peak;              // Y, in the flattened scale; zero in short and medium frames
  const float *inverse_envelope;  // E = 2 |A|^2 of the quantized LPC filter, positive
};

// spectrum[i] = (q[i] V[i] + Y[i]) / E[i], i < count.
void RebuildSpectrum(int count, const SpectrumParts &parts, float *spectrum);

// The same with q formed on the way, q[p] = shape[p] x gain[b] for p in
// block b (blocks of block_length values one after the other, as the
// quantizer's layout orders them); parts.normalised is not read.
void RebuildBlockSpectrum(int blocks, int block_length, const float *shape, const float *gain,
                          const SpectrumParts &parts, float *spectrum);

}  // namespace vqf

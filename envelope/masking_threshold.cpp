#include "envelope/masking_threshold.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/cpu_features.h"
#include "envelope/masking_threshold_internal.h"

namespace vqf {
namespace {

constexpr double kPartitionsPerBark = 2.0;
// Power factors between neighbouring partitions: 10 dB per bark towards
// higher frequencies, 25 dB per bark towards lower ones.
constexpr double kSpreadUp = 0.31622776601683794;     // 10^(-10 / 2 / 10)
constexpr double kSpreadDown = 0.056234132519034911;  // 10^(-25 / 2 / 10)
constexpr double kThresholdRange = 1e-3;              // 30 dB below the block's highest threshold
// 50 dB below the highest threshold of a short or medium frame's loudest
// block: only a guard, since a quiet block's error is already scaled down
// by its own gain. Without it a silent block's threshold is the power
// guard, its weights some 350 times a loud block's, and the frame's bits go
// to the silence: a click track at 44 kHz stereo 96 kbit/s came back at
// 1.0 dB SNR (10.2 dB with the floor; PEAQ -3.47 -> -0.77). 30 and 40 dB
// gain as much on clicks and lose up to 0.2 on decaying notes at 44 kHz
// mono; 60 dB keeps less of the gain.
constexpr double kGroupThresholdRange = 1e-5;
constexpr double kPowerGuard = 1e-9;                  // a silent block still divides

// Critical-band rate of a frequency in Hz (Zwicker and Terhardt).
double Bark(double hz) { return 13.0 * std::atan(0.00076 * hz) + 3.5 * std::atan((hz / 7500.0) * (hz / 7500.0)); }

void BuildPartitions(double sampling_frequency, int length, uint8_t *partition, int &partitions) {
  partitions = 0;
  for (int k = 0; k < length; ++k) {
    const double hz = (k + 0.5) * sampling_frequency / (2.0 * length);
    int p = static_cast<int>(Bark(hz) * kPartitionsPerBark);
    if (p >= kMaxMaskingPartitions) p = kMaxMaskingPartitions - 1;
    partition[k] = static_cast<uint8_t>(p);
    if (p + 1 > partitions) partitions = p + 1;
  }
}

}  // namespace

void BuildMaskingTables(const ModeParameters &mode, MaskingTables &tables) {
  const int lengths[3] = {mode.FrameLength, mode.ShortLength, mode.MediumLength};
  for (int family = 0; family < 3; ++family)
    BuildPartitions(mode.SamplingFrequency, lengths[family], tables.partition[family], tables.partitions[family]);
}

namespace {

// The threshold of every partition of the family, held at the floor, for
// Blocks blocks at once: each block's sums and recursions in the order of
// one block's, the blocks' chains of dependent additions side by side.
// floor_from[b] raises block b's floor to kGroupThresholdRange below it
// where that is the higher (0 leaves the block's own floor); highest_out,
// when given, receives each block's highest threshold before the floor.
template <int Blocks>
void PartitionThresholds(const MaskingTables &tables, BlockFamily family, int length, const float *const *power,
                         const double *floor_from, double (*threshold)[kMaxMaskingPartitions],
                         double *highest_out = nullptr) {
  const int f = static_cast<int>(family);
  const uint8_t *partition = tables.partition[f];
  const int partitions = tables.partitions[f];
  double energy[Blocks][kMaxMaskingPartitions] = {};
  int bins[kMaxMaskingPartitions] = {};
#if defined(__x86_64__)
  const bool sse2 = Simd().sse2;
#endif
  // Partitions come in runs of neighbouring bins: a run's sum is held in a
  // register rather than added to memory bin after bin (the same additions
  // in the same order).
  for (int k = 0; k < length;) {
    const int p = partition[k];
    const int start = k;
    while (k < length && partition[k] == p) ++k;
#if defined(__x86_64__)
    // One block: this run and the next side by side, in the two lanes of
    // one register while both last (neighbouring runs are of different
    // partitions, each summed in bin order as above).
    if (Blocks == 1 && k < length && sse2) {
      const int q = partition[k];
      const int middle = k;
      while (k < length && partition[k] == q) ++k;
      SumNeighbouringRunsSse2(power[0], start, middle, k, energy[0][p], energy[0][q]);
      bins[p] += middle - start;
      bins[q] += k - middle;
      continue;
    }
#endif
    double sum[Blocks];
    for (int b = 0; b < Blocks; ++b) sum[b] = energy[b][p];
    for (int i = start; i < k; ++i)
      for (int b = 0; b < Blocks; ++b) sum[b] += power[b][i];
    for (int b = 0; b < Blocks; ++b) energy[b][p] = sum[b];
    bins[p] += k - start;
  }
  // Spreading as two first-order recursions over the partitions: the sum
  // of both minus the partition's own energy, which both include.
  double upward[Blocks][kMaxMaskingPartitions];
  double running[Blocks];
  for (int b = 0; b < Blocks; ++b) running[b] = 0.0;
  for (int p = 0; p < partitions; ++p)
    for (int b = 0; b < Blocks; ++b) upward[b][p] = running[b] = energy[b][p] + kSpreadUp * running[b];
  double spread[Blocks][kMaxMaskingPartitions];
  double highest[Blocks];
  for (int b = 0; b < Blocks; ++b) highest[b] = running[b] = 0.0;
  for (int p = partitions - 1; p >= 0; --p) {
    for (int b = 0; b < Blocks; ++b) {
      running[b] = energy[b][p] + kSpreadDown * running[b];
      spread[b][p] = bins[p] > 0 ? (upward[b][p] + running[b] - energy[b][p]) / bins[p] : 0.0;
      if (spread[b][p] > highest[b]) highest[b] = spread[b][p];
    }
  }
  for (int b = 0; b < Blocks; ++b) {
    if (highest_out != nullptr) highest_out[b] = highest[b];
    const double own = highest[b] * kThresholdRange, group = floor_from[b] * kGroupThresholdRange;
    const double lowest = (group > own ? group : own) + kPowerGuard;
    for (int p = 0; p < partitions; ++p) threshold[b][p] = spread[b][p] > lowest ? spread[b][p] : lowest;
  }
}

// T^-exponent of the partitions and then of the bins of one block.
// Partitions held at the floor share one threshold, often a third of a
// block's in runs at its top: the power of a run of equal thresholds
// (equal bits, so that no NaN or signed zero is taken for another) is
// computed once.
void WeightsOfThresholds(const MaskingTables &tables, BlockFamily family, int length, const double *partition_threshold,
                         double exponent, float *weight) {
  const int f = static_cast<int>(family);
  float partition_weight[kMaxMaskingPartitions];
  for (int p = 0; p < tables.partitions[f]; ++p) {
    const bool repeated =
        p > 0 && std::memcmp(&partition_threshold[p], &partition_threshold[p - 1], sizeof(double)) == 0;
    partition_weight[p] =
        repeated ? partition_weight[p - 1] : static_cast<float>(std::pow(partition_threshold[p], -exponent));
  }
  const uint8_t *partition = tables.partition[f];
  for (int k = 0; k < length; ++k) weight[k] = partition_weight[partition[k]];
}

constexpr double kOwnFloors[2] = {0.0, 0.0};

}  // namespace

void BlockMaskingThreshold(const MaskingTables &tables, BlockFamily family, int length, const float *power,
                           float *threshold) {
  double partition_threshold[1][kMaxMaskingPartitions];
  PartitionThresholds<1>(tables, family, length, &power, kOwnFloors, partition_threshold);
  const uint8_t *partition = tables.partition[static_cast<int>(family)];
  for (int k = 0; k < length; ++k) threshold[k] = static_cast<float>(partition_threshold[0][partition[k]]);
}

double HighestMaskingThreshold(const MaskingTables &tables, BlockFamily family, int length, const float *power) {
  double partition_threshold[1][kMaxMaskingPartitions];
  double highest;
  PartitionThresholds<1>(tables, family, length, &power, kOwnFloors, partition_threshold, &highest);
  return highest;
}

void BlockMaskingWeights(const MaskingTables &tables, BlockFamily family, int length, const float *power,
                         double exponent, float *weight, double floor_from) {
  double partition_threshold[1][kMaxMaskingPartitions];
  PartitionThresholds<1>(tables, family, length, &power, &floor_from, partition_threshold);
  WeightsOfThresholds(tables, family, length, partition_threshold[0], exponent, weight);
}

void BlockMaskingWeightsPair(const MaskingTables &tables, BlockFamily family, int length, const float *power0,
                             const float *power1, double exponent, float *weight0, float *weight1,
                             const double floor_from[2]) {
  const float *const power[2] = {power0, power1};
  double partition_threshold[2][kMaxMaskingPartitions];
  PartitionThresholds<2>(tables, family, length, power, floor_from != nullptr ? floor_from : kOwnFloors,
                         partition_threshold);
  WeightsOfThresholds(tables, family, length, partition_threshold[0], exponent, weight0);
  WeightsOfThresholds(tables, family, length, partition_threshold[1], exponent, weight1);
}

}  // namespace vqf

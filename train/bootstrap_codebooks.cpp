#include "train/bootstrap_codebooks.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace vqf {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kShapeCodewordDeviation = 1024.0;

// mt19937 is fixed by the standard; the conversions below are our own, so
// the database is the same on every platform and library.
class Generator {
 public:
  explicit Generator(uint32_t seed) : engine_(seed) {}
  // Uniform in [0, 1) with 24 bits.
  double Uniform() { return static_cast<double>(engine_() >> 8) * (1.0 / 16777216.0); }
  // Zero mean, unit variance: the sum of twelve uniforms less six.
  double Gaussian() {
    double sum = 0;
    for (int i = 0; i < 12; ++i) sum += Uniform();
    return sum - 6.0;
  }

 private:
  std::mt19937 engine_;
};

// First-stage LSP codewords: p frequencies ascending in (0, pi). Each row
// jitters a uniform grid by up to 40 % of the spacing, then warps it toward
// low frequencies by a row-dependent amount, so the book spreads over the
// range that speech and music envelopes take.
void FirstStageLsp(Generator &rng, int order, float *row) {
  const double spacing = kPi / (order + 1);
  const double warp = 0.7 + 0.6 * rng.Uniform();
  for (int i = 0; i < order; ++i) {
    double grid = (i + 1 + 0.4 * (rng.Uniform() - 0.5)) * spacing / kPi;  // in (0, 1), ascending
    row[i] = static_cast<float>(kPi * std::pow(grid, warp));
  }
}

std::vector<float> LspTable(Generator &rng, const ModeParameters &m) {
  const int p = m.LspOrder;
  std::vector<float> values(static_cast<std::size_t>(m.NC0 + m.NC1 + m.LspModes) * p);
  float *row = values.data();
  for (int r = 0; r < m.NC0; ++r, row += p) FirstStageLsp(rng, p, row);
  // Second stage: corrections of a few hundredths of a radian.
  for (int r = 0; r < m.NC1; ++r, row += p)
    for (int i = 0; i < p; ++i) row[i] = static_cast<float>(0.02 * rng.Gaussian());
  // Predictor rows: mode 0 predicts weakly, mode 1 strongly; all in [0, 1).
  for (int r = 0; r < m.LspModes; ++r, row += p)
    for (int i = 0; i < p; ++i) row[i] = static_cast<float>(0.2 + 0.4 * r + 0.1 * rng.Uniform());
  return values;
}

std::vector<float> GaussianTable(Generator &rng, TableShape shape, double deviation) {
  std::vector<float> values(static_cast<std::size_t>(shape.vectors) * shape.length);
  for (float &v : values) v = static_cast<float>(deviation * rng.Gaussian());
  return values;
}

DatabaseMode BootstrapMode(int record_index) {
  const ModeParameters mode = ModeForTables(record_index);
  DatabaseMode out{mode.SamplingRateCode, mode.BitratePerChannel, {}};
  for (int slot = 0; slot < kCodebookSlots; ++slot) {
    Generator rng(0x56514600u + 16u * static_cast<uint32_t>(record_index) + static_cast<uint32_t>(slot));
    const TableShape shape = CodebookTableShape(mode, slot);
    if (slot == kSlotLsp) {
      out.tables[slot] = LspTable(rng, mode);
    } else if (slot >= kSlotBarkLong) {
      // Bark-envelope codewords: relative band-level corrections around 0.
      out.tables[slot] = GaussianTable(rng, shape, 0.3);
    } else if (slot == kSlotPeak) {
      // The peak shape is coded after division by its own level: unit variance.
      out.tables[slot] = GaussianTable(rng, shape, 1.0);
    } else {
      // The interleaved shapes meet a spectrum that the power stage has
      // normalised to an rms near 1024, and their 16-bit copies keep only
      // whole numbers: codewords of that scale.
      out.tables[slot] = GaussianTable(rng, shape, kShapeCodewordDeviation);
    }
  }
  return out;
}

}  // namespace

std::vector<DatabaseMode> BootstrapDatabase() {
  std::vector<DatabaseMode> modes;
  for (int i = 0; i < kModeCount; ++i) modes.push_back(BootstrapMode(i));
  return modes;
}

}  // namespace vqf

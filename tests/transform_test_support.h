// Pieces shared by the tests of the forward and inverse transforms.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "analysis/fft.h"
#include "modes/mode_params.h"

namespace vqf::test {

inline std::unique_ptr<FftTables> MakeFftTables(int frame_length) {
  auto fft = std::make_unique<FftTables>();
  BuildCosineTable(frame_length, *fft);
  BuildTwiddleTable(*fft);
  return fft;
}

// One block length: a mode and the family whose length it is.
struct LengthCase {
  int rate_code;
  int bitrate_per_channel;
  BlockFamily family;
};

inline std::string LengthName(const testing::TestParamInfo<LengthCase> &info) {
  const char *family[] = {"Long", "Short", "Medium"};
  return std::to_string(info.param.rate_code) + "k" + std::to_string(info.param.bitrate_per_channel) +
         family[static_cast<int>(info.param.family)];
}

// Every block length the modes use: 64 to 2048.
inline auto AllBlockLengths() {
  return testing::Values(LengthCase{8, 8, BlockFamily::kLong}, LengthCase{8, 8, BlockFamily::kShort},
                         LengthCase{8, 8, BlockFamily::kMedium}, LengthCase{16, 16, BlockFamily::kLong},
                         LengthCase{16, 16, BlockFamily::kShort}, LengthCase{16, 16, BlockFamily::kMedium},
                         LengthCase{44, 48, BlockFamily::kLong});
}

}  // namespace vqf::test

// The bootstrap codebook database: deterministic values of the right shape
// and range for every table of every mode, the default until trained
// codebooks replace it.
#pragma once

#include <vector>

#include "modes/codebook_writer.h"

namespace vqf {

// All nine modes with their eleven tables.
std::vector<DatabaseMode> BootstrapDatabase();

}  // namespace vqf

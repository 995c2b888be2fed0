// Writing codebook databases in the layout that the reader takes. Used by
// the database generators and by tests that build synthetic files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modes/codebook_database.h"

namespace vqf {

// One directory entry with its tables, slot by slot, each a run of floats.
struct DatabaseMode {
  int rate_code;
  int bitrate_per_channel;
  std::vector<float> tables[kCodebookSlots];
};

// The file image: tag, counts, directory, offsets, then the tables of each
// mode in directory order.
std::vector<uint8_t> SerializeCodebookDatabase(const std::vector<DatabaseMode> &modes);

// Writes the image to path through a temporary file renamed into place, so
// that a reader never sees half a database. False with errno on failure.
bool WriteFileAtomically(const std::string &path, const std::vector<uint8_t> &bytes);

// The mode parameters of record index (mono), for sizing the tables.
ModeParameters ModeForTables(int record_index);

}  // namespace vqf

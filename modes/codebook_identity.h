// The identity of a database's tables: one 64-bit digest per mode, of the
// mode's key and the values of its eleven tables, so that a database that
// retrains one mode changes only that mode's identity. A file records the
// identity of the tables it was coded with; a decoder uses a database only
// when its tables for the file's mode have that identity.
#pragma once

#include <cstdint>

#include "modes/codebook_database.h"
#include "modes/codebook_writer.h"
#include "modes/mode_params.h"

namespace vqf {

// The identity of the mode's tables as loaded (LoadCodebooks): FNV-1a over
// the rate code and bit rate per channel (16-bit little-endian each), then
// the bits of every value of slots 0 .. 10 in their order in the database
// (little-endian 32-bit words, row padding left out).
uint64_t ModeTablesIdentity(const ModeParameters &mode, const Codebooks &codebooks);

// The same for a mode of a database being written: its first vectors x
// length values of every slot, as the loader would read them. 0 for an
// entry that is not a mode or whose tables are too short.
uint64_t DatabaseModeIdentity(const DatabaseMode &mode);

// The identity of the first released database's tables for the mode (the
// TwinVQ2.cdb that the exported functions read): what a file that records
// no identity was coded with. False for a pair that is not a mode.
bool FirstReleaseIdentity(int rate_code, int bitrate_per_channel, uint64_t &identity);

// Loads the mode's tables from the database at path into codebooks and
// gives their identity. False when they cannot be read whole or are
// damaged (status then holds the loaders' message).
bool LoadTablesIdentity(Status &status, const char *path, const ModeParameters &mode, Codebooks &codebooks,
                        uint64_t &identity);

// The identity as the tools and messages print it: 16 hex digits.
struct IdentityText {
  explicit IdentityText(uint64_t identity);
  char text[17];
};

}  // namespace vqf

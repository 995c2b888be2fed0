// The whole codebook database in memory, as the trainer reads, changes and
// writes it: the modes of a file with all their tables, and the shape pairs
// and bark-envelope codebooks of a mode as the trainer updates them.
#pragma once

#include <string>
#include <vector>

#include "modes/codebook_writer.h"
#include "tools/train/bark_update.h"
#include "tools/train/pair_update.h"

namespace vqf::train {

// Reads every mode of a database file (each table sized by
// CodebookTableShape of its mode). False with a message in error when the
// file cannot be read, is not a database or lists a mode that does not exist.
bool ReadDatabase(const std::string &path, std::vector<DatabaseMode> &modes, std::string &error);

// The entry of mode `record` (index of ModeRecordAt): the last one listed,
// as the encoder's reader takes it; null when the database lacks it.
DatabaseMode *FindMode(std::vector<DatabaseMode> &modes, int record);

// The first slot of a family's shape pair (family indexed by BlockFamily).
int ShapeSlotOf(int family);

PairBooks ShapePair(const DatabaseMode &mode, int record, int family);
void StoreShapePair(const PairBooks &books, int family, DatabaseMode &mode);

// The bark-envelope codebook of a family (slots 8, 9, 10).
BarkBook BarkBookOf(const DatabaseMode &mode, int record, int family);
void StoreBarkBook(const BarkBook &book, int family, DatabaseMode &mode);

}  // namespace vqf::train

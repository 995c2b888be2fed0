// The whole codebook database in memory, as the trainer reads, changes and
// writes it: the modes of a file with all their tables, and each table of a
// mode in the form the trainer updates it.
#pragma once

#include <string>
#include <vector>

#include "modes/codebook_writer.h"
#include "train/bark_update.h"
#include "train/lsp_update.h"
#include "train/pair_update.h"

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

// The LSP tables (slot 0) and the peak component's pair (slot 1: book 0,
// then book 1, 64 codewords of PitchSubLength each).
LspBook LspBookOf(const DatabaseMode &mode, int record);
void StoreLspBook(const LspBook &book, DatabaseMode &mode);
PairBooks PeakPair(const DatabaseMode &mode, int record);
void StorePeakPair(const PairBooks &books, DatabaseMode &mode);

// The bark-envelope codebook of a family (slots 8, 9, 10).
BarkBook BarkBookOf(const DatabaseMode &mode, int record, int family);
void StoreBarkBook(const BarkBook &book, int family, DatabaseMode &mode);

}  // namespace vqf::train

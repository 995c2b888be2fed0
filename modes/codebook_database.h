// Reader of the codebook database TwinVQ2.cdb. The file is untrusted input:
// every count, offset and length read from it is checked against the file
// size and the destination arrays before anything is copied.
//
// Layout (little-endian): tag "TWIN970214CB" (12 bytes); mode count C and
// slots per mode S (16-bit each); C directory entries (rate code, bit rate
// per channel: 16-bit each); C x S absolute 32-bit table offsets, mode d's
// slot k at d x S + k; the tables, runs of 32-bit IEEE floats.
#pragma once

#include <cstdint>

#include "modes/mode_params.h"
#include "report/messages.h"

namespace vqf {

constexpr char kCodebookTag[] = "TWIN970214CB";
constexpr int kCodebookTagSize = 12;
constexpr int kCodebookSlots = 11;
constexpr int kCodebookEntries = 64;  // entries of every shape and bark codebook

// Row strides of the destination arrays: vector i of a table starts at
// element i x stride; elements past the vector's length stay zero.
constexpr int kLspRowStride = 20;
constexpr int kPeakRowStride = 24;
constexpr int kLongShapeRowStride = 96;
constexpr int kBlockShapeRowStride = 94;  // short and medium shape codebooks
constexpr int kBarkLongRowStride = 21;
constexpr int kBarkShortRowStride = 20;
constexpr int kBarkMediumRowStride = 10;

// Table slots of one mode in the database.
enum CodebookSlot {
  kSlotLsp = 0,          // NC0 + NC1 codewords, then LspModes predictor rows, LspOrder values each
  kSlotPeak = 1,         // 2 x 64 vectors of PitchSubLength
  kSlotLongShape0 = 2,   // 64 x CB_LENmono, and slot 3 the pair's second book
  kSlotShortShape0 = 4,  // 64 x CB_LEN_Smono, and slot 5
  kSlotMediumShape0 = 6, // 64 x CB_LEN_Mmono, and slot 7
  kSlotBarkLong = 8,     // FW_CB_SIZE x FW_CB_LEN
  kSlotBarkShort = 9,    // FW_CB_SIZE_S x FW_CB_LEN_S
  kSlotBarkMedium = 10,  // FW_CB_SIZE_M x FW_CB_LEN_M
};

struct Codebooks {
  float lsp[(64 + 16) * kLspRowStride];  // rows 0..NC0-1 first stage, NC0..NC0+NC1-1 second stage
  float lsp_predictor[2 * kLspRowStride];  // one row per LSP prediction mode
  float peak[2 * kCodebookEntries * kPeakRowStride];  // rows 0-63 book 0, 64-127 book 1
  float long_shape[2][kCodebookEntries * kLongShapeRowStride];
  float short_shape[2][kCodebookEntries * kBlockShapeRowStride];
  float medium_shape[2][kCodebookEntries * kBlockShapeRowStride];
  float bark_long[kCodebookEntries * kBarkLongRowStride];
  float bark_short[kCodebookEntries * kBarkShortRowStride];
  float bark_medium[kCodebookEntries * kBarkMediumRowStride];
};

// Vector count and length of every slot for a mode, as the database must
// hold them (the generator and the reader share this).
struct TableShape {
  int vectors;
  int length;
};
TableShape CodebookTableShape(const ModeParameters &mode, int slot);

// Opens the database for reading without blocking (a FIFO or a device as
// database must not hang a start) and refuses anything but a regular file:
// the descriptor, or -1 with errno set, not_regular telling which refusal.
int OpenCodebookFile(const char *path, bool &not_regular);

// What is wrong with a table that was read whole: a value no training
// gives (see CheckTableValues), in words for the messages.
struct TableDamage {
  char table[kCodebookNameSize] = "";  // the table's entry name, "" when none is damaged
  char text[160] = "";
};

// The largest magnitude a value of the slot's table can have, from what the
// encoder's searches and quantizers represent (the reasons are given where
// it is computed).
double TableValueLimit(const ModeParameters &mode, int slot);

// Checks the values of a table that was read (count vectors of length
// values in rows of stride) against what training can give: every value
// finite and either zero or normal (no denormals), at most
// TableValueLimit(mode, slot) in magnitude, and not every value zero. False
// with the first fault in damage. Any loader of the database calls it on
// each table before the table is used.
bool CheckTableValues(const ModeParameters &mode, int slot, const float *rows, int count, int length, int stride,
                      TableDamage &damage);

// Loads the LSP codewords and predictor rows. Returns false when they could
// not be read or are damaged (the caller fails the start with its own
// code); a damaged table is reported through status, an unreadable one is
// not.
bool LoadLspTables(Status &status, const char *path, const ModeParameters &mode, Codebooks &codebooks);

// Loads the named table into destination (count vectors of length values,
// rows of stride). An unknown name, an unreadable table or a damaged one is
// reported through status (the last with the table's name and the fault);
// the destination is then all zeros.
void LoadNamedTable(Status &status, const char *path, const ModeParameters &mode, const char *name,
                    float *destination, int count, int length, int stride);

// Loads every table of the mode in the start-up order: LSP first, then the
// shape pairs (long, short, medium), the bark envelopes (long, short,
// medium) and the peak codebook. Returns false when the LSP tables failed.
// damage, when given, receives the first damaged table's name and fault.
bool LoadCodebooks(Status &status, const char *path, const ModeParameters &mode, Codebooks &codebooks,
                   TableDamage *damage = nullptr);

}  // namespace vqf

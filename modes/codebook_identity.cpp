/*
 * Computes a 64-bit digest of one mode's codebook tables, either from loaded arrays or from a
 * database entry still in memory, and looks up the recorded digests of the first release. Both
 * computations start from the mode's key and then mix the values slot by slot through the same
 * helpers. They must visit the same values in the same order, or a database would get a different
 * identity once written and loaded. The loading entry point computes a digest only after every
 * table has loaded without error.
 */
#include "modes/codebook_identity.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vqf {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// The mask is needed because MixWord passes the shifted word with its higher bytes still in place.
// The product wraps modulo 2^64.
uint64_t MixByte(uint64_t hash, unsigned value) { return (hash ^ (value & 0xffu)) * kFnvPrime; }

// Takes the low byte first by shifting, so the result does not depend on the machine's byte order.
uint64_t MixWord(uint64_t hash, uint32_t word, int bytes) {
  for (int i = 0; i < bytes; ++i) hash = MixByte(hash, word >> (8 * i));
  return hash;
}

// Only the low 16 bits of each number count: 44 and 48 are mixed as the bytes 2c 00 30 00.
uint64_t MixKey(int rate_code, int bitrate_per_channel) {
  return MixWord(MixWord(kFnvOffset, static_cast<uint32_t>(rate_code), 2), static_cast<uint32_t>(bitrate_per_channel), 2);
}

// Skips the padding between length and stride, so padded rows and packed rows with equal values
// give the same hash.
uint64_t MixRows(uint64_t hash, const float *rows, int count, int length, int stride) {
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < length; ++k) {
      uint32_t bits;
      // Copies the bit pattern, so values that compare equal but differ in bits, such as 0 and -0,
      // hash differently.
      std::memcpy(&bits, &rows[i * stride + k], sizeof bits);
      hash = MixWord(hash, bits, 4);
    }
  }
  return hash;
}

// The rows of a slot other than the LSP one (which spans two arrays).
const float *RowsOfSlot(const Codebooks &c, int slot, int &stride) {
  // The default also catches slots not named here, the LSP slot included, so callers must start at
  // kSlotPeak.
  switch (slot) {
    case kSlotPeak: stride = kPeakRowStride; return c.peak;
    case kSlotLongShape0:
    case kSlotLongShape0 + 1: stride = kLongShapeRowStride; return c.long_shape[slot - kSlotLongShape0];
    case kSlotShortShape0:
    case kSlotShortShape0 + 1: stride = kBlockShapeRowStride; return c.short_shape[slot - kSlotShortShape0];
    case kSlotMediumShape0:
    case kSlotMediumShape0 + 1: stride = kBlockShapeRowStride; return c.medium_shape[slot - kSlotMediumShape0];
    case kSlotBarkLong: stride = kBarkLongRowStride; return c.bark_long;
    case kSlotBarkShort: stride = kBarkShortRowStride; return c.bark_short;
    default: stride = kBarkMediumRowStride; return c.bark_medium;
  }
}

// The tables of data/TwinVQ2.cdb, the first released database, by mode in
// the order of the mode records. Never change: files that record no
// identity were coded with these tables.
constexpr uint64_t kFirstRelease[kModeCount] = {
    0x58a05518634d172dull,  // 8/8
    0xbda5dda0bd6872ebull,  // 11/8
    0xcbb0c36940a984b6ull,  // 11/10
    0x773450f732c6e691ull,  // 16/16
    0xad12b8add2b413f2ull,  // 22/20
    0x9b7c138dd2515c1eull,  // 22/24
    0x95e1daf697e5e2cfull,  // 22/32
    0x674df26fbd8338e6ull,  // 44/40
    0x63697cf5b77b5880ull,  // 44/48
};

}  // namespace

uint64_t ModeTablesIdentity(const ModeParameters &mode, const Codebooks &c) {
  uint64_t hash = MixKey(mode.SamplingRateCode, mode.BitratePerChannel);
  const int codewords = mode.NC0 + mode.NC1;
  // Codewords and then predictor rows, with the hash carried across, match the single LSP run that
  // DatabaseModeIdentity mixes for slot 0.
  hash = MixRows(hash, c.lsp, codewords, mode.LspOrder, kLspRowStride);
  hash = MixRows(hash, c.lsp_predictor, mode.LspModes, mode.LspOrder, kLspRowStride);
  for (int slot = kSlotPeak; slot < kCodebookSlots; ++slot) {
    int stride = 0;
    const float *rows = RowsOfSlot(c, slot, stride);
    const TableShape shape = CodebookTableShape(mode, slot);
    hash = MixRows(hash, rows, shape.vectors, shape.length, stride);
  }
  return hash;
}

uint64_t DatabaseModeIdentity(const DatabaseMode &entry) {
  for (int i = 0; i < kModeCount; ++i) {
    const ModeRecord &r = ModeRecordAt(i);
    if (r.SamplingRateCode != entry.rate_code || r.BitratePerChannel != entry.bitrate_per_channel) continue;
    const ModeParameters mode = ModeForTables(i);
    uint64_t hash = MixKey(entry.rate_code, entry.bitrate_per_channel);
    for (int slot = 0; slot < kCodebookSlots; ++slot) {
      const TableShape shape = CodebookTableShape(mode, slot);
      // A longer table passes, and its extra values stay out of the hash.
      if (entry.tables[slot].size() < static_cast<std::size_t>(shape.vectors) * shape.length) return 0;
      hash = MixRows(hash, entry.tables[slot].data(), shape.vectors, shape.length, shape.length);
    }
    return hash;
  }
  return 0;
}

bool FirstReleaseIdentity(int rate_code, int bitrate_per_channel, uint64_t &identity) {
  for (int i = 0; i < kModeCount; ++i) {
    const ModeRecord &r = ModeRecordAt(i);
    if (r.SamplingRateCode == rate_code && r.BitratePerChannel == bitrate_per_channel) {
      // The index is shared with the mode records, so reordering those without this array would
      // return another mode's identity.
      identity = kFirstRelease[i];
      return true;
    }
  }
  return false;
}

bool LoadTablesIdentity(Status &status, const char *path, const ModeParameters &mode, Codebooks &codebooks,
                        uint64_t &identity) {
  // LoadCodebooks returns only whether the LSP tables loaded, so trouble with the others has to be
  // taken from the status flag. On failure identity is left unset, though codebooks may already be
  // overwritten.
  if (!LoadCodebooks(status, path, mode, codebooks) || status.ErrorFlag) return false;
  identity = ModeTablesIdentity(mode, codebooks);
  return true;
}

IdentityText::IdentityText(uint64_t identity) {
  // Zero padding keeps the width fixed: 0x2a prints as 000000000000002a, and the terminator fills
  // the 17th character.
  std::snprintf(text, sizeof text, "%016" PRIx64, identity);
}

}  // namespace vqf

/*
 * Checks what the codebook loader makes of good, damaged and unsuitable databases. The tests take
 * the bootstrap tables, alter them either as values before serialization or as bytes after it,
 * write them to a temporary file through Database and load one mode into a Codebooks. The outcome
 * is read in three places: the return value of LoadCodebooks, which in the damage tests follows
 * the LSP table alone, the flag and message in Status, and the loaded tables. Two later tests also
 * hand the same path to the public decoder, and one of them to the encoder session, which must
 * refuse it too.
 */
#include "modes/codebook_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "modes/codebook_writer.h"
#include "session/session.h"
#include "tests/decoder_test_support.h"
#include "tests/test_support.h"
#include "train/bootstrap_codebooks.h"
#include "vqf/vqfdec.h"

namespace vqf {
namespace {

using test::ModeSetup;

// The LSP slot has no case, because its table is split over two arrays; it would fall to the
// default and give the medium bark table. Callers have to deal with kSlotLsp before they call
// this.
const float *Destination(const Codebooks &c, int slot) {
  switch (slot) {
    case kSlotPeak: return c.peak;
    case kSlotLongShape0: return c.long_shape[0];
    case kSlotLongShape0 + 1: return c.long_shape[1];
    case kSlotShortShape0: return c.short_shape[0];
    case kSlotShortShape0 + 1: return c.short_shape[1];
    case kSlotMediumShape0: return c.medium_shape[0];
    case kSlotMediumShape0 + 1: return c.medium_shape[1];
    case kSlotBarkLong: return c.bark_long;
    case kSlotBarkShort: return c.bark_short;
    default: return c.bark_medium;
  }
}

// Indexed by slot number, so the entries must keep the slot order: LSP, peak, two long shapes,
// four block shapes, three bark tables. A row in memory can be longer than the vector it holds.
int Stride(int slot) {
  const int strides[] = {kLspRowStride,        kPeakRowStride,       kLongShapeRowStride,  kLongShapeRowStride,
                         kBlockShapeRowStride, kBlockShapeRowStride, kBlockShapeRowStride, kBlockShapeRowStride,
                         kBarkLongRowStride,   kBarkShortRowStride,  kBarkMediumRowStride};
  return strides[slot];
}

// Takes either modes, which it serializes, or raw bytes, which it writes untouched, so a test can
// damage the values or the file format itself.
struct Database {
  test::TempFile file;
  explicit Database(const std::vector<DatabaseMode> &modes) { Write(SerializeCodebookDatabase(modes)); }
  explicit Database(const std::vector<uint8_t> &bytes) { Write(bytes); }
  void Write(const std::vector<uint8_t> &bytes) { test::WriteFileBytes(file.path(), bytes); }
};

// Every table of every mode arrives where its consumer reads it, row by row.
TEST(CodebookDatabase, BootstrapTablesLoadIntoTheirRows) {
  const auto modes = BootstrapDatabase();
  Database db(modes);
  // One Codebooks serves all modes and is not cleared between loads. The zero check on the row
  // tails therefore also shows that nothing of an earlier mode remains there.
  auto books = std::make_unique<Codebooks>();
  for (int r = 0; r < kModeCount; ++r) {
    // Both channel modes are compared with the same source tables, since a database entry is
    // chosen by rate and bitrate per channel.
    for (int channel_mode = 0; channel_mode < 2; ++channel_mode) {
      ModeSetup s(channel_mode, modes[r].rate_code, modes[r].bitrate_per_channel);
      Status status;
      ASSERT_TRUE(LoadCodebooks(status, db.file.path().c_str(), s.mode, *books));
      ASSERT_EQ(status.ErrorFlag, 0) << status.LastMessage;
      for (int slot = 0; slot < kCodebookSlots; ++slot) {
        const TableShape shape = CodebookTableShape(s.mode, slot);
        const std::vector<float> &values = modes[r].tables[slot];
        ASSERT_EQ(values.size(), static_cast<std::size_t>(shape.vectors * shape.length));
        for (int v = 0; v < shape.vectors; ++v) {
          for (int k = 0; k < shape.length; ++k) {
            // The file packs vectors without gaps, so element k of vector v is at v * length + k;
            // in memory the same element is at v * stride + k.
            const float expected = values[static_cast<std::size_t>(v * shape.length + k)];
            float got;
            if (slot == kSlotLsp) {
              // The LSP table holds the codewords of both stages first and the predictor rows
              // after them. With NC0 + NC1 = n, vector n - 1 is the last row of lsp and vector n
              // is row 0 of lsp_predictor.
              const int codewords = s.mode.NC0 + s.mode.NC1;
              got = v < codewords ? books->lsp[v * kLspRowStride + k]
                                  : books->lsp_predictor[(v - codewords) * kLspRowStride + k];
            } else {
              got = Destination(*books, slot)[v * Stride(slot) + k];
            }
            ASSERT_EQ(got, expected) << "mode " << r << " slot " << slot << " vector " << v << " element " << k;
          }
          // The rest of each row stays zero.
          for (int k = shape.length; slot != kSlotLsp && k < Stride(slot); ++k)
            ASSERT_EQ(Destination(*books, slot)[v * Stride(slot) + k], 0.f);
        }
      }
    }
  }
}

TEST(CodebookDatabase, BootstrapValuesSuitTheirTables) {
  const auto modes = BootstrapDatabase();
  for (int r = 0; r < kModeCount; ++r) {
    ModeSetup s(0, modes[r].rate_code, modes[r].bitrate_per_channel);
    const int p = s.mode.LspOrder;
    const std::vector<float> &lsp = modes[r].tables[kSlotLsp];
    // The first NC0 rows must rise strictly and lie between 0 and pi, as line spectral frequencies
    // do. The NC1 rows after them are not held to this.
    for (int row = 0; row < s.mode.NC0; ++row) {
      const float *w = &lsp[static_cast<std::size_t>(row * p)];
      EXPECT_GT(w[0], 0.f);
      EXPECT_LT(w[p - 1], static_cast<float>(M_PI));
      for (int i = 1; i < p; ++i) ASSERT_GT(w[i], w[i - 1]) << "mode " << r << " row " << row;
    }
    // Everything after the NC0 + NC1 codeword rows is a predictor value, expected from 0 up to but
    // not including 1.
    for (int i = (s.mode.NC0 + s.mode.NC1) * p; i < static_cast<int>(lsp.size()); ++i) {
      EXPECT_GE(lsp[static_cast<std::size_t>(i)], 0.f);
      EXPECT_LT(lsp[static_cast<std::size_t>(i)], 1.f);
    }
    // Deviation of the interleaved shapes (the normalised spectrum's scale)
    // and of the peak shapes (coded after division by their level).
    const std::pair<int, double> deviations[] = {{kSlotLongShape0, 1024.0}, {kSlotMediumShape0 + 1, 1024.0},
                                                 {kSlotPeak, 1.0}};
    for (const auto &[slot, deviation] : deviations) {
      const std::vector<float> &shape = modes[r].tables[slot];
      double sum = 0, squares = 0;
      for (float v : shape) {
        sum += v;
        // The sums run in double: squares of values near 1024 are about a million each, and a
        // float total over a whole table would lose digits.
        squares += double{v} * v;
      }
      const double mean = sum / shape.size();
      EXPECT_NEAR(mean / deviation, 0.0, 0.1) << "slot " << slot;
      // The deviation is the root of the mean square less the squared mean. Dividing by the
      // expected scale gives one tolerance for all slots: at 1024 it allows 921.6 to 1126.4, at
      // 1.0 it allows 0.9 to 1.1.
      EXPECT_NEAR(std::sqrt(squares / shape.size() - mean * mean) / deviation, 1.0, 0.1) << "slot " << slot;
    }
  }
}

std::vector<uint8_t> BootstrapBytes() { return SerializeCodebookDatabase(BootstrapDatabase()); }

// Stores the low byte first and keeps 16 bits, so -2 becomes fe ff. The vector must already reach
// at + 1; nothing is resized.
void PutLe16(std::vector<uint8_t> &b, std::size_t at, int v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(std::vector<uint8_t> &b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offset-table position of mode d, slot k, in a file of `modes` modes.
std::size_t OffsetAt(int modes, int d, int slot) { return 16 + 4 * modes + 4 * (d * kCodebookSlots + slot); }

// lsp_ok is the expected return value of LoadCodebooks and others_ok tells whether the error flag
// stays clear. They are separate because a bad LSP table alone sets no flag in these cases.
struct Corruption {
  const char *name;
  void (*apply)(std::vector<uint8_t> &);
  bool lsp_ok;     // for the 44/48 mode, the last in the file
  bool others_ok;  // every other table
  // The message when it is not the missing tables' one.
  const char *message = nullptr;
};

// The edits rely on the layout: tag up to byte 11, mode count at 12, slot count at 14, then 4
// bytes per mode and 4 per table offset. The entry of mode 8 starts at 16 + 4 * 8 = 48 with its
// bitrate at 50, so writing 49 there leaves no entry for 44/48. The LSP offset of that mode is at
// 16 + 36 + 4 * 88 = 404, counting nine modes of eleven slots.
const Corruption kCorruptions[] = {
    {"bad tag", [](std::vector<uint8_t> &b) { b[11] = 'X'; }, false, false},
    {"mode missing", [](std::vector<uint8_t> &b) { PutLe16(b, 16 + 4 * 8 + 2, 49); }, false, false},
    {"empty file", [](std::vector<uint8_t> &b) { b.clear(); }, false, false},
    {"cut in the last table", [](std::vector<uint8_t> &b) { b.resize(b.size() - 10); }, true, false},
    {"offset past the end",
     [](std::vector<uint8_t> &b) { PutLe32(b, OffsetAt(9, 8, kSlotBarkMedium), static_cast<uint32_t>(b.size())); },
     true, false},
    {"offset near 4 GiB", [](std::vector<uint8_t> &b) { PutLe32(b, OffsetAt(9, 8, kSlotLsp), 0xfffffff0u); }, false, true},
    {"fewer slots than tables", [](std::vector<uint8_t> &b) { PutLe16(b, 14, 10); }, false, false},
    {"negative mode count", [](std::vector<uint8_t> &b) { PutLe16(b, 12, -2); }, false, false},
    {"mode count past the file", [](std::vector<uint8_t> &b) { PutLe16(b, 12, 30000); }, false, false},
    {"not a number in a table",
     [](std::vector<uint8_t> &b) {
       // Puts the table's file offset together from its four little-endian bytes. The top byte is
       // widened to size_t first, because shifting it by 24 as an int could run into the sign bit.
       std::size_t at = b[OffsetAt(9, 8, kSlotPeak)] | (b[OffsetAt(9, 8, kSlotPeak) + 1] << 8) |
                        (b[OffsetAt(9, 8, kSlotPeak) + 2] << 16) | (std::size_t{b[OffsetAt(9, 8, kSlotPeak) + 3]} << 24);
       // Eight bytes into a table of 4-byte floats is element 2 of vector 0, the place the
       // expected message names; 0x7fc00000 is the bit pattern of a quiet NaN.
       PutLe32(b, at + 8, 0x7fc00000u);
     },
     true, false,
     "Codebook table ../cb/pcd4440 is damaged: value nan of vector 0, element 2 is not finite (11585). "
     "(cdbk2)\nPlease un-install and then re-install.\n"},
};

// Applies each corruption to fresh bytes and loads the 44/48 mode, the one the table's offsets and
// flags are written for.
TEST(CodebookDatabase, UntrustedFilesFailCleanly) {
  ModeSetup s(1, 44, 48);
  for (const Corruption &c : kCorruptions) {
    SCOPED_TRACE(c.name);
    auto bytes = BootstrapBytes();
    c.apply(bytes);
    Database db(bytes);
    auto books = std::make_unique<Codebooks>();
    std::memset(books.get(), 0x55, sizeof(Codebooks));  // stale content must not survive
    Status status;
    EXPECT_EQ(LoadCodebooks(status, db.file.path().c_str(), s.mode, *books), c.lsp_ok);
    // Only the LSP loader is silent: its caller reports the failure.
    EXPECT_EQ(status.ErrorFlag, c.others_ok ? 0 : 1);
    EXPECT_STREQ(status.LastMessage,
                 c.others_ok ? "" : (c.message != nullptr ? c.message : MessageText(Message::kCodebookMissing)));
    // A refused LSP table must read as zeros throughout, and since the memory was filled with 0x55
    // beforehand, those zeros can only come from the loader.
    if (!c.lsp_ok) {
      for (float v : books->lsp) ASSERT_EQ(v, 0.f);
    }
  }
}

TEST(CodebookDatabase, FailedTableLeavesZerosNotStaleValues) {
  ModeSetup s(0, 44, 48);
  auto bytes = BootstrapBytes();
  // Four bytes are a single float. The whole table must still come out as zeros, not just the
  // missing value, so a partly read table is never left in place.
  bytes.resize(bytes.size() - 4);  // the last mode's last table: the medium bark codebook
  Database db(bytes);
  auto books = std::make_unique<Codebooks>();
  std::memset(books.get(), 0x55, sizeof(Codebooks));
  Status status;
  LoadCodebooks(status, db.file.path().c_str(), s.mode, *books);
  for (float v : books->bark_medium) ASSERT_EQ(v, 0.f);
  EXPECT_NE(books->bark_short[0], 0.f);  // the tables before it arrived
}

TEST(CodebookDatabase, LaterDirectoryEntryWins) {
  auto modes = BootstrapDatabase();
  DatabaseMode replacement = modes[0];
  for (auto &table : replacement.tables)
    for (float &v : table) v = 0.25f;
  // The database now holds two entries for 8/8, the original first and the copy filled with 0.25
  // last. Reading 0.25 from both the LSP and a shape table shows that the whole later entry is
  // used, not a mixture.
  modes.push_back(replacement);
  Database db(modes);
  ModeSetup s(0, 8, 8);
  auto books = std::make_unique<Codebooks>();
  Status status;
  ASSERT_TRUE(LoadCodebooks(status, db.file.path().c_str(), s.mode, *books));
  EXPECT_EQ(books->lsp[0], 0.25f);
  EXPECT_EQ(books->long_shape[1][5], 0.25f);
}

TEST(CodebookDatabase, UnknownNameIsReported) {
  ModeSetup s(0, 8, 8);
  Database db(BootstrapDatabase());
  // Room for 64 rows of 10 values, matching the sizes passed to LoadNamedTable, so the name is the
  // only thing wrong with the call.
  float destination[64 * 10];
  Status status;
  LoadNamedTable(status, db.file.path().c_str(), s.mode, "../cb/fcd9999", destination, 64, 10, 10);
  EXPECT_STREQ(status.LastMessage, "../cb/fcd9999: Codebook name error.\n");
  EXPECT_EQ(status.ErrorFlag, 1);
}

}  // namespace
}  // namespace vqf

namespace vqf {
namespace {

// Tables damaged in ways no training gives, in the 8/8 mode: each is
// refused on both sides, with the table's name and the fault.
TEST(CodebookDatabase, ValuesNoTrainingGivesAreRefusedOnBothSides) {
  const ModeSetup s(0, 8, 8);
  // The clip is encoded without naming one of the damaged databases, so when the decoder refuses
  // to open it below, the cause is the database and not the stream.
  const std::vector<uint8_t> vqf =
      test::EncodeClip(0, 0, test::SyntheticMusic(8000, 1, 0.5, 3), false).file;
  // Each damage function changes one table of the 8/8 mode. The limits depend on the table: 11586
  // is just over the 11585 allowed in a shape table, while 5000 is already too large for a bark
  // table. 1e-40 lies below the smallest normal float, about 1.18e-38.
  struct Case {
    const char *name;
    int slot;
    void (*damage)(std::vector<float> &);
    const char *fault;
  } cases[] = {
      {"all-zero shape table", kSlotLongShape0, [](auto &t) { std::fill(t.begin(), t.end(), 0.f); },
       "every value is zero"},
      {"all-zero bark table", kSlotBarkLong, [](auto &t) { std::fill(t.begin(), t.end(), 0.f); },
       "every value is zero"},
      {"denormal LSP value", kSlotLsp, [](auto &t) { t[3] = 1e-40f; }, "of vector 0, element 3 is denormal"},
      {"largest float in the peak book", kSlotPeak, [](auto &t) { t[0] = 3.4028235e38f; },
       "value 3.40282e+38 of vector 0, element 0 is beyond the largest magnitude (11585)"},
      {"-1e20 in a short shape", kSlotShortShape0 + 1, [](auto &t) { t[5] = -1e20f; }, "is beyond the largest"},
      {"shape value past the 16-bit square", kSlotMediumShape0, [](auto &t) { t[7] = 11586.f; },
       "value 11586 of vector 0, element 7 is beyond"},
      {"bark value past the level quantizer's span", kSlotBarkShort, [](auto &t) { t[1] = 5000.f; },
       "value 5000 of vector 0, element 1 is beyond"},
      {"infinite LSP predictor", kSlotLsp, [](auto &t) { t.back() = INFINITY; }, "is not finite"},
  };
  // Indexed by slot, so it must follow the same order as Stride; a swapped pair would make the
  // test expect the wrong table's name in the message.
  const char *names[kCodebookSlots] = {s.mode.LspCodebookName,   s.mode.PitchCodebookName, s.mode.VqCodebookName[0],
                                       s.mode.VqCodebookName[1], s.mode.VqCodebookName[2], s.mode.VqCodebookName[3],
                                       s.mode.VqCodebookName[4], s.mode.VqCodebookName[5], s.mode.FwCodebookName,
                                       s.mode.FwCodebookNameS,   s.mode.FwCodebookNameM};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto modes = BootstrapDatabase();
    c.damage(modes[0].tables[c.slot]);
    Database db(modes);
    auto books = std::make_unique<Codebooks>();
    Status status;
    // Only damage to the LSP table makes the load return false. For the other slots it returns
    // true, and the fault shows in the status message alone.
    EXPECT_EQ(LoadCodebooks(status, db.file.path().c_str(), s.mode, *books), c.slot != kSlotLsp);
    const std::string expected = std::string("Codebook table ") + names[c.slot] + " is damaged: ";
    // rfind with start position 0 can match only at the very beginning, which makes this a test
    // that the message starts with the expected text.
    EXPECT_EQ(std::string(status.LastMessage).rfind(expected, 0), 0u) << status.LastMessage;
    EXPECT_NE(std::string(status.LastMessage).find(c.fault), std::string::npos) << status.LastMessage;
    EXPECT_NE(std::string(status.LastMessage).find("(cdbk2)"), std::string::npos);

    std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)> d(VqfDecoderCreate(), VqfDecoderDestroy);
    // The same database now goes through the public decoder, which must refuse to open the file.
    // Its message is searched rather than compared whole, because only the table name and the
    // fault matter here.
    EXPECT_EQ(VqfDecoderOpenMemory(d.get(), vqf.data(), vqf.size(), db.file.path().c_str()), VQFDEC_ERR_CODEBOOK);
    const std::string message = VqfDecoderMessage(d.get());
    EXPECT_NE(message.find(std::string("table ") + names[c.slot] + " is damaged: "), std::string::npos) << message;
    EXPECT_NE(message.find(c.fault), std::string::npos) << message;
  }
}

// The released databases and the bootstrap one hold no such value.
TEST(CodebookDatabase, ShippedAndBootstrapTablesPassTheChecks) {
  // Any tightening of the value checks has to leave these four databases loadable in every mode; a
  // limit set too low shows up here with the path and mode number.
  for (const char *path : {VQF_SHIPPED_CODEBOOK, VQF_SECOND_CODEBOOK, VQF_THIRD_CODEBOOK, VQF_TEST_CODEBOOK}) {
    for (int r = 0; r < kModeCount; ++r) {
      const ModeRecord &m = ModeRecordAt(r);
      const ModeSetup s(0, m.SamplingRateCode, m.BitratePerChannel);
      auto books = std::make_unique<Codebooks>();
      Status status;
      // Handed over as the optional last argument, which the other tests leave out.
      TableDamage damage;
      EXPECT_TRUE(LoadCodebooks(status, path, s.mode, *books, &damage)) << path << " " << r;
      EXPECT_EQ(status.ErrorFlag, 0) << path << " " << r << ": " << status.LastMessage;
    }
  }
}

// A FIFO as database fails at once on both sides instead of waiting for a
// writer, and so does a directory.
TEST(CodebookDatabase, OnlyARegularFileIsADatabase) {
  const test::TempDirectory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "TwinVQ2.cdb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ModeSetup s(0, 8, 8);
  const std::vector<uint8_t> vqf = test::EncodeClip(0, 0, test::SyntheticMusic(8000, 1, 0.2, 3), false).file;
  // The directory path ends in a slash, which is cut off so that the second path is the plain name
  // of the directory.
  for (const std::string &path : {fifo, dir.path().substr(0, dir.path().size() - 1)}) {
    SCOPED_TRACE(path);
    auto books = std::make_unique<Codebooks>();
    Status status;
    EXPECT_FALSE(LoadCodebooks(status, path.c_str(), s.mode, *books));
    EXPECT_STREQ(status.LastMessage, MessageText(Message::kCodebookMissing));
    auto state = std::make_unique<EncoderState>();
    test::TempFile out;
    VqfEncoderSettings settings = test::StartSettings(1, 8, 8);
    settings.author = "a";
    settings.codebookPath = path.c_str();
    // The encoder has to refuse at the start of the session with a negative code, before any audio
    // is handed to it.
    EXPECT_LT(StartSession(*state, settings, DescriptorSink(out.fd())), 0);
    std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)> d(VqfDecoderCreate(), VqfDecoderDestroy);
    EXPECT_EQ(VqfDecoderOpenMemory(d.get(), vqf.data(), vqf.size(), path.c_str()), VQFDEC_ERR_CODEBOOK);
    // The decoder's message is compared whole and gives the path and the reason, whereas the
    // loader above reports its general missing-codebook text.
    EXPECT_EQ(std::string(VqfDecoderMessage(d.get())), "codebook database '" + path + "': not a regular file");
  }
}

}  // namespace
}  // namespace vqf

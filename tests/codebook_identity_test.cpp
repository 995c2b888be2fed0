// The identity of a database's tables and the rule it serves: a file
// decodes only with the tables it was coded with.
#include "modes/codebook_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/stream_decoder.h"
#include "tests/decoder_test_support.h"
#include "tests/test_support.h"
#include "train/bootstrap_codebooks.h"

namespace vqf {
namespace {

uint64_t IdentityOf(const std::string &database, int record) {
  const ModeRecord &r = ModeRecordAt(record);
  return test::TablesIdentityOf(database.c_str(), r.SamplingRateCode, r.BitratePerChannel);
}

// The first released database (data/TwinVQ2.cdb) keeps these identities
// for ever: files that name no tables mean them.
TEST(TablesIdentity, TheFirstReleasedDatabaseKeepsItsIdentities) {
  const uint64_t pinned[kModeCount] = {
      0x58a05518634d172dull, 0xbda5dda0bd6872ebull, 0xcbb0c36940a984b6ull,
      0x773450f732c6e691ull, 0xad12b8add2b413f2ull, 0x9b7c138dd2515c1eull,
      0x95e1daf697e5e2cfull, 0x674df26fbd8338e6ull, 0x63697cf5b77b5880ull,
  };
  for (int record = 0; record < kModeCount; ++record) {
    const ModeRecord &r = ModeRecordAt(record);
    SCOPED_TRACE(std::to_string(r.SamplingRateCode) + "/" + std::to_string(r.BitratePerChannel));
    EXPECT_EQ(IdentityOf(VQF_SHIPPED_CODEBOOK, record), pinned[record]);
    uint64_t first = 0;
    ASSERT_TRUE(FirstReleaseIdentity(r.SamplingRateCode, r.BitratePerChannel, first));
    EXPECT_EQ(first, pinned[record]);
  }
  uint64_t none = 0;
  EXPECT_FALSE(FirstReleaseIdentity(44, 64, none));
}

// Every later released database keeps its identities for ever too: the
// files of the encoder objects and tools name them. The modes a release did
// not retrain hold the tables of the release before it, so their files
// decode with either database.
struct LaterRelease {
  const char *database;
  uint64_t pinned[kModeCount];
};

TEST(TablesIdentity, EveryLaterReleasedDatabaseKeepsItsIdentities) {
  const LaterRelease releases[] = {
      {VQF_SECOND_CODEBOOK,  // data/vqf-2.cdb
       {0x58a05518634d172dull, 0xbda5dda0bd6872ebull, 0xcbb0c36940a984b6ull, 0x773450f732c6e691ull,
        0xad12b8add2b413f2ull, 0x9b7c138dd2515c1eull, 0x8b24c52b9f384e70ull, 0xed974512d28a89e7ull,
        0x63697cf5b77b5880ull}},
      {VQF_THIRD_CODEBOOK,  // data/vqf-3.cdb
       {0x58a05518634d172dull, 0xbda5dda0bd6872ebull, 0xff2bc851e669060eull, 0x773450f732c6e691ull,
        0xb51d09178d0fa0aeull, 0xa8b00b01c07c221aull, 0x8b24c52b9f384e70ull, 0xed974512d28a89e7ull,
        0x63697cf5b77b5880ull}},
  };
  for (const LaterRelease &release : releases) {
    SCOPED_TRACE(release.database);
    for (int record = 0; record < kModeCount; ++record) {
      const ModeRecord &r = ModeRecordAt(record);
      SCOPED_TRACE(std::to_string(r.SamplingRateCode) + "/" + std::to_string(r.BitratePerChannel));
      EXPECT_EQ(IdentityOf(release.database, record), release.pinned[record]);
    }
  }
}

// One value of one table changed: that mode's identity changes, no other
// does, and the trainer's identity of the tables it writes is the one the
// loader finds in the file.
TEST(TablesIdentity, ChangesWithTheModesOwnTablesOnly) {
  const std::vector<DatabaseMode> bootstrap = BootstrapDatabase();
  struct Case {
    int record, slot;
  } cases[] = {{0, kSlotLsp}, {3, kSlotPeak}, {4, kSlotLongShape0 + 1}, {6, kSlotMediumShape0}, {8, kSlotBarkMedium}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.record) + " slot " + std::to_string(c.slot));
    std::vector<DatabaseMode> changed = bootstrap;
    changed[c.record].tables[c.slot][5] *= 0.5f;
    test::TempFile before, after;
    test::WriteFileBytes(before.path(), SerializeCodebookDatabase(bootstrap));
    test::WriteFileBytes(after.path(), SerializeCodebookDatabase(changed));
    for (int record = 0; record < kModeCount; ++record) {
      const uint64_t was = IdentityOf(before.path(), record), is = IdentityOf(after.path(), record);
      ASSERT_NE(was, 0u);
      EXPECT_EQ(was != is, record == c.record) << "mode " << record;
      EXPECT_EQ(DatabaseModeIdentity(changed[record]), is) << "mode " << record;
    }
  }
}

struct Opened {
  int code;
  std::string message;
  std::string database;
};

Opened OpenIn(const std::vector<uint8_t> &file, const char *given, const CodebookPlaces &places) {
  auto stream = std::make_unique<StreamDecoder>();
  EXPECT_EQ(OpenInputMemory(*stream, file.data(), file.size()), 0);
  const int code = OpenStream(*stream, given, &places);
  return {code, stream->session.status.LastMessage, code == 0 ? stream->session.codebook_path : ""};
}

// Two databases installed, one beside the library and one in the data
// directory: a file of either decodes with its own and says which; a file
// that names no tables takes the first released ones, wherever they lie; a
// file whose tables are not at hand is refused, naming them and the places.
TEST(TablesIdentity, TheDecoderTakesTheDatabaseTheFileNames) {
  test::TempDirectory beside, data;
  std::vector<DatabaseMode> other = BootstrapDatabase();
  other[0].tables[kSlotLongShape0][3] *= 0.5f;
  const std::string bootstrap_path = beside.path() + "bootstrap.cdb", other_path = data.path() + "other.cdb";
  test::WriteFileBytes(bootstrap_path, SerializeCodebookDatabase(BootstrapDatabase()));
  test::WriteFileBytes(other_path, SerializeCodebookDatabase(other));
  CodebookPlaces places{};
  std::strcpy(places.beside, beside.path().c_str());
  std::strcpy(places.data, data.path().c_str());

  const std::vector<short> clip = test::SyntheticMusic(8000, 1, 0.5, 3);
  const auto encoded = [&](const std::string &database, bool identity) {
    return test::EncodeClip(0, 0, clip, false, database.c_str(), false, identity).file;
  };
  const std::vector<uint8_t> of_bootstrap = encoded(bootstrap_path, true), of_other = encoded(other_path, true);
  const std::vector<uint8_t> unnamed = encoded(VQF_SHIPPED_CODEBOOK, false);
  const std::vector<uint8_t> named_first = encoded(VQF_SHIPPED_CODEBOOK, true);

  const std::string first = IdentityText(IdentityOf(VQF_SHIPPED_CODEBOOK, 0)).text;
  const std::string looked = "looked in " + beside.path() + " and " + data.path() + ", 2 databases; ";
  struct Case {
    const char *name;
    const std::vector<uint8_t> &file;
    const char *given;
    int code;
    std::string database_or_message;
  } cases[] = {
      {"bootstrap tables", of_bootstrap, nullptr, 0, bootstrap_path},
      {"other tables", of_other, nullptr, 0, other_path},
      {"other tables given", of_other, other_path.c_str(), 0, other_path},
      {"first tables, named, not at hand", named_first, nullptr, VQFDEC_ERR_CODEBOOK,
       "no codebook database at hand holds the tables this file was coded with (" + first +
           " for 8 kHz at 8 kbit/s per channel): " + looked},
      {"first tables, unnamed, not at hand", unnamed, nullptr, VQFDEC_ERR_CODEBOOK,
       "(" + first + " for 8 kHz at 8 kbit/s per channel, the first released tables, as the file names none): " +
           looked},
      {"first tables, unnamed, other given", unnamed, bootstrap_path.c_str(), VQFDEC_ERR_CODEBOOK,
       "codebook database '" + bootstrap_path + "': its tables for 8 kHz at 8 kbit/s per channel are " +
           IdentityText(IdentityOf(bootstrap_path, 0)).text + ", not the " + first +
           " this file was coded with; it is not used"},
      {"other tables, bootstrap given", of_other, bootstrap_path.c_str(), VQFDEC_ERR_CODEBOOK, "it is not used"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Opened opened = OpenIn(c.file, c.given, places);
    EXPECT_EQ(opened.code, c.code) << opened.message;
    if (c.code == 0)
      EXPECT_EQ(opened.database, c.database_or_message);
    else
      EXPECT_NE(opened.message.find(c.database_or_message), std::string::npos) << opened.message;
  }

  // The first released database installed in the data directory serves
  // the files that name no tables, and those that name its own.
  test::WriteFileBytes(data.path() + "first.cdb", test::ReadFileBytes(VQF_SHIPPED_CODEBOOK));
  for (const std::vector<uint8_t> *file : {&unnamed, &named_first}) {
    const Opened opened = OpenIn(*file, nullptr, places);
    EXPECT_EQ(opened.code, 0) << opened.message;
    EXPECT_EQ(opened.database, data.path() + "first.cdb");
  }
}

}  // namespace
}  // namespace vqf

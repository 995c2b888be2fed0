#include "modes/codebook_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace vqf {
namespace {

// This test program's own folder, with the database's file name after it.
std::string ExpectedPath() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  EXPECT_GT(length, 0);
  const std::string exe(self, static_cast<std::size_t>(length > 0 ? length : 0));
  return exe.substr(0, exe.rfind('/') + 1) + kCodebookFileName;
}

// The path fits with its NUL or is refused; a refused path is still
// terminated within the room and nothing lands past it.
TEST(CodebookPathBeside, GivesTheFolderOfTheCodeAndRefusesWhatDoesNotFit) {
  const std::string expected = ExpectedPath();
  const int exact = static_cast<int>(expected.size()) + 1;
  const struct {
    int size;
    bool fits;
  } cases[] = {{PATH_MAX, true}, {exact, true}, {exact - 1, false}, {1, false}, {0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    char path[PATH_MAX + 1];
    std::memset(path, 'x', sizeof path);
    const bool found = CodebookPathBeside(reinterpret_cast<const void *>(&ExpectedPath), path, c.size);
    EXPECT_EQ(found, c.fits);
    if (c.fits) {
      EXPECT_EQ(std::string(path), expected);
    }
    if (c.size > 0) {
      EXPECT_LT(std::strlen(path), static_cast<std::size_t>(c.size));
    }
    EXPECT_EQ(path[c.size], 'x');
  }
}

// The databases of the two places: regular files named *.cdb only (not a
// directory or a FIFO of that name, not other files), the first released
// one first in each place, then by name, the module's place before the
// data directory.
TEST(DatabasesIn, ListsTheRegularDatabasesOfBothPlacesInOrder) {
  test::TempDirectory beside, data;
  for (const std::string &file : {beside.path() + "b.cdb", beside.path() + "TwinVQ2.cdb", beside.path() + "a.cdb",
                                  beside.path() + "notes.txt", beside.path() + ".cdb", data.path() + "z.cdb",
                                  data.path() + "c.cdb"})
    test::WriteFileBytes(file, {1});
  ASSERT_EQ(::mkdir((beside.path() + "folder.cdb").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((data.path() + "pipe.cdb").c_str(), 0600), 0);
  CodebookPlaces places{};
  std::strcpy(places.beside, beside.path().c_str());
  std::strcpy(places.data, data.path().c_str());
  const std::vector<std::string> expected = {beside.path() + "TwinVQ2.cdb", beside.path() + "a.cdb",
                                             beside.path() + "b.cdb", data.path() + "c.cdb", data.path() + "z.cdb"};
  EXPECT_EQ(DatabasesIn(places), expected);
  std::strcpy(places.data, (data.path() + "missing/").c_str());
  EXPECT_EQ(DatabasesIn(places).size(), 3u);
}

}  // namespace
}  // namespace vqf

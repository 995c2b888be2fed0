#include "modes/codebook_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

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

}  // namespace
}  // namespace vqf

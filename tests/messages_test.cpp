/*
 * Checks how a Status takes text: setting replaces it and leaves the flag down, reporting replaces
 * it and raises the flag, appending extends it, and text that is too long is cut to fit.
 */
#include "report/messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vqf {
namespace {

TEST(Messages, ReportReplacesTheTextAndRaisesTheFlag) {
  Status status;
  SetMessage(status, "before");
  EXPECT_EQ(status.ErrorFlag, 0);
  Report(status, MessageText(Message::kCodebookName), "../cb/x");
  EXPECT_STREQ(status.LastMessage, "../cb/x: Codebook name error.\n");
  EXPECT_EQ(status.ErrorFlag, 1);
  Report(status, nullptr);
  EXPECT_STREQ(status.LastMessage, "../cb/x: Codebook name error.\n");
}

TEST(Messages, LongTextsAreCutNeverOverflowed) {
  Status status;
  const std::string huge(5000, 'x');
  Report(status, "%s", huge.c_str());
  EXPECT_EQ(std::strlen(status.LastMessage), 1023u);  // the format buffer's bound
  ReportText(status, huge.c_str());
  EXPECT_EQ(std::strlen(status.LastMessage), kLastMessageSize - 1);
  // The text already fills the buffer, so the append finds no room and the length must stay as it
  // was.
  AppendMessage(status, "\nFile write error.");
  EXPECT_EQ(std::strlen(status.LastMessage), kLastMessageSize - 1);
  SetMessage(status, "a");
  AppendMessage(status, "b");
  EXPECT_STREQ(status.LastMessage, "ab");
}

}  // namespace
}  // namespace vqf

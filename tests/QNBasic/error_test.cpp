/*
 * Checks qn::Error and its two throwing macros. The printf-style constructor and set_error cut the
 * formatted text to MAX_LEN - 1 characters, while the std::string constructor keeps any length and
 * never reads percent signs as conversions. Copies hold their own buffer, and invalidate empties
 * the message. QN_RUNTIME_ERROR throws std::runtime_error and QN_THROW_ERROR throws a qn::Error
 * that is also a boost::exception; both put "[file:line] " before the streamed text.
 */
#include "QNBasic/QNError.h"

#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <string>

namespace {

TEST(Error, FormatsPrintfStyle) {
  qn::Error e("order %d of %s", 7, "IF2001");
  EXPECT_STREQ(e.what(), "order 7 of IF2001");
}

// An empty formatted result and a default-constructed error must both report an empty string from
// what().
TEST(Error, EmptyFormatLeavesNoMessage) {
  qn::Error e("%s", "");
  EXPECT_STREQ(e.what(), "");
  qn::Error none;
  EXPECT_STREQ(none.what(), "");
}

TEST(Error, FormattedMessageIsCutTo1023Characters) {
  const std::string longText(2000, 'x');
  qn::Error e("%s", longText.c_str());
  // The 2000-character text comes back as exactly MAX_LEN - 1 characters, and set_error applies
  // the same limit to 3000 characters.
  EXPECT_EQ(std::string(e.what()), std::string(qn::Error::MAX_LEN - 1, 'x'));
  e.set_error("%s", std::string(3000, 'y').c_str());
  EXPECT_EQ(std::string(e.what()).size(), qn::Error::MAX_LEN - 1);
}

TEST(Error, StringMessageIsKeptWholeAndNeverFormatted) {
  const std::string longText(5000, 'z');
  qn::Error e(longText);
  EXPECT_EQ(std::string(e.what()), longText);
  // A percent sign in data must not be read as a conversion.
  qn::Error pct(std::string("fill 100%s %n done"));
  EXPECT_STREQ(pct.what(), "fill 100%s %n done");
}

TEST(Error, CopiesOwnTheirMessage) {
  qn::Error none;
  qn::Error noneCopy(none);
  EXPECT_STREQ(noneCopy.what(), "");

  qn::Error shortMsg(std::string("bad book"));
  qn::Error shortCopy(shortMsg);
  EXPECT_STREQ(shortCopy.what(), "bad book");
  // Different pointers show the copy owns its own storage instead of pointing at the source's.
  EXPECT_NE(shortCopy.what(), shortMsg.what());

  // A copy of a message longer than the format buffer stays whole and terminated.
  const std::string longText(5000, 'q');
  qn::Error longMsg(longText);
  qn::Error longCopy(longMsg);
  EXPECT_EQ(std::string(longCopy.what()), longText);
}

TEST(Error, InvalidateDropsTheMessage) {
  qn::Error e("x=%d", 1);
  e.invalidate();
  EXPECT_STREQ(e.what(), "");
}

TEST(Error, RuntimeErrorMacroPrefixesSourceAndLine) {
  // __LINE__ + 2 is the line of the macro call inside the try block, which the prefix must name.
  const int line = __LINE__ + 2;
  try {
    QN_RUNTIME_ERROR("unknown mtype: " << 42 << " x");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "[" + std::string(__FILE__) + ":" + std::to_string(line) + "] unknown mtype: 42 x");
  }
}

TEST(Error, ThrowErrorMacroThrowsQnErrorThroughBoost) {
  const int line = __LINE__ + 2;
  try {
    QN_THROW_ERROR("no market data config for symbol: " << 5 << " 100%s");
    FAIL() << "no throw";
  } catch (const qn::Error& e) {
    EXPECT_EQ(std::string(e.what()), "[" + std::string(__FILE__) + ":" + std::to_string(line) +
                                         "] no market data config for symbol: 5 100%s");
    // The cast succeeds only if the thrown object also derives from boost::exception.
    EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr);
  }
}

}  // namespace

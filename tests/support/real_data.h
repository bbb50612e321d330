// Where the tests find recorded exchange data, and what they do when it is not there.
//
// The recordings are not part of the project: they sit in the folder named by QNBT_REALDATA,
// else in shared/realdata beside the checkout (<source root>/../shared/realdata). A test that
// needs a recording skips when it is absent, except when the run must not pass without it
// (CI=true or QNBT_REQUIRE_REALDATA=1): then the absence fails the test.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace qnbt::test {

// The folder of recorded exchange data, without a trailing slash.
std::string realDataDir();

// A path inside that folder, e.g. realDataPath("futures_ticks").
std::string realDataPath(const std::string& relative);

// True when a missing recording must fail the test instead of skipping it.
bool realDataRequired();

// True when a file or directory exists at path.
bool pathExists(const std::string& path);

}  // namespace qnbt::test

// Skips the current test (or fails it, when recordings are required) unless path exists. Use in a
// test body or a fixture's SetUp.
#define QNBT_NEED_REAL_DATA(path)                                                                 \
  do {                                                                                            \
    const std::string qnbt_need_path_ = (path);                                                   \
    if (!::qnbt::test::pathExists(qnbt_need_path_)) {                                             \
      if (::qnbt::test::realDataRequired()) {                                                     \
        FAIL() << "recorded data missing: " << qnbt_need_path_                                    \
               << " (set QNBT_REALDATA to the folder of recordings)";                             \
      }                                                                                           \
      GTEST_SKIP() << "no recorded data at " << qnbt_need_path_;                                  \
    }                                                                                             \
  } while (0)

// The system programs some tests drive (gzip, zstd, tar). A test that needs one skips when it is
// not installed, except in a run that must not pass without running it (CI=true): there the
// absence fails the test, as a missing recording or database server does.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace qnbt::test {

// True when name is found on PATH.
bool haveProgram(const std::string& name);

// True when a missing program must fail the test instead of skipping it.
bool programsRequired();

// The first line of a program's saved output that starts with prefix (the program's own name, as
// its lines begin); lines a library writes on its own, such as the MongoDB driver's warnings under
// a loaded machine, are passed over. Empty when there is none.
std::string firstLineStartingWith(const std::string& path, const std::string& prefix);

}  // namespace qnbt::test

// Skips the current test (or fails it under CI=true) unless the program is installed. Use in a
// test body or a fixture's SetUp.
#define QNBT_NEED_PROGRAM(name)                                                                   \
  do {                                                                                            \
    const std::string qnbt_need_program_ = (name);                                                \
    if (!::qnbt::test::haveProgram(qnbt_need_program_)) {                                         \
      if (::qnbt::test::programsRequired()) {                                                     \
        FAIL() << qnbt_need_program_ << " not installed, and CI=true needs every test to run "    \
               << "(install it: bash scripts/setup.sh)";                                          \
      }                                                                                           \
      GTEST_SKIP() << qnbt_need_program_ << " not installed";                                     \
    }                                                                                             \
  } while (0)

// Where the tests look for recorded exchange data, and when its absence fails a test instead of
// skipping it.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/real_data.h"
#include "support/temp_dir.h"

namespace qnbt::test {
namespace {

// Sets (or with nullptr removes) environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  // The old value is copied into a std::string because a later setenv may change the memory behind
  // getenv's pointer.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Each name with its value before the change; nullopt records that the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RealData, FolderComesFromTheEnvironmentElseBesideTheCheckout) {
  struct Case {
    const char* env;
    std::string want;
  };
  // The fallback is joined onto QNBT_SOURCE_DIR as is: a source directory "/src/qnbt" gives
  // "/src/qnbt/../shared/realdata".
  const std::string beside = std::string(QNBT_SOURCE_DIR) + "/../shared/realdata";
  // An unset and an empty variable both fall back; trailing slashes are dropped ("/data/rec//"
  // gives "/data/rec"); a relative path is kept as given.
  const std::vector<Case> cases = {
      {nullptr, beside},
      {"", beside},
      {"/data/rec", "/data/rec"},
      {"/data/rec//", "/data/rec"},
      {"rel/rec", "rel/rec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env{{"QNBT_REALDATA", c.env}};
    EXPECT_EQ(realDataDir(), c.want);
    // realDataPath joins the folder and the name with one slash.
    EXPECT_EQ(realDataPath("futures_ticks"), c.want + "/futures_ticks");
  }
}

TEST(RealData, RequiredUnderCiOrWhenAskedFor) {
  struct Case {
    const char* ci;
    const char* require;
    bool want;
  };
  // CI counts only when it is exactly "true", so "1" and "false" do not; QNBT_REQUIRE_REALDATA "1"
  // requires the data, and "0" does not lift the requirement that CI=true sets.
  const std::vector<Case> cases = {
      {nullptr, nullptr, false}, {"false", nullptr, false}, {"1", nullptr, false}, {"true", nullptr, true},
      {nullptr, "1", true},      {nullptr, "0", false},     {"true", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("CI=") + (c.ci ? c.ci : "-") + " QNBT_REQUIRE_REALDATA=" + (c.require ? c.require : "-"));
    ScopedEnv env{{"CI", c.ci}, {"QNBT_REQUIRE_REALDATA", c.require}};
    EXPECT_EQ(realDataRequired(), c.want);
  }
}

// The statement given to EXPECT_FATAL_FAILURE may not use the test's local variables, so the check
// runs through this function.
void needMissingRecording() { QNBT_NEED_REAL_DATA(std::string("/nonexistent/qnbt-recording")); }

TEST(RealData, MissingRecordingFailsWhenRequired) {
  // CI is unset, so only the explicit request makes the data required.
  ScopedEnv env{{"CI", nullptr}, {"QNBT_REQUIRE_REALDATA", "1"}};
  EXPECT_FATAL_FAILURE(needMissingRecording(), "recorded data missing: /nonexistent/qnbt-recording");
}

TEST(RealData, PresentRecordingNeitherSkipsNorFails) {
  TempDir dir{"realdata"};
  // The folder exists, so the check passes even though CI=true makes the data required.
  ScopedEnv env{{"QNBT_REALDATA", dir.path().c_str()}, {"CI", "true"}};
  QNBT_NEED_REAL_DATA(realDataDir());
  SUCCEED();
}

TEST(RealData, MissingRecordingSkipsOtherwise) {
  // With both unset the data is optional; the fake reporter captures the skip so that this test
  // itself is not skipped.
  ScopedEnv env{{"CI", nullptr}, {"QNBT_REQUIRE_REALDATA", nullptr}};
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    needMissingRecording();
  }
  // Exactly one result is expected: the skip, and no failure besides it.
  ASSERT_EQ(results.size(), 1);
  EXPECT_TRUE(results.GetTestPartResult(0).skipped());
  EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("no recorded data at /nonexistent/qnbt-recording"),
            std::string::npos);
}

}  // namespace
}  // namespace qnbt::test

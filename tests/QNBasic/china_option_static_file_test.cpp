// The exchanges' ETF option reference files, written small by the tests.
#include "QNBasic/QNChinaOptionStaticFile.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "instrument_symbols.h"

namespace {

using qn::ChinaInstrParser;
using qn::instrument_t;
using ExchId = ChinaInstrParser::ExchId;

// Symbol ids the tests expect in instrument_t: E50_OPT for the Shanghai records, whose underlying
// is 510050, and E919_OPT for the Shenzhen record, whose underlying is 159919. Whole instruments
// are compared, so these must equal what the parser assigns.
constexpr unsigned E50_OPT = 5060, E919_OPT = 5070;

// Creates a unique empty file with mkstemp and closes its descriptor. It then reopens the file by
// name through an ofstream to write the text, and returns the path. The caller owns the file and
// must remove it.
std::string writeFile(const std::string& text) {
  char path[] = "/tmp/qnbt_optfile_XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << text;
  return path;
}

// Builds one Shanghai OptionContract_Rec element with the underlying fixed at 510050. Every
// argument is pasted in verbatim, so tests can pass a bad date or price to reach the parser's
// failure paths.
std::string shseRecord(const char* stream, const char* id, const char* type, const char* cp, const char* date,
                       const char* price) {
  return std::string("<OptionContract_Rec><RFStreamID>") + stream + "</RFStreamID><SecurityID>" + id +
         "</SecurityID><UnderlyingType>" + type + "</UnderlyingType><UnderlyingSecurityID>510050</UnderlyingSecurityID>"
         "<CallOrPut>" + cp + "</CallOrPut><ExerciseDate>" + date + "</ExerciseDate><ExercisePrice>" + price +
         "</ExercisePrice></OptionContract_Rec>";
}

// Each test gets a fresh parser built with 2024-03-01 local. Every file made through file() is
// deleted in TearDown.
class OptionStaticFile : public ::testing::Test {
 protected:
  // Runs the QNBT_REQUIRE_INSTRUMENT_SYMBOLS check from instrument_symbols.h before every test in
  // this fixture.
  void SetUp() override { QNBT_REQUIRE_INSTRUMENT_SYMBOLS(); }
  void TearDown() override {
    for (const auto& p : files) std::remove(p.c_str());
  }
  // The path is recorded before it is returned, so TearDown removes the file even when a later
  // expectation fails.
  std::string file(const std::string& text) {
    files.push_back(writeFile(text));
    return files.back();
  }
  ChinaInstrParser parser{qn::date_t(2024, 3, 1, qn::date_t::LOCAL)};
  std::vector<std::string> files;
};

// There are five records in file order: a valid call, a record on stream R0302, a put that reuses
// 10006789, an ASH underlying, and a call marked with lower-case "c".
TEST_F(OptionStaticFile, ShanghaiRecordsFillBothCaches) {
  const std::string path = file(
      "<?xml version=\"1.0\"?><OptionContract_Recs>" +
      shseRecord("R0301", "10006789", "EBS", "C", "20240327", "2.5") +
      shseRecord("R0302", "10006790", "EBS", "C", "20240327", "2.6") +
      shseRecord("R0301", "10006789", "EBS", "P", "20240327", "2.7") +
      shseRecord("R0301", "10006791", "ASH", "C", "20240327", "2.8") +
      shseRecord("R0301", "10006792", "EBS", "c", "20240327", "2.9") +
      "<Other/></OptionContract_Recs>");
  // Both streams are captured before the call: skipped records are reported on stderr, and the one
  // summary line goes to stdout.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  parser.initShseOptionsFromStaticFile(path);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // There is one line per rejected record, in file order, and each names the file. The third
  // record is skipped as a repeat even though it is a put. The fifth record, with lower-case "c",
  // loads without any message.
  EXPECT_EQ(err,
            "Decode reff0302 static file " + path + ": Found invalid StreamID (R0302) SecurityID: 10006790\n" +
                "Decode reff0302 static file " + path + ": Found repeated securityID (10006789). Skip it.\n" +
                "Decode reff0302 static file " + path + ": Found non-ETF option (ASH). Skip it.\n");
  EXPECT_EQ(out, "Decode shse reff0302 static file " + path + ": Successfully load \n");

  // The expiry 202403 is the year and month of ExerciseDate 20240327, and the strike 2.5 is stored
  // as a float.
  const instrument_t call(E50_OPT, qn::MKT_SHSE, qn::PROD_OPTION, 202403, 2.5f, qn::RT_CALL, qn::CNY);
  EXPECT_EQ(parser.exchId2Instr("10006789", qn::MKT_SHSE), call);
  EXPECT_STREQ(parser.instr2ExchId(call).exchIdStr, "10006789");
  // Lower-case "c" is no right: stored for reading, not written back.
  const instrument_t odd = parser.exchId2Instr("10006792", qn::MKT_SHSE);
  // Right value 2 is the one right_t prints as RT_UNKNOWN.
  EXPECT_EQ(static_cast<unsigned>(odd.right), 2u);
  EXPECT_FALSE(odd.is_valid());
}

// The first Security has no OptionParams and loads nothing. The second has type 30 and a
// space-padded underlying, and still loads as a put. The third has type 29 and is rejected. The
// fourth repeats 90001234 without OptionParams.
TEST_F(OptionStaticFile, ShenzhenRecordsFillBothCaches) {
  const std::string path = file(
      "<Securities>"
      "<Security><SecurityID>000001</SecurityID><SecurityType>1</SecurityType></Security>"
      "<Security><SecurityID>90001234</SecurityID><SecurityType>30</SecurityType>"
      "<UnderlyingSecurityID>159919  </UnderlyingSecurityID>"
      "<OptionParams><CallOrPut>P</CallOrPut><ExercisePrice>4.0</ExercisePrice>"
      "<DeliveryMonth>202403</DeliveryMonth></OptionParams></Security>"
      "<Security><SecurityID>90001235</SecurityID><SecurityType>29</SecurityType>"
      "<UnderlyingSecurityID>159919</UnderlyingSecurityID>"
      "<OptionParams><CallOrPut>C</CallOrPut><ExercisePrice>4.0</ExercisePrice>"
      "<DeliveryMonth>202403</DeliveryMonth></OptionParams></Security>"
      "<Security><SecurityID>90001234</SecurityID><SecurityType>30</SecurityType></Security>"
      "</Securities>");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  parser.initSzseOptionsFromStaticFile(path);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "non-ETF Option is found: 29. Skip it.\n");  // records without OptionParams are silent
  EXPECT_EQ(out, "Decode szse securities static file " + path + ": Successfully load \n");
  // The padded "159919  " underlying must still give E919_OPT.
  const instrument_t put(E919_OPT, qn::MKT_SZSE, qn::PROD_OPTION, 202403, 4.0f, qn::RT_PUT, qn::CNY);
  EXPECT_EQ(parser.exchId2Instr("90001234", qn::MKT_SZSE), put);
  EXPECT_STREQ(parser.instr2ExchId(put).exchIdStr, "90001234");
}

// In every case stdout stays empty and stderr holds exactly one line that starts with the loader's
// fail text. The cases are: missing files for both loaders, truncated XML, a wrong root element, a
// bad ExerciseDate in the second record, a price with trailing text, and a Shenzhen security with
// an empty OptionParams.
TEST_F(OptionStaticFile, UnreadableFilesEndTheLoadWithOneLine) {
  const struct {
    bool shse;
    std::string path;
    const char* line;
  } cases[] = {
      {true, "/nonexistent/reff0302.xml", "initShseOptionsFromStaticFile fail. "},
      {false, "/nonexistent/securities.xml", "initSzseOptionsFromStaticFile fail. "},
      {true, file("<OptionContract_Recs><OptionContract_Rec>"), "initShseOptionsFromStaticFile fail. "},
      {true, file("<Wrong/>"), "initShseOptionsFromStaticFile fail. "},
      {true,
       file("<OptionContract_Recs>" + shseRecord("R0301", "10000001", "EBS", "C", "20240327", "2.5") +
            shseRecord("R0301", "10000002", "EBS", "C", "x2024", "2.5") + "</OptionContract_Recs>"),
       "initShseOptionsFromStaticFile fail. "},
      {true,
       file("<OptionContract_Recs>" + shseRecord("R0301", "10000003", "EBS", "C", "20240327", "2.5 x") +
            "</OptionContract_Recs>"),
       "initShseOptionsFromStaticFile fail. "},
      {false, file("<Securities><Security><SecurityID>9</SecurityID><OptionParams/></Security></Securities>"),
       "initSzseOptionsFromStaticFile fail. "},
  };
  // One parser serves every case, so records loaded before a failure stay in its caches.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    if (c.shse) {
      parser.initShseOptionsFromStaticFile(c.path);
    } else {
      parser.initSzseOptionsFromStaticFile(c.path);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.path;
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the prefix is compared, because the text after it is not fixed by this test.
    EXPECT_EQ(err.compare(0, std::strlen(c.line), c.line), 0) << err;
    // A single newline shows that the failure ended the load before any per-record message was
    // printed.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // The record before the damaged one stays.
  EXPECT_EQ(parser.exchId2Instr("10000001", qn::MKT_SHSE).exp, 202403);
}

}  // namespace

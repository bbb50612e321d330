// The exported contract code facade.
#include "QNBasic/QNChinaInstrIdInterface.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "instrument_symbols.h"

namespace {

using Facade = qn::ChinaInstrParserInterface;
using qn::instrument_t;

// Expected symbol ids for copper futures and sugar futures under the instrument symbols this test
// uses; the expected instruments below are built from them.
constexpr unsigned CU_FUT = 5001, SR_FUT = 5020;

// Cuts the text up to and including the first "] ", so only the message itself is compared: "[a]
// len (5) out-of-bound (3)" gives "len (5) out-of-bound (3)". A text without "] " is returned
// whole.
std::string failureText(const std::exception& e) {
  const std::string w = e.what();
  const std::size_t p = w.find("] ");
  return p == std::string::npos ? w : w.substr(p + 2);
}

class ContractCodeFacade : public ::testing::Test {
 protected:
  void SetUp() override { QNBT_REQUIRE_INSTRUMENT_SYMBOLS(); }
  // Dated 15 May 2024 local; that date decides the year a three-digit CZCE code reads as (see
  // SetDateDatesOnlyNewCodes).
  Facade facade{qn::date_t(2024, 5, 15, qn::date_t::LOCAL)};
};

// The facade's record holds 19 characters plus the terminator. A null text gives "", the length
// form copies only `len` characters ("abcdef", 3 gives "abc"), and getExchId passes the
// constructor's error on unchanged.
TEST_F(ContractCodeFacade, ExchangeIdRecordHoldsAtMostNineteenCharacters) {
  EXPECT_STREQ(Facade::ExchId().exchIdStr, "");
  EXPECT_STREQ(Facade::ExchId(nullptr, qn::MKT_SHFE).exchIdStr, "");
  EXPECT_STREQ(Facade::ExchId(std::string(19, 'a').c_str(), qn::MKT_SHFE).exchIdStr, std::string(19, 'a').c_str());
  EXPECT_STREQ(Facade::ExchId("abcdef", 3, qn::MKT_SHFE).exchIdStr, "abc");
  const struct {
    std::string expected;
    void (*make)();
  } cases[] = {
      {"too long exchIdStr: " + std::string(20, 'a'), [] { Facade::ExchId(std::string(20, 'a').c_str(), qn::MKT_SHFE); }},
      {"len (5) out-of-bound (3)", [] { Facade::ExchId("abc", 5, qn::MKT_SHFE); }},
      {"too long exchIdStr: " + std::string(25, 'a'), [] { Facade::ExchId(std::string(25, 'a').c_str(), 20, qn::MKT_SHFE); }},
      {"too long exchIdStr: " + std::string(20, 'a'), [] { Facade::getExchId((std::string(20, 'a') + ".SHFE").c_str()); }},
  };
  // Each case must throw std::runtime_error; returning reaches ADD_FAILURE, which prints the
  // expected message. Any other exception type escapes the loop and fails the test.
  for (const auto& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.expected;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(failureText(e), c.expected);
    }
  }
}

TEST_F(ContractCodeFacade, ConvertsBothWays) {
  const Facade::ExchId id = Facade::getExchId("cu2401.SHFE");
  EXPECT_STREQ(id.exchIdStr, "cu2401");
  EXPECT_EQ(id.mkt, qn::MKT_SHFE);
  const instrument_t cu(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 202401, 0, qn::RT_NONE, qn::CNY);
  EXPECT_EQ(facade.exchId2Instr(id), cu);
  EXPECT_EQ(facade.exchId2Instr("cu2401"), cu);
  EXPECT_EQ(facade.exchId2Instr("cu2401", qn::MKT_SHFE), cu);
  // MKT_UNKNOWN still reads: the product code "cu" supplies SHFE.
  EXPECT_EQ(facade.exchId2Instr("cu2401", qn::MKT_UNKNOWN), cu);
  const Facade::ExchId back = facade.instr2ExchId(cu);
  EXPECT_STREQ(back.exchIdStr, "cu2401");
  EXPECT_EQ(back.mkt, qn::MKT_SHFE);
  const Facade::ExchId two = Facade::getExchId("SR405", "czce");
  EXPECT_EQ(two.mkt, qn::MKT_CZCE);
  EXPECT_EQ(Facade::contract2Market("cu2401"), qn::MKT_SHFE);
  EXPECT_EQ(Facade::contract2Market("600000"), qn::MKT_UNKNOWN);

  // Without a market word, getExchId gives an empty code and MKT_UNKNOWN. Reading that record
  // writes a report, which is captured only to keep the output quiet.
  const Facade::ExchId none = Facade::getExchId("cu2401");
  EXPECT_STREQ(none.exchIdStr, "");
  EXPECT_EQ(none.mkt, qn::MKT_UNKNOWN);
  testing::internal::CaptureStderr();
  const instrument_t unk = facade.exchId2Instr(none);
  testing::internal::GetCapturedStderr();
  const instrument_t expected = instrument_t::unknown();
  // memcmp compares every byte, padding included, so the result must be exactly the value
  // unknown() makes, not just equal under operator==.
  EXPECT_EQ(std::memcmp(&unk, &expected, sizeof unk), 0);
}

// On 15 May 2024, SR401 reads as 203401. After setDate(1 Dec 2023), the cached SR401 keeps 203401,
// while the new SR403 reads as 202403 and writes back as "SR403".
TEST_F(ContractCodeFacade, SetDateDatesOnlyNewCodes) {
  EXPECT_EQ(facade.exchId2Instr("SR401", qn::MKT_CZCE).exp, 203401);
  facade.setDate(qn::date_t(2023, 12, 1, qn::date_t::LOCAL));
  EXPECT_EQ(facade.exchId2Instr("SR401", qn::MKT_CZCE).exp, 203401);
  EXPECT_EQ(facade.exchId2Instr("SR403", qn::MKT_CZCE).exp, 202403);
  EXPECT_STREQ(facade.instr2ExchId(instrument_t(SR_FUT, qn::MKT_CZCE, qn::PROD_FUTURE, 202403, 0, qn::RT_NONE, qn::CNY))
                   .exchIdStr,
               "SR403");
}

// Each null text must throw std::invalid_argument whose message contains "null"; the case name
// labels any failure.
TEST_F(ContractCodeFacade, NullTextsGiveAClearException) {
  const struct {
    const char* name;
    void (*call)(Facade&);
  } cases[] = {
      {"exchId2Instr(code)", [](Facade& f) { f.exchId2Instr(static_cast<const char*>(nullptr)); }},
      {"exchId2Instr(code, mkt)", [](Facade& f) { f.exchId2Instr(nullptr, qn::MKT_SHFE); }},
      {"getExchId(text)", [](Facade&) { Facade::getExchId(nullptr); }},
      {"getExchId(code, word)", [](Facade&) { Facade::getExchId(nullptr, "SHFE"); }},
      {"getExchId(code, null word)", [](Facade&) { Facade::getExchId("cu2401", nullptr); }},
      {"contract2Market", [](Facade&) { Facade::contract2Market(nullptr); }},
  };
  for (const auto& c : cases) {
    try {
      c.call(facade);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("null"), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST_F(ContractCodeFacade, UnterminatedRecordIsReadWithinItsTwentyBytes) {
  Facade::ExchId id;
  // Fills all bytes of the array with 'c' and no terminator. The read must stay within the array
  // and give symbol 0; its report goes to the captured stderr.
  std::memset(id.exchIdStr, 'c', sizeof id.exchIdStr);  // no terminator
  id.mkt = qn::MKT_SHFE;
  testing::internal::CaptureStderr();
  const instrument_t k = facade.exchId2Instr(id);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(k.sym, 0u);
}

}  // namespace

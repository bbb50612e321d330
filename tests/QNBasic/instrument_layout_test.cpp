// The key's bytes are part of every message body that carries it.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "QNBasic/QNInstrument.h"

namespace {

// Fixes the key at 48 bytes with four-byte alignment and each field at its offset; because message
// bodies carry these bytes, moving or resizing a field changes the wire form.
TEST(InstrumentLayout, FortyEightBytesAlignedToFourInFieldOrder) {
  EXPECT_EQ(sizeof(qn::instrument_t), 48u);
  EXPECT_EQ(alignof(qn::instrument_t), 4u);
  struct Field { std::size_t offset, expected; };
  const Field fields[] = {
      {offsetof(qn::instrument_t, sym), 0},       {offsetof(qn::instrument_t, mkt), 4},
      {offsetof(qn::instrument_t, prod), 8},      {offsetof(qn::instrument_t, exp), 12},
      {offsetof(qn::instrument_t, strike), 16},   {offsetof(qn::instrument_t, right), 20},
      {offsetof(qn::instrument_t, currency), 24}, {offsetof(qn::instrument_t, spread), 28},
  };
  for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected);
}

TEST(InstrumentLayout, UnknownKeyHasRightTwoCnyAndZeroSpread) {
  const qn::instrument_t k = qn::instrument_t::unknown();
  EXPECT_EQ(k.sym, 0u);
  EXPECT_EQ(k.mkt, qn::MKT_UNKNOWN);
  EXPECT_EQ(k.prod, qn::PROD_UNKNOWN);
  EXPECT_EQ(k.exp, 0);
  EXPECT_EQ(k.strike, 0.0f);
  EXPECT_EQ(static_cast<unsigned>(k.right), 2u);
  EXPECT_EQ(k.currency, qn::CNY);
  // The 20 bytes from spread to the end (offsets 28 to 48) must all be zero, so the unknown key
  // carries no spread detail.
  const unsigned char zero[20] = {};
  EXPECT_EQ(std::memcmp(&k.spread, zero, sizeof zero), 0);
}

}  // namespace

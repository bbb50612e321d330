// qn::instrument_t: the 48-byte key that names a tradable instrument everywhere in the
// system (configuration, messages, market-data filters, reports). A plain value carried
// inside message bodies, so its layout is part of the message format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrumentProdSpreadCommon.h"

namespace qn {

struct instrument_t {
  unsigned sym;          // symbol id (QNSymbol.h)
  mktdest_t mkt;         // market; never part of order, equality or hash
  product_t prod;
  int exp;               // expiry as YYYYMM, 0 when none
  float strike;
  right_t right;
  currency_t currency;   // never part of order, equality or hash
  ProductSpread::detail::SpreadDetail spread;  // zero unless a spread detail is set

  // sym 0, MKT_UNKNOWN, PROD_UNKNOWN, exp 0, strike 0, RT_NONE, USD.
  instrument_t()
      : sym(0), mkt(MKT_UNKNOWN), prod(PROD_UNKNOWN), exp(0), strike(0.0f), right(RT_NONE),
        currency(USD), spread() {}
  instrument_t(unsigned sym_, mktdest_t mkt_, product_t prod_, int exp_, float strike_, right_t right_,
               currency_t currency_)
      : sym(sym_), mkt(mkt_), prod(prod_), exp(exp_), strike(strike_), right(right_),
        currency(currency_), spread() {}

  // The result of every failed parse: like the default key but with right 2 and CNY.
  static instrument_t unknown() {
    instrument_t k;
    k.right = static_cast<right_t>(2);
    k.currency = CNY;
    return k;
  }

  void cloneFrom(const instrument_t& other);
  bool is_valid() const;
  // Strict weak order by sym, prod, then product-specific fields.
  bool operator<(const instrument_t& other) const;

  // Hasher for unordered containers; agrees with operator== (equal keys hash alike).
  struct hash_no_mkt_no_currency {
    std::size_t operator()(const instrument_t& k) const;
  };

  std::string toString() const;
  // Parses the text form; never throws, gives unknown() for any text it cannot read.
  static instrument_t fromString(const std::string& text);
};

static_assert(sizeof(instrument_t) == 48, "instrument_t is 48 bytes");
static_assert(alignof(instrument_t) == 4, "instrument_t aligns to 4");
static_assert(offsetof(instrument_t, sym) == 0, "layout");
static_assert(offsetof(instrument_t, mkt) == 4, "layout");
static_assert(offsetof(instrument_t, prod) == 8, "layout");
static_assert(offsetof(instrument_t, exp) == 12, "layout");
static_assert(offsetof(instrument_t, strike) == 16, "layout");
static_assert(offsetof(instrument_t, right) == 20, "layout");
static_assert(offsetof(instrument_t, currency) == 24, "layout");
static_assert(offsetof(instrument_t, spread) == 28, "layout");

bool operator==(const instrument_t& a, const instrument_t& b);
bool operator!=(const instrument_t& a, const instrument_t& b);

// The text form: NAME, NAME:YYYYMM, NAME:YYYYMM:C:3000, or a "sprd:" text for spreads;
// honours the stream's field width as one padded field.
std::ostream& operator<<(std::ostream& os, const instrument_t& k);
// Reads one word; a word that does not name an instrument sets failbit and leaves k as it was.
std::istream& operator>>(std::istream& is, instrument_t& k);

// The text form; with replaceDots every "." becomes "_" (a strike 2.5 prints as 2_5).
std::string instrToString(const instrument_t& instr, bool replaceDots);

namespace detail {
// The 64-bit hash-combine step of the instrument hash (Boost's hash_combine for 64 bits).
inline void hashCombine64(std::size_t& seed, std::uint64_t v) {
  const std::uint64_t m = 0xc6a4a7935bd1e995ULL;
  std::uint64_t k = v * m;
  k ^= k >> 47;
  k *= m;
  std::uint64_t s = seed;
  s ^= k;
  s *= m;
  s += 0xe6546b64ULL;
  seed = static_cast<std::size_t>(s);
}
}  // namespace detail

}  // namespace qn

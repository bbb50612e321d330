// Exchange spread instruments: the three detail layouts that overlay the key's 20-byte
// spread member (calendar, inter-product, equity calendar), their builders, legs, the
// hooks the instrument key calls, and the "sprd:" text forms. Details live only inside a key.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNInstrumentProdSpreadCommon.h"

namespace qn {
namespace ProductSpread {

// Calendar spread of one futures product: legs (leg_sym, key.exp) and (leg_sym, far_exp).
struct Calendar_1_1 {
  detail::DetailType detail_type;
  std::uint8_t reserved[3];
  std::uint32_t leg_sym;
  std::int32_t far_exp;
  std::uint32_t unused[2];

  static instrument_t make(mktdest_t mkt, const unsigned& sym, const unsigned& leg_sym, int exp,
                           int far_exp, currency_t currency);
  static instrument_t fromString(const std::string& text);
  static const std::string& getPrefix();  // "sprd:CAL:"

  bool is_valid_hook() const;
  bool less_than_hook(const Calendar_1_1& other) const;
  bool equal_to_hook(const Calendar_1_1& other) const;
  void evalHash_hook(std::size_t& seed) const;
  std::string toString() const;
  // The key this detail sits in.
  const instrument_t& key() const;
};

// Spread between two products: legs (leg1_sym, key.exp) and (leg2_sym, leg2_exp).
struct InterProduct_1_1 {
  detail::DetailType detail_type;
  std::uint8_t reserved[3];
  std::uint32_t leg1_sym;
  std::uint32_t leg2_sym;
  std::int32_t leg2_exp;
  std::uint32_t unused;

  static instrument_t make(mktdest_t mkt, const unsigned& sym, const unsigned& leg1_sym, int exp,
                           const unsigned& leg2_sym, int leg2_exp, currency_t currency);
  static instrument_t fromString(const std::string& text);
  static const std::string& getPrefix();  // "sprd:IP:"

  bool is_valid_hook() const;
  bool less_than_hook(const InterProduct_1_1& other) const;
  bool equal_to_hook(const InterProduct_1_1& other) const;
  void evalHash_hook(std::size_t& seed) const;
  std::string toString() const;
  const instrument_t& key() const;
};

// Equity-style calendar spread: legs (key.sym, key.exp) and (key.sym, far_exp), sold first.
struct EquityCalendar_1_1 {
  detail::DetailType detail_type;
  std::uint8_t reserved[3];
  std::int32_t far_exp;
  std::uint32_t unused[3];

  static instrument_t make(const unsigned& sym, int exp, int far_exp);
  static instrument_t fromString(const std::string& text);
  static const std::string& getPrefix();  // "sprd:EQ:"

  bool is_valid_hook() const;
  bool less_than_hook(const EquityCalendar_1_1& other) const;
  bool equal_to_hook(const EquityCalendar_1_1& other) const;
  void evalHash_hook(std::size_t& seed) const;
  std::string toString() const;
  const instrument_t& key() const;
};

static_assert(sizeof(Calendar_1_1) == 20, "detail overlays the 20-byte spread member");
static_assert(sizeof(InterProduct_1_1) == 20, "detail overlays the 20-byte spread member");
static_assert(sizeof(EquityCalendar_1_1) == 20, "detail overlays the 20-byte spread member");

std::ostream& operator<<(std::ostream& os, const Calendar_1_1& d);
std::ostream& operator<<(std::ostream& os, const InterProduct_1_1& d);
std::ostream& operator<<(std::ostream& os, const EquityCalendar_1_1& d);

// Legs: 2 for a spread key of kind 1 to 3, else 0 (never throws).
unsigned getNumLegs(const instrument_t& k);
instrument_t getLeg(const instrument_t& k, std::uint64_t idx);
std::pair<instrument_t, instrument_t> getLegs(const instrument_t& k);
std::int32_t getLegMultiplier(const instrument_t& k, std::uint64_t idx);
dir_t getLegDir(const instrument_t& k, std::uint64_t idx);

// What the instrument key delegates to for spread keys.
struct QNInstrumentHooks {
  static bool evalIsValid(const instrument_t& k);
  static bool evalSpreadLessThan(const instrument_t& a, const instrument_t& b);
  static bool evalSpreadEqualTo(const instrument_t& a, const instrument_t& b);
  static void evalSpreadHash(std::size_t& seed, const instrument_t& k);
};

// Writes the "sprd:" text of a spread key; nothing for any other key.
void toStream(std::ostream& os, const instrument_t& k);
std::string toString(const instrument_t& k);
// Parses any "sprd:" text; unknown key for a text it cannot read (never throws).
instrument_t fromString(const std::string& text);

}  // namespace ProductSpread
}  // namespace qn

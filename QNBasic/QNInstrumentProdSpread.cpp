/*
 * Builds and reads spread instrument keys whose 20-byte spread member is read as one of three
 * detail layouts, chosen by its kind byte. Each make builds a PROD_SPREAD key and then writes the
 * kind and fields through detailOf. key() walks back from a detail to the key that holds it, so a
 * detail is only meaningful inside a key. The leg, hook and text functions switch on the kind byte
 * and hand off to the matching layout. fromString picks the layout by prefix, and the parsers
 * return instrument_t::unknown() for text they cannot read.
 */
#include "QNBasic/QNInstrumentProdSpread.h"

#include <cstddef>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "QNBasic/QNError.h"
#include "QNBasic/QNSymbol.h"

namespace qn {
namespace ProductSpread {

using detail::DetailTypePolicy;

namespace {

// Callers switch on the kind byte first, so each layout is only read over a detail that carries
// its own kind.
template <class Detail>
Detail& detailOf(instrument_t& k) {
  return *reinterpret_cast<Detail*>(&k.spread);
}

template <class Detail>
const Detail& detailOf(const instrument_t& k) {
  return *reinterpret_cast<const Detail*>(&k.spread);
}

// Subtracts the offset of the spread member from the detail's address; this holds only because
// every detail here is reached through detailOf on a real key.
template <class Detail>
const instrument_t& enclosingKey(const Detail* d) {
  return *reinterpret_cast<const instrument_t*>(reinterpret_cast<const char*>(d) -
                                               offsetof(instrument_t, spread));
}

// The raw byte is read without narrowing, so kinds above 3 reach the default branches below
// instead of throwing here.
unsigned kindOf(const instrument_t& k) { return k.spread.detail_type.raw(); }

bool isSpread(const instrument_t& k) { return k.prod == PROD_SPREAD; }

DetailTypePolicy::_EnumVals kindVal(unsigned v) { return static_cast<DetailTypePolicy::_EnumVals>(v); }

std::uint64_t zext(std::uint32_t v) { return v; }
// Widens through int64 so a negative expiry keeps its sign bits: -1 becomes 0xFFFFFFFFFFFFFFFF,
// while zext of the same bits would give 0x00000000FFFFFFFF.
std::uint64_t sext(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// Every leg is a plain future on the spread's market and currency, with strike 0 and RT_NONE; only
// symbol and expiry vary.
instrument_t legKey(const instrument_t& k, unsigned sym, int exp) {
  return instrument_t(sym, k.mkt, PROD_FUTURE, exp, 0.0f, RT_NONE, k.currency);
}

// The expiry behind the "x" of a spread text. A text without a number there comes from
// damaged input; it reads as no spread at all rather than ending the caller.
bool readFarExpiry(const std::string& rest, int& out) {
  try {
    // Trailing text after the digits is ignored, so "202406abc" reads 202406; no digits or a value
    // beyond unsigned long throws and lands in the catch.
    out = static_cast<int>(std::stoul(rest, nullptr, 10));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

[[noreturn]] void throwNotASpread(const instrument_t& k) {
  QN_RUNTIME_ERROR(k << " is not a spread saw " << DetailTypePolicy::NONE);
}

[[noreturn]] void throwIdxTooBig(std::uint64_t idx, unsigned kind) {
  QN_RUNTIME_ERROR("idx=" << idx << "  is too big for " << kindVal(kind));
}

[[noreturn]] void throwUnsupported(unsigned kind) {
  QN_RUNTIME_ERROR(kindVal(kind) << " is not a supported");
}

}  // namespace

// ---- Calendar_1_1 ----

instrument_t Calendar_1_1::make(mktdest_t mkt, const unsigned& sym, const unsigned& leg_sym, int exp,
                                int far_exp, currency_t currency) {
  instrument_t k(sym, mkt, PROD_SPREAD, exp, 0.0f, RT_NONE, currency);
  auto& d = detailOf<Calendar_1_1>(k);
  // Setting the kind is what makes getLeg, the hooks and toStream treat this key as a calendar.
  d.detail_type = DetailTypePolicy::CALENDAR_1_1;
  d.leg_sym = leg_sym;
  d.far_exp = far_exp;
  return k;
}

const std::string& Calendar_1_1::getPrefix() {
  // Built once on first use; its length of 9 is the offset fromString starts parsing at.
  static const std::string prefix = std::string(detail::Prefixes::spreadprefix) + "CAL:";
  return prefix;
}

const instrument_t& Calendar_1_1::key() const { return enclosingKey(this); }

// Expiry 202403 with far_exp 202406 is valid; equal expiries or a far expiry of 0 are not.
bool Calendar_1_1::is_valid_hook() const { return leg_sym != 0 && far_exp > 0 && far_exp > key().exp; }

// Orders by leg symbol, then far expiry; equal fields compare neither less nor greater.
bool Calendar_1_1::less_than_hook(const Calendar_1_1& o) const {
  if (leg_sym != o.leg_sym) return leg_sym < o.leg_sym;
  return far_exp < o.far_exp;
}

bool Calendar_1_1::equal_to_hook(const Calendar_1_1& o) const {
  return leg_sym == o.leg_sym && far_exp == o.far_exp;
}

// Hashes both fields that equal_to_hook compares, so equal details give equal hashes.
void Calendar_1_1::evalHash_hook(std::size_t& seed) const {
  qn::detail::hashCombine64(seed, zext(leg_sym));
  qn::detail::hashCombine64(seed, sext(far_exp));
}

// Writes "sprd:CAL:<symbol>:<near leg text>x<far_exp>", where the near leg uses the key's own
// expiry.
std::ostream& operator<<(std::ostream& os, const Calendar_1_1& d) {
  const instrument_t& k = d.key();
  return os << Calendar_1_1::getPrefix() << symToString(k.sym) << ":"
            << legKey(k, d.leg_sym, k.exp).toString() << "x" << d.far_exp;
}

std::string Calendar_1_1::toString() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

instrument_t Calendar_1_1::fromString(const std::string& text) {
  // A text of 9 characters or fewer has nothing after the prefix; the colon search starts at p+1,
  // so the symbol has at least one character.
  const std::size_t p = 9;
  if (text.size() <= p) return instrument_t::unknown();
  const std::size_t colon = text.find(':', p + 1);
  if (colon == std::string::npos) return instrument_t::unknown();
  const unsigned sym = stringToSym(text.substr(p, colon - p));
  // The first 'x' after the symbol's colon ends the leg text; everything after it must start with
  // the far expiry number.
  const std::size_t x = text.find('x', colon + 1);
  if (x == std::string::npos) return instrument_t::unknown();
  const instrument_t leg = instrument_t::fromString(text.substr(colon + 1, x - colon - 1));
  int farExp = 0;
  if (!readFarExpiry(text.substr(x + 1), farExp)) return instrument_t::unknown();
  // Market, leg symbol and near expiry come from the parsed leg; the currency is USD whatever the
  // leg text carried.
  instrument_t k = make(leg.mkt, sym, leg.sym, leg.exp, farExp, USD);
  return k;
}

// ---- InterProduct_1_1 ----

instrument_t InterProduct_1_1::make(mktdest_t mkt, const unsigned& sym, const unsigned& leg1_sym, int exp,
                                    const unsigned& leg2_sym, int leg2_exp, currency_t currency) {
  instrument_t k(sym, mkt, PROD_SPREAD, exp, 0.0f, RT_NONE, currency);
  auto& d = detailOf<InterProduct_1_1>(k);
  d.detail_type = DetailTypePolicy::INTERPRODUCT_1_1;
  d.leg1_sym = leg1_sym;
  d.leg2_sym = leg2_sym;
  d.leg2_exp = leg2_exp;
  return k;
}

const std::string& InterProduct_1_1::getPrefix() {
  static const std::string prefix = std::string(detail::Prefixes::spreadprefix) + "IP:";
  return prefix;
}

const instrument_t& InterProduct_1_1::key() const { return enclosingKey(this); }

bool InterProduct_1_1::is_valid_hook() const {
  // Only the second leg is checked: it must name a symbol, differ from the spread's own symbol and
  // have a positive expiry.
  return leg2_sym != 0 && leg2_sym != key().sym && leg2_exp > 0;
}

// The second leg's product takes part too: spreads that differ only there are different
// contracts, and the code caches would otherwise mix them up.
bool InterProduct_1_1::less_than_hook(const InterProduct_1_1& o) const {
  if (leg1_sym != o.leg1_sym) return leg1_sym < o.leg1_sym;
  if (leg2_exp != o.leg2_exp) return leg2_exp < o.leg2_exp;
  return leg2_sym < o.leg2_sym;
}

bool InterProduct_1_1::equal_to_hook(const InterProduct_1_1& o) const {
  return leg1_sym == o.leg1_sym && leg2_sym == o.leg2_sym && leg2_exp == o.leg2_exp;
}

// Hashes only the second leg; spreads that differ only in leg1_sym share a hash but still compare
// unequal.
void InterProduct_1_1::evalHash_hook(std::size_t& seed) const {
  qn::detail::hashCombine64(seed, sext(leg2_exp));
  qn::detail::hashCombine64(seed, zext(leg2_sym));
}

// Writes "sprd:IP:<leg1 text>x<leg2 text>"; both legs carry the key's market and currency.
std::ostream& operator<<(std::ostream& os, const InterProduct_1_1& d) {
  const instrument_t& k = d.key();
  return os << InterProduct_1_1::getPrefix() << legKey(k, d.leg1_sym, k.exp).toString() << "x"
            << legKey(k, d.leg2_sym, d.leg2_exp).toString();
}

std::string InterProduct_1_1::toString() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

instrument_t InterProduct_1_1::fromString(const std::string& text) {
  // 8 is the length of the prefix; an 'x' inside the prefix region is refused.
  const std::size_t p = 8;
  if (text.size() <= p) return instrument_t::unknown();
  // The first 'x' in the whole text splits the two leg texts.
  const std::size_t x = text.find('x');
  if (x == std::string::npos || x < p) return instrument_t::unknown();
  const instrument_t leg1 = instrument_t::fromString(text.substr(p, x - p));
  const instrument_t leg2 = instrument_t::fromString(text.substr(x + 1));
  // The spread symbol is taken from the first leg, so a parsed spread always has sym equal to
  // leg1_sym.
  return make(leg1.mkt, leg1.sym, leg1.sym, leg1.exp, leg2.sym, leg2.exp, leg1.currency);
}

// ---- EquityCalendar_1_1 ----

instrument_t EquityCalendar_1_1::make(const unsigned& sym, int exp, int far_exp) {
  // Market is always CME and currency USD; only far_exp is stored, as both legs reuse the key's
  // own symbol.
  instrument_t k(sym, MKT_CME, PROD_SPREAD, exp, 0.0f, RT_NONE, USD);
  auto& d = detailOf<EquityCalendar_1_1>(k);
  d.detail_type = DetailTypePolicy::CALENDAR_1_1_EQ;
  d.far_exp = far_exp;
  return k;
}

const std::string& EquityCalendar_1_1::getPrefix() {
  static const std::string prefix = std::string(detail::Prefixes::spreadprefix) + "EQ:";
  return prefix;
}

const instrument_t& EquityCalendar_1_1::key() const { return enclosingKey(this); }

// Expiry 5 with far_exp 3 is invalid; the far leg must expire strictly later.
bool EquityCalendar_1_1::is_valid_hook() const { return far_exp > 0 && far_exp > key().exp; }

bool EquityCalendar_1_1::less_than_hook(const EquityCalendar_1_1& o) const { return far_exp < o.far_exp; }

bool EquityCalendar_1_1::equal_to_hook(const EquityCalendar_1_1& o) const { return far_exp == o.far_exp; }

void EquityCalendar_1_1::evalHash_hook(std::size_t& seed) const {
  qn::detail::hashCombine64(seed, sext(far_exp));
}

std::ostream& operator<<(std::ostream& os, const EquityCalendar_1_1& d) {
  const instrument_t& k = d.key();
  // Writes "sprd:EQ:<near leg text>x<far_exp>", the near leg being the key's own symbol and
  // expiry.
  return os << EquityCalendar_1_1::getPrefix() << legKey(k, k.sym, k.exp).toString() << "x" << d.far_exp;
}

std::string EquityCalendar_1_1::toString() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

instrument_t EquityCalendar_1_1::fromString(const std::string& text) {
  const std::size_t p = 8;
  if (text.size() <= p) return instrument_t::unknown();
  const std::size_t x = text.find('x');
  if (x == std::string::npos || x < p) return instrument_t::unknown();
  const instrument_t leg = instrument_t::fromString(text.substr(p, x - p));
  int farExp = 0;
  if (!readFarExpiry(text.substr(x + 1), farExp)) return instrument_t::unknown();
  // Built by hand rather than through make so the parsed leg's market is kept; make would force
  // CME.
  instrument_t k(leg.sym, leg.mkt, PROD_SPREAD, leg.exp, 0.0f, RT_NONE, USD);
  auto& d = detailOf<EquityCalendar_1_1>(k);
  d.detail_type = DetailTypePolicy::CALENDAR_1_1_EQ;
  d.far_exp = farExp;
  return k;
}

// ---- legs ----

unsigned getNumLegs(const instrument_t& k) {
  const unsigned kind = kindOf(k);
  // The range test mirrors the kinds getLeg supports, but reports 0 instead of throwing.
  return isSpread(k) && kind >= 1 && kind <= 3 ? 2 : 0;
}

instrument_t getLeg(const instrument_t& k, std::uint64_t idx) {
  const unsigned kind = kindOf(k);
  // Non-spread keys and kind NONE throw here; kinds above 3 reach the default branch and throw as
  // unsupported.
  if (!isSpread(k) || kind == DetailTypePolicy::NONE) throwNotASpread(k);
  switch (kind) {
    case DetailTypePolicy::CALENDAR_1_1: {
      if (idx > 1) throwIdxTooBig(idx, kind);
      const auto& d = detailOf<Calendar_1_1>(k);
      // Index 0 is the near leg on the key's expiry, index 1 the far leg; both calendar legs share
      // leg_sym.
      return legKey(k, d.leg_sym, idx == 0 ? k.exp : d.far_exp);
    }
    case DetailTypePolicy::INTERPRODUCT_1_1: {
      if (idx > 1) throwIdxTooBig(idx, kind);
      const auto& d = detailOf<InterProduct_1_1>(k);
      return idx == 0 ? legKey(k, d.leg1_sym, k.exp) : legKey(k, d.leg2_sym, d.leg2_exp);
    }
    case DetailTypePolicy::CALENDAR_1_1_EQ: {
      if (idx > 1) throwIdxTooBig(idx, kind);
      const auto& d = detailOf<EquityCalendar_1_1>(k);
      return legKey(k, k.sym, idx == 0 ? k.exp : d.far_exp);
    }
    default:
      throwUnsupported(kind);
  }
}

std::pair<instrument_t, instrument_t> getLegs(const instrument_t& k) {
  const unsigned kind = kindOf(k);
  if (!isSpread(k) || kind == DetailTypePolicy::NONE) {
    QN_RUNTIME_ERROR("getLegs called on non-spread: " << k);
  }
  // Kinds above 3 are refused here so the error names the key; getLeg would otherwise throw
  // without it.
  if (kind > 3) QN_RUNTIME_ERROR(kindVal(kind) << " is not a supported spread : " << k);
  return {getLeg(k, 0), getLeg(k, 1)};
}

std::int32_t getLegMultiplier(const instrument_t& k, std::uint64_t idx) {
  const unsigned kind = kindOf(k);
  if (!isSpread(k) || kind == DetailTypePolicy::NONE) throwNotASpread(k);
  switch (kind) {
    case DetailTypePolicy::CALENDAR_1_1:
    case DetailTypePolicy::INTERPRODUCT_1_1:
      if (idx > 1) throwIdxTooBig(idx, kind);
      // First leg +1, second -1 for both kinds; the equity calendar below reverses the signs.
      return idx == 0 ? 1 : -1;
    case DetailTypePolicy::CALENDAR_1_1_EQ:
      if (idx > 1) throwIdxTooBig(idx, kind);
      return idx == 0 ? -1 : 1;
    default:
      throwUnsupported(kind);
  }
}

dir_t getLegDir(const instrument_t& k, std::uint64_t idx) {
  const unsigned kind = kindOf(k);
  if (!isSpread(k) || kind == DetailTypePolicy::NONE) {
    QN_RUNTIME_ERROR("getLegDir called on non-spread: " << k);
  }
  if (kind > 3) QN_RUNTIME_ERROR(kindVal(kind) << " is not a supported spread");
  // Throws for any idx of 2 or more.
  detail::checkLegIndex(idx, 2);
  const bool buyFirst = kind != DetailTypePolicy::CALENDAR_1_1_EQ;
  // Equity calendar index 0 gives (true == false), so SELL; calendar index 0 gives (true == true),
  // so BUY, matching the multiplier signs.
  return (idx == 0) == buyFirst ? BUY : SELL;
}

// ---- hooks ----

bool QNInstrumentHooks::evalIsValid(const instrument_t& k) {
  // Non-spread keys and unknown kinds are never valid here.
  if (!isSpread(k)) return false;
  switch (kindOf(k)) {
    case DetailTypePolicy::CALENDAR_1_1: return detailOf<Calendar_1_1>(k).is_valid_hook();
    case DetailTypePolicy::INTERPRODUCT_1_1: return detailOf<InterProduct_1_1>(k).is_valid_hook();
    case DetailTypePolicy::CALENDAR_1_1_EQ: return detailOf<EquityCalendar_1_1>(k).is_valid_hook();
    default: return false;
  }
}

bool QNInstrumentHooks::evalSpreadLessThan(const instrument_t& a, const instrument_t& b) {
  if (isSpread(a) && isSpread(b)) {
    const unsigned ka = kindOf(a), kb = kindOf(b);
    // Kind decides first, so any calendar (1) sorts before any inter-product (2); details are
    // compared only within one kind.
    if (ka != kb) return ka < kb;
    switch (ka) {
      case DetailTypePolicy::CALENDAR_1_1:
        return detailOf<Calendar_1_1>(a).less_than_hook(detailOf<Calendar_1_1>(b));
      case DetailTypePolicy::INTERPRODUCT_1_1:
        return detailOf<InterProduct_1_1>(a).less_than_hook(detailOf<InterProduct_1_1>(b));
      case DetailTypePolicy::CALENDAR_1_1_EQ:
        return detailOf<EquityCalendar_1_1>(a).less_than_hook(detailOf<EquityCalendar_1_1>(b));
      default:
        return false;
    }
  }
  // A non-spread sorts before a spread of a known kind; a spread against a non-spread, or two
  // non-spreads, give false.
  if (isSpread(b)) return kindOf(b) != DetailTypePolicy::NONE;
  return false;
}

bool QNInstrumentHooks::evalSpreadEqualTo(const instrument_t& a, const instrument_t& b) {
  // Different kinds, or either key not a spread, are never equal.
  if (!isSpread(a) || !isSpread(b) || kindOf(a) != kindOf(b)) return false;
  switch (kindOf(a)) {
    case DetailTypePolicy::CALENDAR_1_1:
      return detailOf<Calendar_1_1>(a).equal_to_hook(detailOf<Calendar_1_1>(b));
    case DetailTypePolicy::INTERPRODUCT_1_1:
      return detailOf<InterProduct_1_1>(a).equal_to_hook(detailOf<InterProduct_1_1>(b));
    case DetailTypePolicy::CALENDAR_1_1_EQ:
      return detailOf<EquityCalendar_1_1>(a).equal_to_hook(detailOf<EquityCalendar_1_1>(b));
    default:
      // No usable detail: the raw detail bytes decide, so that a key equals its copy.
      return std::memcmp(&a.spread, &b.spread, sizeof a.spread) == 0;
  }
}

void QNInstrumentHooks::evalSpreadHash(std::size_t& seed, const instrument_t& k) {
  // Non-spread keys mix in 0, the same value as a spread of kind NONE.
  const unsigned kind = isSpread(k) ? kindOf(k) : 0;
  // The kind goes in before the detail fields, so the same field values under different kinds feed
  // different inputs.
  qn::detail::hashCombine64(seed, kind);
  if (!isSpread(k)) return;
  switch (kind) {
    case DetailTypePolicy::CALENDAR_1_1: detailOf<Calendar_1_1>(k).evalHash_hook(seed); break;
    case DetailTypePolicy::INTERPRODUCT_1_1: detailOf<InterProduct_1_1>(k).evalHash_hook(seed); break;
    case DetailTypePolicy::CALENDAR_1_1_EQ: detailOf<EquityCalendar_1_1>(k).evalHash_hook(seed); break;
    default: break;
  }
}

// ---- text ----

void toStream(std::ostream& os, const instrument_t& k) {
  // Non-spread keys and unknown kinds write nothing, so toString gives "" for them.
  if (!isSpread(k)) return;
  switch (kindOf(k)) {
    case DetailTypePolicy::CALENDAR_1_1: os << detailOf<Calendar_1_1>(k); break;
    case DetailTypePolicy::INTERPRODUCT_1_1: os << detailOf<InterProduct_1_1>(k); break;
    case DetailTypePolicy::CALENDAR_1_1_EQ: os << detailOf<EquityCalendar_1_1>(k); break;
    default: break;
  }
}

std::string toString(const instrument_t& k) {
  std::ostringstream os;
  toStream(os, k);
  return os.str();
}

instrument_t fromString(const std::string& text) {
  // A text shorter than a prefix compares unequal, so it matches none; the three prefixes differ
  // after "sprd:", so the test order does not matter.
  auto startsWith = [&](const std::string& p) { return text.compare(0, p.size(), p) == 0; };
  if (startsWith(Calendar_1_1::getPrefix())) return Calendar_1_1::fromString(text);
  if (startsWith(InterProduct_1_1::getPrefix())) return InterProduct_1_1::fromString(text);
  if (startsWith(EquityCalendar_1_1::getPrefix())) return EquityCalendar_1_1::fromString(text);
  return instrument_t::unknown();
}

}  // namespace ProductSpread
}  // namespace qn

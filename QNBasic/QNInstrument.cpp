#include "QNBasic/QNInstrument.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/tokenizer.hpp>

#include "QNBasic/QNInstrumentProdSpread.h"
#include "QNBasic/QNSymbol.h"

namespace qn {

static_assert(std::is_standard_layout<instrument_t>::value,
              "spread details find their key by offset");

namespace {

constexpr double kStrikeTolerance = 1e-7;

// Strikes closer than the tolerance are the same strike. A NaN strike is the same as
// another NaN strike, so that every key equals itself.
bool sameStrike(float a, float b) {
  if (a == b) return true;
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(static_cast<double>(a - b)) <= kStrikeTolerance;
}

// The strike's contribution to the hash. Equal strikes must hash alike: the tolerance
// links every float in [-1, 1] to its neighbours (float steps there are at most 6e-8),
// so that whole range hashes as 0; above 1 in magnitude float steps exceed the tolerance
// and distinct floats are never equal, so the bit pattern is used.
std::uint64_t strikeHashValue(float s) {
  if (std::isnan(s)) return std::numeric_limits<std::uint64_t>::max() - 2;
  if (std::isinf(s)) {
    return s > 0 ? std::numeric_limits<std::uint64_t>::max()
                 : std::numeric_limits<std::uint64_t>::max() - 1;
  }
  if (std::fabs(s) <= 1.0f) return 0;
  std::uint32_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  return bits;
}

std::uint64_t zext(std::uint32_t v) { return v; }
std::uint64_t sext(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

bool isOptionRight(right_t r) {
  return r == RT_PUT || r == RT_CALL || r == RT_MS_PUT || r == RT_MS_CALL;
}

// The option part of the text form: ":C:" and the strike with six significant digits.
std::string strikeText(float strike) {
  std::ostringstream os;
  os << static_cast<double>(strike);
  return os.str();
}

}  // namespace

void instrument_t::cloneFrom(const instrument_t& other) { *this = other; }

bool instrument_t::is_valid() const {
  switch (prod) {
    case PROD_STOCK:
      return sym != 0;
    case PROD_FUTURE:
      return sym != 0 && exp != 0;
    case PROD_OPTION:
      return sym != 0 && exp != 0 && isOptionRight(right);
    case PROD_SPREAD:
      return sym != 0 && exp != 0 && ProductSpread::QNInstrumentHooks::evalIsValid(*this);
    default:
      return false;
  }
}

bool instrument_t::operator<(const instrument_t& o) const {
  if (sym != o.sym) return sym < o.sym;
  const auto p = static_cast<std::int32_t>(prod);
  const auto op = static_cast<std::int32_t>(o.prod);
  if (p != op) return p < op;
  switch (prod) {
    case PROD_FUTURE:
      return exp < o.exp;
    case PROD_OPTION:
      if (exp != o.exp) return exp < o.exp;
      if (std::fabs(static_cast<double>(strike - o.strike)) > kStrikeTolerance) return strike < o.strike;
      return static_cast<std::uint32_t>(right) < static_cast<std::uint32_t>(o.right);
    case PROD_SPREAD:
      if (exp != o.exp) return exp < o.exp;
      return ProductSpread::QNInstrumentHooks::evalSpreadLessThan(*this, o);
    default:
      return false;
  }
}

// Equality looks at exactly the fields the hash looks at (a superset only where the
// hash leaves a field out), so equal keys always hash alike, and every key equals itself.
bool operator==(const instrument_t& a, const instrument_t& b) {
  if (a.sym != b.sym || a.prod != b.prod) return false;
  switch (a.prod) {
    case PROD_FUTURE:
    case PROD_SWAP:
    case PROD_FORWARD:
      return a.exp == b.exp;
    case PROD_OPTION:
    case PROD_EURO_OPTION:
      return sameStrike(a.strike, b.strike) && a.right == b.right && a.exp == b.exp;
    case PROD_SPREAD:
      return a.exp == b.exp && ProductSpread::QNInstrumentHooks::evalSpreadEqualTo(a, b);
    default:
      return true;
  }
}

bool operator!=(const instrument_t& a, const instrument_t& b) { return !(a == b); }

std::size_t instrument_t::hash_no_mkt_no_currency::operator()(const instrument_t& k) const {
  std::size_t seed = 0;
  detail::hashCombine64(seed, zext(k.sym));
  detail::hashCombine64(seed, zext(static_cast<std::uint32_t>(k.prod)));
  switch (k.prod) {
    case PROD_FUTURE:
    case PROD_SWAP:
    case PROD_FORWARD:
      detail::hashCombine64(seed, sext(k.exp));
      break;
    case PROD_OPTION:
    case PROD_EURO_OPTION:
      detail::hashCombine64(seed, strikeHashValue(k.strike));
      detail::hashCombine64(seed, zext(static_cast<std::uint32_t>(k.right)));
      detail::hashCombine64(seed, sext(k.exp));
      break;
    case PROD_SPREAD:
      detail::hashCombine64(seed, sext(k.exp));
      ProductSpread::QNInstrumentHooks::evalSpreadHash(seed, k);
      break;
    default:
      break;
  }
  return seed;
}

std::ostream& operator<<(std::ostream& os, const instrument_t& k) {
  std::streamsize w = os.width();
  os.width(0);
  if (k.prod == PROD_SPREAD && k.spread.detail_type.raw() != 0) {
    const std::string text = ProductSpread::toString(k);
    os << text;
    w -= static_cast<std::streamsize>(text.size());
  } else {
    const std::string name = symToString(k.sym);
    os << name;
    w -= static_cast<std::streamsize>(name.size());
    if (k.exp > 0) {
      os << ':' << std::to_string(k.exp);
      w -= 7;
    }
    if (k.prod == PROD_OPTION) {
      const std::string rightPart = ":" + rightToString(k.right, ":") + ":";
      const std::string strikePart = strikeText(k.strike);
      os << rightPart << strikePart;
      w -= static_cast<std::streamsize>(rightPart.size() + strikePart.size());
    }
  }
  if (w > 0) os << std::setw(static_cast<int>(w)) << ' ';
  os.width(0);
  return os;
}

std::string instrument_t::toString() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

std::string instrToString(const instrument_t& instr, bool replaceDots) {
  std::string s = instr.toString();
  if (replaceDots) std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

instrument_t instrument_t::fromString(const std::string& text) {
  const std::string prefix = ProductSpread::detail::Prefixes::spreadprefix;
  if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
    return ProductSpread::fromString(text);
  }

  std::vector<std::string> parts;
  {
    boost::char_separator<char> sep(":");
    boost::tokenizer<boost::char_separator<char>> tok(text, sep);
    for (const auto& t : tok) parts.push_back(t);
  }
  if (parts.empty()) return unknown();

  instrument_t k = unknown();
  product_t defaultKind = PROD_FUTURE;
  std::size_t i = 0;
  if (parts[0] == "swap" || parts[0] == "fwd") {
    defaultKind = parts[0] == "swap" ? PROD_SWAP : PROD_FORWARD;
    ++i;
  }
  const std::string name = i < parts.size() ? parts[i] : std::string();
  ++i;
  const unsigned s = stringToSym(name);
  if (s == 0) return unknown();
  k.sym = s;
  k.prod = sym2product(s);
  k.mkt = sym2mktdest(s);

  if (i >= parts.size()) {
    k.strike = 0.0f;
    k.right = RT_NONE;
    return k;
  }

  // The expiry is read from at most six characters. A part that holds no number makes
  // the whole text unreadable: such a text comes from damaged data and must not end a run.
  // A sign or blank in front is unreadable too: the six characters would cut the number
  // ("+202401" as 20240), and a minus would give an expiry the text form cannot print.
  const char first = parts[i][0];
  if (first < '0' || first > '9') return unknown();
  try {
    k.exp = static_cast<int>(std::stoul(parts[i].substr(0, 6), nullptr, 10));
  } catch (const std::exception&) {
    return unknown();
  }
  ++i;

  if (i >= parts.size()) {
    k.strike = 0.0f;
    k.right = RT_NONE;
    if (k.prod == PROD_STOCK) k.prod = defaultKind;
    return k;
  }

  k.prod = PROD_OPTION;
  const std::string& rightPart = parts[i++];
  if (rightPart == "MS") {
    const std::string letter = i < parts.size() ? parts[i] : std::string();
    ++i;
    if (!letter.empty() && letter[0] == 'C') k.right = RT_MS_CALL;
    if (!letter.empty() && letter[0] == 'P') k.right = RT_MS_PUT;
  } else {
    if (rightPart[0] == 'C') k.right = RT_CALL;
    if (rightPart[0] == 'P') k.right = RT_PUT;
  }
  k.strike = i < parts.size() ? static_cast<float>(std::strtod(parts[i].c_str(), nullptr)) : 0.0f;
  return k;
}

std::istream& operator>>(std::istream& is, instrument_t& k) {
  std::string word;
  if (!(is >> word)) return is;
  const instrument_t parsed = instrument_t::fromString(word);
  if (parsed != instrument_t::unknown()) {
    k.cloneFrom(parsed);
  } else {
    is.setstate(std::ios::failbit);
  }
  return is;
}

}  // namespace qn

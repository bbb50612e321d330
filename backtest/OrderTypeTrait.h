// Tells algo orders from direct ones. A strategy's own algorithms publish parent orders (an
// oms_oid, an algo type other than "direct", no parent) and split them into child orders; the
// engine executes only the children, reports parents' performance and passes parent messages
// back to the strategy. Pure predicates over message bodies; no state.
#pragma once

#include <cstring>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNError.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

// The algo type of an order executed as it stands.
constexpr const char* ALGO_TYPE_DIRECT = "direct";

namespace detail {

// True for an empty algo type or exactly "direct" (case-sensitive).
inline bool isDirectAlgoType(const char (&algoType)[16]) {
  if (algoType[0] == '\0') return true;
  return std::strncmp(algoType, ALGO_TYPE_DIRECT, sizeof algoType) == 0;
}
inline bool isDirectAlgoType(const qn::cstr_array<16>& algoType) { return isDirectAlgoType(algoType.buf); }

// Whether a message concerns an algo parent order; a null message is a programming error.
template <typename T>
struct ParentOrderChecker;

template <>
struct ParentOrderChecker<qn::msg_oms_order_new> {
  static bool check(const qn::msg_oms_order_new* msg) {
    if (msg == nullptr) QN_THROW_ERROR("msg is nullptr");
    return msg->oms_oid[0] != '\0' && msg->parent_oms_oid[0] == '\0' &&
           !isDirectAlgoType(msg->algo_type);
  }
};

template <>
struct ParentOrderChecker<qn::msg_oms_cancel> {
  static bool check(const qn::msg_oms_cancel* msg) {
    if (msg == nullptr) QN_THROW_ERROR("msg is nullptr");
    return msg->oms_oid[0] != '\0' && msg->algo_type[0] != '\0' && !isDirectAlgoType(msg->algo_type);
  }
};

template <>
struct ParentOrderChecker<qn::msg_oms_fill_new> {
  static bool check(const qn::msg_oms_fill_new* msg) {
    if (msg == nullptr) QN_THROW_ERROR("msg is nullptr");
    return msg->oms_oid[0] != '\0' && msg->parent_oms_oid[0] == '\0';
  }
};

template <>
struct ParentOrderChecker<qn::msg_oms_status_change> {
  static bool check(const qn::msg_oms_status_change* msg) {
    if (msg == nullptr) QN_THROW_ERROR("msg is nullptr");
    return msg->oms_oid[0] != '\0' && msg->parent_oms_oid[0] == '\0';
  }
};

}  // namespace detail
}  // namespace backtest
}  // namespace qn

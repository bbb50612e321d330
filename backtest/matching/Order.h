// The orders and symbols of the matching engine. Every order is a limit order, good till
// cancelled and fully visible, priced in integer ticks: the one kind the simulated books rest.
// Orders are values; the engine keeps its own copy of each resting order.
#pragma once

#include <cstdint>

namespace qn {
namespace backtest {
namespace matching {

// The instrument a book trades: a numeric id and up to 8 bytes of name (not NUL-terminated
// when all 8 are used).
struct Symbol {
  uint32_t id = 0;
  char name[8] = {};
};

enum class OrderSide : uint8_t { BUY = 0, SELL = 1 };

// 40 bytes, so that an order and its links fill one cache line (see OrderNode). What is executed
// is not kept apart: it is the total size less what is still open.
struct Order {
  uint64_t id = 0;
  uint64_t leavesQuantity = 0;  // still open
  uint32_t symbolId = 0;
  OrderSide side = OrderSide::BUY;
  // An order of the book's owner (the strategy) rather than of the market: two own orders never
  // trade with each other, and own orders make none of the market's best prices.
  bool own = false;
  uint64_t price = 0;     // integer price
  uint64_t quantity = 0;  // total size

  // Executed so far.
  uint64_t executedQuantity() const { return quantity - leavesQuantity; }
  bool isBuy() const { return side == OrderSide::BUY; }
  bool isSell() const { return side == OrderSide::SELL; }

  static Order Limit(uint64_t id, uint32_t symbolId, OrderSide side, uint64_t price,
                     uint64_t quantity, bool own = false) {
    Order o;
    o.id = id;
    o.symbolId = symbolId;
    o.side = side;
    o.price = price;
    o.quantity = quantity;
    o.leavesQuantity = quantity;
    o.own = own;
    return o;
  }
  static Order BuyLimit(uint64_t id, uint32_t symbolId, uint64_t price, uint64_t quantity) {
    return Limit(id, symbolId, OrderSide::BUY, price, quantity);
  }
  static Order SellLimit(uint64_t id, uint32_t symbolId, uint64_t price, uint64_t quantity) {
    return Limit(id, symbolId, OrderSide::SELL, price, quantity);
  }
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn

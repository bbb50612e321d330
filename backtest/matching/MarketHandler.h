// The receiver of a matching engine's order events. The engine calls it synchronously from
// inside the operation that caused the event; the handler is not owned by the engine and must
// outlive it. A handler made for own orders alone hears nothing of the market's orders: the
// engine then spares a call for each of their executions and departures.
#pragma once

#include <cstdint>

#include "backtest/matching/Order.h"

namespace qn {
namespace backtest {
namespace matching {

class MarketHandler {
 public:
  virtual ~MarketHandler() = default;
  // One execution of the order: quantity at the integer price. The order already shows the
  // execution in its executed and leaves quantities.
  virtual void onExecuteOrder(const Order& order, uint64_t price, uint64_t quantity) {
    (void)order, (void)price, (void)quantity;
  }
  // The order has left the book, whatever the cause (fully executed, deleted, replaced).
  virtual void onDeleteOrder(const Order& order) { (void)order; }

  // Whether the events of the market's orders (not own) reach the handler; fixed when it is made.
  bool hearsMarketOrders() const { return marketOrders_; }

 protected:
  MarketHandler() = default;
  explicit MarketHandler(bool ownOrdersOnly) : marketOrders_(!ownOrdersOnly) {}

 private:
  bool marketOrders_ = true;
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn

"""The example Python strategy: the same plan as the native example host, through qnbacktestpy.

It subscribes to the exchange-neutral snapshots (message type 308, made by the engine from the
replayed futures quotes), to bars, order events and a half-hourly timer; each trading day it buys
one lot at the offer at 10:00, rests a bid 50 points below the market at 10:30 and cancels it at
11:00 if it is still open, sells one lot at the market at 14:00, and prints what the engine
delivers and a summary at the end.

    PYTHONPATH=BUILD_DIR/python TZ=Asia/Shanghai python3 examples/strategy.py CONFIG.json

Times are naive datetime values in exchange time, so run it with TZ=Asia/Shanghai.
"""

import sys

import qnbacktestpy as q


def time_text(t):
    return t.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (t.microsecond // 1000)


def is_own_order(oms_oid):
    # The engine names the orders a strategy sends "backtest#strategy#<n>"; the orders of the
    # configuration's "orders" section ("backtest#file#...") are reported too, and their ids
    # may equal the strategy's own.
    return oms_oid.startswith("backtest#strategy#")


class ExampleStrategy:
    def __init__(self):
        self.instr = None
        self.bid = self.ask = 0.0
        self.next_order_id = 0
        self.resting_order_id = 0
        self.position = 0
        self.counts = dict(timers=0, snapshots=0, bars=0, status_changes=0, fills=0)

    def now(self, ctx):
        return time_text(ctx.GetCurrentTime())

    def OnInit(self, ctx):
        for mtype in (q.MSG_QN_SNAPSHOT_DATA, q.MSG_DATA_KLINE, q.MSG_OMS_STATUS_CHANGE, q.MSG_OMS_FILL_NEW,
                      q.MSG_OMS_CANCEL_REJECT):
            ctx.SubscribeEvent(mtype)
        # Every half hour from the start of the replay to its end.
        ctx.SubscribeTimer(30 * 60 * 1000)

    def OnQnSnapshotData(self, ctx, hdr, snap):
        best_bid, best_ask = snap.bid[0], snap.ask[0]
        if self.counts["snapshots"] < 3:
            print("%s  SNAPSHOT %s last %.1f bid %.1f x %d ask %.1f x %d volume %d"
                  % (self.now(ctx), snap.instr_str, snap.latest_price, best_bid.price, best_bid.size,
                     best_ask.price, best_ask.size, snap.volume))
        self.counts["snapshots"] += 1
        if best_bid.price > 0 and best_ask.price > 0:
            self.instr = snap.instr
            self.bid, self.ask = best_bid.price, best_ask.price

    def OnDataKline(self, ctx, hdr, bar):
        if self.counts["bars"] % 12 == 0:
            print("%s  BAR      %s %ds %s-%s open %.1f high %.1f low %.1f close %.1f volume %d"
                  % (self.now(ctx), bar.instr_str, bar.period, bar.bob.strftime("%H:%M"), bar.eob.strftime("%H:%M"),
                     bar.open, bar.high, bar.low, bar.close, bar.delta_volume))
        self.counts["bars"] += 1

    def OnTimer(self, ctx, timer_id):
        self.counts["timers"] += 1
        if self.instr is None:
            return
        hhmm = ctx.GetCurrentTime().strftime("%H:%M")
        if hhmm not in ("10:00", "10:30", "11:00", "14:00"):
            return
        print("%s  TIMER    %d" % (self.now(ctx), timer_id))
        if hhmm == "10:00":
            self.send(ctx, q.BUY, self.ask, "buy at the offer")
        elif hhmm == "10:30":
            # A bid far below the market, cancelled half an hour later if still open.
            self.resting_order_id = self.send(ctx, q.BUY, self.bid - 50.0, "resting bid 50 below")
        elif hhmm == "11:00":
            if self.resting_order_id:
                rc = ctx.CancelOrder(self.resting_order_id)
                print("%s  CANCEL   order %d: %s" % (self.now(ctx), self.resting_order_id,
                                                     "sent" if rc == q.QNOMS_SUCC else "refused"))
                self.resting_order_id = 0
            else:
                print("%s  CANCEL   nothing to cancel: the resting bid is no longer open" % self.now(ctx))
        else:
            # Price 0 makes a market order, which the engine prices at the best bid.
            self.send(ctx, q.SELL, 0.0, "sell at the market")

    def send(self, ctx, direction, price, why):
        """Sends a day order of one lot; returns the strategy's order id, or 0 when refused."""
        self.next_order_id += 1
        oflags = q.FUTURES_OPEN if direction == q.BUY else q.FUTURES_CLOSE
        rc = ctx.SendOrder(self.instr, price, 1, direction, self.next_order_id, q.TIF_DAY, oflags)
        print("%s  ORDER    %d %s 1 @ %s (%s): %s"
              % (self.now(ctx), self.next_order_id, direction.name, "market" if price == 0 else "%.1f" % price,
                 why, "sent" if rc == q.QNOMS_SUCC else "refused, code %d" % rc))
        return self.next_order_id if rc == q.QNOMS_SUCC else 0

    def OnOmsStatusChange(self, ctx, hdr, s):
        self.counts["status_changes"] += 1
        cancel = ", cancel " + s.cxlstatus.name if s.cxlstatus != q.CXLSTATUS_NONE else ""
        text = ", " + s.reject_text if s.reject_text else ""
        print("%s  STATUS   order %d (%s): %s -> %s, reason %s%s%s"
              % (self.now(ctx), s.orderid, s.oms_oid, s.oldstatus.name, s.newstatus.name, s.reason.name, cancel,
                 text))
        # A resting bid that is over (filled) needs no cancel any more.
        if s.newstatus == q.STAT_DONE and is_own_order(s.oms_oid) and s.orderid == self.resting_order_id:
            self.resting_order_id = 0

    def OnOmsFillNew(self, ctx, hdr, f):
        self.counts["fills"] += 1
        self.position += f.size if f.dir == q.BUY else -f.size
        print("%s  FILL     order %d (%s): %s %d @ %.1f"
              % (self.now(ctx), f.orderid, f.oms_oid, f.dir.name, f.size, f.px))

    def OnOmsCancelReject(self, ctx, hdr, r):
        print("%s  CANCEL REJECTED  order %d: %s, %s" % (self.now(ctx), r.orderid, r.reason.name, r.reject_text))

    def OnStop(self, ctx):
        c = self.counts
        print("timers %d, snapshots %d, bars %d, status changes %d, fills %d, final position %d"
              % (c["timers"], c["snapshots"], c["bars"], c["status_changes"], c["fills"], self.position))


def main(argv):
    if len(argv) != 2:
        print("usage: %s CONFIG.json" % argv[0], file=sys.stderr)
        return 2
    try:
        ctx = q.Context(argv[1], ExampleStrategy())
        ctx.Init()
    except RuntimeError as e:
        # A refused configuration (its log lines say why) or an engine that could not start.
        print("%s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    ctx.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

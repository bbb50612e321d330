"""Checks of the catalogue description reader: the shipped description and broken ones."""

import os
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "backtest", "catalogue"))

import catalogue_model  # noqa: E402


class ShippedDescription(unittest.TestCase):
    def setUp(self):
        self.cat = catalogue_model.load(os.path.join(ROOT, "backtest", "catalogue", "messages.desc"))

    def test_counts(self):
        self.assertEqual(len(self.cat.messages), 61)
        self.assertEqual(len(self.cat.elements), 12)
        self.assertEqual(len(self.cat.coded_messages), 59)

    def test_bytes_beyond_natural_alignment_are_the_seven_known_places(self):
        reserved = {(s.name, off, w) for s in self.cat.structs for off, w in s.reserved}
        self.assertEqual(reserved, {
            ("msg_td_cancel", 17, 7),
            ("szse_bond_sub_trading_phase_code", 3, 5),
            ("msg_qn_tick_tbt", 33, 7),
            ("msg_oms_status_change", 268, 4),
            ("msg_oms_fill_new", 164, 4),
            ("msg_szse_market_tbt", 4, 4),
            ("msg_wind_futures_market_data", 372, 4),
        })

    def test_variable_parts(self):
        variable = {(s.name, f.name) for s in self.cat.structs for f in s.fields if f.is_variable}
        self.assertEqual(variable, {
            ("msg_shse_transaction", "num_transactions"), ("msg_shse_transaction", "transactions"),
            ("msg_szse_market_order", "num_orders"), ("msg_szse_market_order", "orders"),
            ("msg_shse_price_level", "shared_field"), ("msg_shse_market_data", "shared_field"),
            ("msg_szse_market_snap", "shared_field"),
        })

    def test_bases_come_before_their_users(self):
        seen = set()
        for struct in self.cat.declaration_order():
            for dep in struct.dependencies():
                self.assertIn(dep.name, seen, struct.name)
            seen.add(struct.name)


class BrokenDescriptions(unittest.TestCase):
    CASES = [
        ("gap", "element e size=16\n  0 8 a double\n  12 4 b i32\n", "gap or overlap at byte 12"),
        ("overlap", "element e size=16\n  0 8 a double\n  4 4 b i32\n  8 8 -\n", "gap or overlap at byte 4"),
        ("width", "element e size=8\n  0 4 a double\n", "double is 8 bytes, not 4"),
        ("misaligned", "element e size=16\n  0 4 a i32\n  4 8 b double\n  12 4 -\n", "not naturally aligned"),
        ("short", "element e size=16\n  0 8 a double\n", "members end at 8, size is 16"),
        ("unknown type", "element e size=8\n  0 8 a float64\n", "unknown type float64"),
        ("unknown base", "message m base=x size=8\n  0 8 a double\n", "unknown base x"),
        ("count", "message m size=24\n  0 16 a e[2] count=n\nelement e size=8\n  0 8 v i64\n",
         "count field n missing"),
        ("twice", "element e size=16\n  0 8 a double\n  8 8 a double\n", "field a declared twice"),
    ]

    def test_each_is_refused_with_its_reason(self):
        for what, text, reason in self.CASES:
            with self.subTest(what):
                with self.assertRaises(catalogue_model.CatalogueError) as caught:
                    catalogue_model.parse(text)
                self.assertIn(reason, str(caught.exception))


if __name__ == "__main__":
    unittest.main()

// A whole-engine replay built from arbitrary bytes, shared by the randomized replay test and the
// replay fuzz target. The bytes choose a universe of made-up SHFE futures (1 to a few hundred
// products "QAA", "QAB", ..., one 2402 contract each), their quotes (type 300) over a few trading
// days of January 2024 with equal and out-of-order times, and damage to the data files of either
// layout: garbage between records, cut records, cut tar members, bad tar checksums, zstd frames
// whose header lies about their content size, gzip files cut or altered. The engine replays them
// through CreateOMSApi, Init and run with the quotes, the exchange-neutral snapshots (308), bars of
// several periods and snapshot matching subscribed. The checks: every record of every undamaged
// file, and every whole record of a file with garbage or a cut last record, reaches the strategy
// once (damage costs the damaged bytes at most, whatever it does to times); and the bars the
// engine delivers are exactly the bars this rig builds, by the documented bar rules, from the
// quotes the engine delivered (what damage let through counts).
//
// The process needs the symbol table of the made-up products before anything names a symbol, and
// one database server with their reference data: ReplayRig::instance() provides both, once.
#pragma once

#include <zstd.h>

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/QNOMSApi.h"
#include "backtest/backtest_autogen.h"
#include "backtest/KlineTimeGuard.h"
#include "support/mongo_server.h"
#include "support/temp_dir.h"
#include "tools/datawriter/DataWriter.h"

namespace qnbt::replay {

namespace dw = qn::datawriter;

// What a run may generate; all of it by default.
struct Features {
  bool lyingFrames = true;     // zstd frames whose content size lies (lowered or raised)
  bool manyDisordered = true;  // 8 or more records of one file earlier than the record before
  bool alteredBytes = true;  // one byte of a compressed file changed
  // Garbage of any length, so that the records after it sit at any byte offset; when off, its
  // length is a multiple of 8.
  bool unalignedRecords = true;
};

// All features but those named in `leaveOut`, a list of "lying-frames", "many-disordered",
// "altered-bytes" and "unaligned-records" (the text of QNBT_REPLAY_FUZZ_LEAVE_OUT).
inline Features featuresLeavingOut(const std::string& leaveOut) {
  Features f;
  if (leaveOut.find("lying-frames") != std::string::npos) f.lyingFrames = false;
  if (leaveOut.find("many-disordered") != std::string::npos) f.manyDisordered = false;
  if (leaveOut.find("altered-bytes") != std::string::npos) f.alteredBytes = false;
  if (leaveOut.find("unaligned-records") != std::string::npos) f.unalignedRecords = false;
  return f;
}

// The bytes a run is made from; past their end a generator seeded by them goes on.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : p_(data), n_(size) {
    for (size_t i = 0; i < size; ++i) s_ = (s_ ^ data[i]) * 0x100000001b3ull;
  }
  unsigned byte() {
    if (n_ > 0) {
      --n_;
      return *p_++;
    }
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    return unsigned(s_ >> 56);
  }
  // 0 .. k-1.
  unsigned below(unsigned k) {
    if (k <= 1) return 0;
    const unsigned v = k <= 256 ? byte() : (byte() << 8 | byte());
    return v % k;
  }
  bool chance(unsigned inSixteen) { return below(16) < inSixteen; }

 private:
  const uint8_t* p_;
  size_t n_;
  uint64_t s_ = 0xcbf29ce484222325ull;
};

inline constexpr int kMaxSymbols = 300;
inline constexpr const char* kDb = "replay_rig";
inline constexpr const char* kTable = "snapshot";
inline constexpr int kDays[] = {2, 3, 4, 5};  // trading days of January 2024 that carry data
// The trading calendar of the reference data: January 2024 from the 2nd to the 12th.
inline constexpr const char* kCalendar[] = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08",
                                            "2024-01-09", "2024-01-10", "2024-01-11", "2024-01-12"};
inline constexpr int kSessions[3][2] = {{9 * 60, 10 * 60 + 15}, {10 * 60 + 30, 11 * 60 + 30}, {13 * 60 + 30, 15 * 60}};

inline std::string productLetters(int i) {
  std::string s;
  s += char('Q' + i / 676);
  s += char('A' + i / 26 % 26);
  s += char('A' + i % 26);
  return s;
}
inline std::string symbolName(int i) { return "FUT_SHFE_" + productLetters(i); }
inline uint32_t symbolId(int i) { return 5000u + unsigned(i); }
inline std::string contractCode(int i, int expiry) {
  std::string s = productLetters(i);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s + std::to_string(expiry % 10000);
}
inline qn::instrument_t instrument(int i, int expiry = 202402) {
  return qn::instrument_t(symbolId(i), qn::MKT_SHFE, qn::PROD_FUTURE, expiry, 0.0f, qn::RT_NONE, qn::CNY);
}

// The process's symbol table and database, made on first use.
class ReplayRig {
 public:
  static ReplayRig& instance() {
    static ReplayRig rig;
    return rig;
  }
  const std::string& symbolTable() const { return table_; }
  const std::string& uri() const { return uri_; }

 private:
  ReplayRig() : dir_("replay-rig") {
    table_ = dir_.file("QNSymbol.table");
    {
      std::ofstream out(table_);
      for (int i = 0; i < kMaxSymbols; ++i) out << symbolName(i) << ' ' << symbolId(i) << '\n';
    }
    qn::getSymId2StrMap(table_);
    qn::getStr2SymIdMap(table_);
    const auto& days = kCalendar;
    std::string calendar, sessions, products, mainContracts;
    for (const char* d : days) calendar += std::string("{\"trading_day\": \"") + d + "\"}\n";
    for (int i = 0; i < kMaxSymbols; ++i) {
      const std::string sym = symbolName(i);
      for (const char* d : days) {
        const std::string day(d);
        std::string list;
        for (const auto& s : kSessions) {
          if (!list.empty()) list += ", ";
          list += "[\"" + day + " " + hhmm(s[0]) + ":00\", \"" + day + " " + hhmm(s[1]) + ":00\"]";
        }
        sessions += "{\"_id\": {\"InstrumentID\": \"" + sym + ":202402\", \"TradeDate\": \"" + day +
                    "\"}, \"TradingSession\": [" + list + "]}\n";
        products += "{\"_id\": {\"ProductID\": \"" + sym + "\", \"TradeDate\": \"" + day +
                    "\"}, \"Multiplier\": {\"$numberInt\": \"" + std::to_string(1 + i % 10) + "\"}}\n";
        mainContracts += "{\"symbol\": \"" + sym + "\", \"next_trading_day\": \"" + day + "\", \"top1\": \"" + sym +
                         ":202402\", \"top2\": \"" + sym + ":202403\"}\n";
      }
    }
    const test::MongoServer& server = test::MongoServer::instance();
    server.loadText(kDb, "calendar", calendar);
    server.loadText(kDb, "sessions", sessions);
    server.loadText(kDb, "products", products);
    server.loadText(kDb, "maincontract", mainContracts);
    uri_ = server.uri();
  }
  static std::string hhmm(int minutes) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d:%02d", minutes / 60, minutes % 60);
    return b;
  }

  test::TempDir dir_;
  std::string table_;
  std::string uri_;
};

// ---- Data

inline int64_t localMs(int day, int64_t msOfDay) {
  return qn::timeval_t::make_time(2024, 1, day, 0, 0, 0).to_microsec() / 1000 + msOfDay;
}

// One zstd frame of `raw` in blocks of a window smaller than the content, so that the header
// carries a 4-byte content size (when the content is at least 64 KiB) that a caller may change.
inline std::string zstdFrame(const std::string& raw, bool checksum) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, 17);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const size_t n = ZSTD_compress2(c.get(), &out[0], out.size(), raw.data(), raw.size());
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("ZSTD_compress2: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Rewrites the frame-content-size field of the frame at the start of `frame` to `claimed` (as
// near as the field's width allows). False when the header has no such field.
inline bool setFrameContentSize(std::string& frame, uint64_t claimed) {
  if (frame.size() < 6) return false;
  const unsigned char d = static_cast<unsigned char>(frame[4]);
  const unsigned fcsFlag = d >> 6, single = (d >> 5) & 1, dictFlag = d & 3;
  const size_t dictBytes[] = {0, 1, 2, 4};
  const size_t pos = 5 + (single ? 0 : 1) + dictBytes[dictFlag];
  const size_t width = fcsFlag == 0 ? (single ? 1 : 0) : (fcsFlag == 1 ? 2 : fcsFlag == 2 ? 4 : 8);
  if (width == 0 || frame.size() < pos + width) return false;
  uint64_t v = claimed;
  if (width == 1) v = std::min<uint64_t>(v, 255);
  if (width == 2) v = std::min<uint64_t>(std::max<uint64_t>(v, 256), 65791) - 256;
  if (width == 4) v = std::min<uint64_t>(v, 0xffffffffull);
  for (size_t i = 0; i < width; ++i) frame[pos + i] = char((v >> (8 * i)) & 0xff);
  return true;
}

// How a day file is damaged.
enum class Damage {
  kNone,
  kGarbage,      // bytes that can never start a record, between two records
  kCutRecord,    // the last record cut short
  kLieLower,     // zstd: the frame claims less content than its blocks hold
  kLieHigher,    // zstd: the frame claims more content than its blocks hold
  kCutMember,    // tar: the archive ends inside this day's member
  kBadChecksum,  // tar: the member's header checksum is wrong
  kFlipByte,     // one byte of the compressed file changed
  kCutFile,      // gzip: the file ends early
};

inline const char* damageName(Damage d) {
  switch (d) {
    case Damage::kNone: return "none";
    case Damage::kGarbage: return "garbage";
    case Damage::kCutRecord: return "cut record";
    case Damage::kLieLower: return "frame claims less";
    case Damage::kLieHigher: return "frame claims more";
    case Damage::kCutMember: return "cut member";
    case Damage::kBadChecksum: return "bad checksum";
    case Damage::kFlipByte: return "flipped byte";
    case Damage::kCutFile: return "cut file";
  }
  return "?";
}

// A record as the strategy can tell it apart from the other whole records: its instrument, update
// index (counted from 0 in each part of a file) and exchange time (which holds the date), all from
// the body, which the engine hands over as the file holds it.
struct RecordKey {
  uint32_t sym = 0;
  int32_t updateIndex = 0;
  int64_t exchangeUs = 0;
  bool operator<(const RecordKey& o) const {
    if (sym != o.sym) return sym < o.sym;
    return updateIndex != o.updateIndex ? updateIndex < o.updateIndex : exchangeUs < o.exchangeUs;
  }
};

inline RecordKey keyOf(const qn::msg_shfe_qd& q) {
  return RecordKey{q.instr.sym, q.update_index, q.exchange_time.to_microsec()};
}

// The records of a file that damage left alone, named for a failing case.
struct IntactFile {
  std::string name;  // "QAA day 3 (undamaged)", "QAA day 4 (garbage)"
  std::vector<RecordKey> records;
};

struct Universe {
  int symbols = 1;
  bool tar = true;
  std::vector<int> periods;  // minutes
  int barInstruments = 1;    // the first n products have bars
  std::vector<std::string> damage;  // what was done to which file, for the description of a case
  int mostDisordered = 0;           // the most out-of-order records in one file
  // The whole records of every file (or archive member) that is read: all of an undamaged one,
  // all but the damaged bytes of one with garbage or a cut last record.
  std::vector<IntactFile> intact;
};

// The quotes in a file's record bytes, as written (no damage between them).
inline std::vector<RecordKey> recordKeys(const std::string& bytes) {
  std::vector<RecordKey> out;
  size_t at = 0;
  while (at + sizeof(qn::message_hdr_t) <= bytes.size()) {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, bytes.data() + at, sizeof hdr);
    if (hdr.mtype == qn::MSG_SHFE_QD && hdr.size == sizeof(qn::msg_shfe_qd) &&
        at + sizeof hdr + hdr.size <= bytes.size()) {
      qn::msg_shfe_qd q;
      std::memcpy(static_cast<void*>(&q), bytes.data() + at + sizeof hdr, sizeof q);
      out.push_back(keyOf(q));
    }
    at += sizeof hdr + hdr.size;
  }
  return out;
}

// Quotes of product i on one day in the order of the file: times on a half-second grid (equal
// times within and across products), jumps over breaks, some records earlier than the one before.
// `ms` is the time of day to go on from (in and out): a day written in two parts continues.
inline std::string dayRecords(Choices& ch, const Features& f, int i, int day, int* disordered, int64_t* msOfDay) {
  dw::RecordStream out;
  const qn::instrument_t instr = instrument(i);
  const std::string code = contractCode(i, 202402);
  const int count = ch.chance(2) ? int(ch.below(400)) : int(ch.below(40));
  int64_t& ms = *msOfDay;
  double price = 1000.0 + 10 * i + ch.below(50);
  int32_t volume = 0;
  const int maxDisorder = f.manyDisordered ? INT_MAX : 7;
  unsigned seq = 0;
  for (int k = 0; k < count; ++k) {
    const unsigned step = ch.below(16);
    if (step < 3) {
      // the same time again
    } else if (step < 9) {
      ms += 500 * (1 + ch.below(4));
    } else if (step < 13) {
      ms += 60000 * (1 + ch.below(6)) - 500 * ch.below(3);
    } else if (step < 15) {
      ms += 600000 * (1 + ch.below(3));
    } else {
      ms += 3600000;
    }
    if (ms > 15 * 3600000 + 5 * 60000) break;
    int64_t t = ms;
    if (*disordered < maxDisorder && ch.chance(2)) {
      t = std::max<int64_t>(8 * 3600000 + 50 * 60000, ms - 500 * int64_t(1 + ch.below(40)));
      ++*disordered;
    }
    const unsigned what = ch.below(16);
    if (what < 10) volume += int32_t(ch.below(6));
    if (what < 12) price += double(int(ch.below(7)) - 3);
    qn::msg_shfe_qd q;
    q.instr = instr;
    const int64_t sent = localMs(day, t);
    q.exchange_time = qn::timeval_t::from_microsec((ch.chance(1) ? sent - 1500 : sent) * 1000);
    q.update_index = int(seq);
    q.last_trade_price = price;
    q.close_price = ch.chance(1) ? price + 1 : 0.0;
    q.bid = price - 1;
    q.ask = price + 1;
    q.bid_size = int(1 + ch.below(9));
    q.ask_size = int(1 + ch.below(9));
    q.total_volume = what == 15 ? 0 : volume;
    q.turnover = 10.0 * volume * price;
    q.open_interest = 5000 + volume / 2;
    q.instr_str.strncpy(code.c_str(), code.size());
    out.add(qn::message_hdr_t(0, symbolId(i), qn::MSG_SHFE_QD, qn::timeval_t::from_microsec(sent * 1000), 0, ++seq),
            &q, sizeof q);
  }
  return out.bytes();
}

// Quotes of a contract no configuration names (dropped by the reader's instrument filter): they
// make a day long enough for a frame to outgrow a ring sized from a lowered claim.
inline std::string filler(int i, int day, size_t bytes) {
  dw::RecordStream out;
  qn::msg_shfe_qd q;
  q.instr = instrument(i, 202403);
  unsigned seq = 0;
  while (out.size() < bytes) {
    const int64_t t = localMs(day, 9 * 3600000 + int64_t(seq) * 50);
    q.exchange_time = qn::timeval_t::from_microsec(t * 1000);
    q.last_trade_price = 500.0 + seq % 7;
    q.total_volume = int32_t(seq);
    out.add(qn::message_hdr_t(0, symbolId(i), qn::MSG_SHFE_QD, q.exchange_time, 0, ++seq), &q, sizeof q);
  }
  return out.bytes();
}

inline Damage chooseDamage(Choices& ch, const Features& f, bool tar) {
  if (!ch.chance(5)) return Damage::kNone;
  const Damage tarKinds[] = {Damage::kGarbage,  Damage::kCutRecord,   Damage::kLieLower, Damage::kLieHigher,
                             Damage::kCutMember, Damage::kBadChecksum, Damage::kFlipByte};
  const Damage gzKinds[] = {Damage::kGarbage, Damage::kCutRecord, Damage::kFlipByte, Damage::kCutFile};
  Damage d = tar ? tarKinds[ch.below(7)] : gzKinds[ch.below(4)];
  if (!f.lyingFrames && (d == Damage::kLieLower || d == Damage::kLieHigher)) d = Damage::kGarbage;
  if (!f.alteredBytes && d == Damage::kFlipByte) d = Damage::kCutRecord;
  return d;
}

// A configuration of the rig's reference data and a window from `start` to `end`, to which a
// replay adds its instruments, bars and data.
inline Json::Value rigConfig(const char* start, const char* end) {
  const ReplayRig& rig = ReplayRig::instance();
  Json::Value c;
  Json::Value& ref = c["reference_data"];
  ref["symbol_file_path"] = rig.symbolTable();
  ref["db"]["uri"] = rig.uri();
  ref["db"]["dbName"] = kDb;
  ref["db"]["tradingCalendar"] = "calendar";
  ref["db"]["tradingSession"] = "sessions";
  ref["db"]["productInfo"] = "products";
  ref["db"]["mainContract"] = "maincontract";
  c["start_time"] = start;
  c["end_time"] = end;
  return c;
}

// Points the run's report files into `dir`, writes `c` there as config.json and returns its path.
inline std::string writeRigConfig(Json::Value& c, const test::TempDir& dir) {
  c["report"]["order_file"] = dir.file("orders.csv");
  c["report"]["fill_file"] = dir.file("fills.csv");
  c["report"]["perf_file"] = dir.file("perf.csv");
  const std::string config = dir.file("config.json");
  std::ofstream(config) << c;
  return config;
}

// Writes the data files of the universe under `root`; returns the configuration's market-data
// section.
inline Json::Value writeData(Choices& ch, const Features& f, Universe& u, const std::string& root) {
  const std::string gzTemplate = root + "/qn/{year}/{month}{day}/{symbol}.{symid}.gz";
  for (int i = 0; i < u.symbols; ++i) {
    int disordered = 0;
    std::vector<dw::TarMember> members;
    size_t cutAt = std::string::npos;
    // Tar: a member is read when it lies whole before the cut and before the first member with a
    // bad header checksum (the archive is read up to its damage).
    struct Candidate {
      IntactFile file;
      size_t end;  // offset of the member's last data byte + 1
      size_t member;
    };
    std::vector<Candidate> candidates;
    size_t firstBadHeader = SIZE_MAX;
    for (int day : kDays) {
      if (ch.chance(3)) continue;  // no file that day
      dw::RecordStream raw;
      int64_t ms = 8 * 3600000 + 58 * 60000 + int64_t(ch.below(240)) * 500;
      raw.addRaw(dayRecords(ch, f, i, day, &disordered, &ms));
      const Damage d = chooseDamage(ch, f, u.tar);
      const std::string name = productLetters(i) + " day " + std::to_string(day);
      if (d != Damage::kNone) u.damage.push_back(name + ": " + damageName(d));
      // Garbage between records and a cut last record leave every other record whole.
      const bool keepsOthers = d == Damage::kNone || d == Damage::kGarbage || d == Damage::kCutRecord;
      IntactFile intact{name + " (" + (d == Damage::kNone ? "undamaged" : damageName(d)) + ")", {}};
      if (keepsOthers) intact.records = recordKeys(raw.bytes());
      if (d == Damage::kGarbage) {
        size_t n = 1 + ch.below(300);
        if (!f.unalignedRecords) n = (n + 7) / 8 * 8;
        raw.garbage(n, ch.byte());
        const std::string more = dayRecords(ch, f, i, day, &disordered, &ms);
        raw.addRaw(more);
        const std::vector<RecordKey> after = recordKeys(more);
        intact.records.insert(intact.records.end(), after.begin(), after.end());
      }
      if (d == Damage::kCutRecord) {
        raw.truncate(1 + ch.below(200));
        intact.records = recordKeys(raw.bytes());  // all but the cut one
      }
      std::string file;
      if (u.tar) {
        if (d == Damage::kLieLower || d == Damage::kLieHigher) {
          std::string content = raw.bytes();
          if (d == Damage::kLieLower) content += filler(i, day, (600 + ch.below(1200)) * 1024);
          file = zstdFrame(content, ch.chance(8));
          const uint64_t real = content.size();
          const uint64_t lower[] = {real / 2, 192 * 1024, real - 1, 1};
          setFrameContentSize(file, d == Damage::kLieLower ? lower[ch.below(4)] : real + 1 + ch.below(1 << 16));
        } else {
          file = ch.chance(8) ? zstdFrame(raw.bytes(), ch.chance(8)) : dw::zstdBytes(raw.bytes());
        }
      } else {
        file = dw::gzipBytes(raw.bytes());
      }
      if (d == Damage::kFlipByte && file.size() > 20) {
        file[10 + ch.below(unsigned(file.size() - 10))] ^= char(1 + ch.below(255));
      }
      if (d == Damage::kCutFile) file.resize(ch.below(unsigned(file.size())));
      if (u.tar) {
        if (d == Damage::kCutMember && cutAt == std::string::npos) {
          size_t before = 0;
          for (const auto& m : members) before += 512 + (m.data.size() + 511) / 512 * 512;
          cutAt = before + ch.below(unsigned(512 + file.size()));
        }
        if (d == Damage::kBadChecksum) firstBadHeader = std::min(firstBadHeader, members.size());
        size_t end = 0;
        for (const auto& m : members) end += 512 + (m.data.size() + 511) / 512 * 512;
        end += 512 + file.size();
        if (keepsOthers) candidates.push_back(Candidate{std::move(intact), end, members.size()});
        members.push_back(dw::TarMember{dw::dayMemberName(day, kTable), file, d == Damage::kBadChecksum});
      } else {
        dw::writeFile(dw::dayFilePath(gzTemplate, 2024, 1, day, symbolId(i), symbolName(i)), file);
        if (keepsOthers) u.intact.push_back(std::move(intact));
      }
    }
    if (u.tar && !members.empty()) {
      std::string bytes = dw::tarBytes(members);
      if (cutAt != std::string::npos) bytes.resize(std::min(cutAt, bytes.size()));
      dw::writeFile(dw::monthArchivePath(root + "/ds", 2024, 1, symbolId(i), kTable), bytes);
      for (Candidate& c : candidates) {
        if (c.end <= bytes.size() && c.member < firstBadHeader) u.intact.push_back(std::move(c.file));
      }
    }
    u.mostDisordered = std::max(u.mostDisordered, disordered);
  }
  Json::Value md;
  if (u.tar) {
    md["data_source"] = "qndatasource";
    md["qndatasource"]["data_path"] = root + "/ds";
    md["qndatasource"]["table_name"] = kTable;
    md["qndatasource"]["skip_missing_file"] = true;
  } else {
    md["data_source"] = "qn";
    md["qn"]["data_path"] = gzTemplate;
    md["qn"]["skip_missing_file"] = true;
  }
  return md;
}

// ---- What the engine delivered

struct Quote {
  qn::instrument_t instr;
  int64_t sentUs;  // the header's time
  int64_t sentNs;  // the same with the nanoseconds beyond the microsecond
  int64_t exchangeUs;
  int64_t exchangeNs;  // the same with the nanoseconds beyond the microsecond
  double price;
  uint64_t volume;
  double turnover;
  uint64_t openInterest;
  // The trading day of the clock at delivery, yyyymmdd: its local date, or from 19:00 of a trading
  // day on (a damaged time can lie there) the next trading day, as the bar builders switch then.
  int tradingDay;
  int64_t clockUs;  // the clock at delivery
};

inline int yyyymmdd(const std::tm& t) { return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday; }

// The trading day the bar builders are on at `now`: each switches to the next trading day at
// 19:00 of a trading day (a record stamped exactly 19:00:00 is delivered before the switch).
inline int tradingDayAt(const qn::timeval_t& now) {
  const time_t sec = now.sec;
  std::tm local;
  localtime_r(&sec, &local);
  const int date = yyyymmdd(local);
  const bool afterSwitch =
      local.tm_hour > 19 || (local.tm_hour == 19 && (local.tm_min > 0 || local.tm_sec > 0 || now.usec > 0));
  int day = 0;
  for (const char* d : kCalendar) {
    const int t = std::atoi(d) * 10000 + std::atoi(d + 5) * 100 + std::atoi(d + 8);
    if (afterSwitch ? t > date : t >= date) {
      day = t;
      break;
    }
  }
  return day != 0 ? day : date;
}

struct Bar {
  int64_t bobUs = 0;
  int64_t eobUs = 0;
  int64_t volume = 0;
  int64_t deltaVolume = 0;
  bool operator==(const Bar& o) const {
    return bobUs == o.bobUs && eobUs == o.eobUs && volume == o.volume && deltaVolume == o.deltaVolume;
  }
};

inline std::string describeBar(const Bar& b) {
  return qn::timeval_t::from_microsec(b.bobUs).toString() + " volume " + std::to_string(b.volume) + " delta " +
         std::to_string(b.deltaVolume);
}

// Buys one lot at a snapshot's best offer, as a day order with the host's id `orderid`: the
// strategies of the rigs trade on every 37th snapshot.
inline void buyOneAtTheOffer(QNOMSApi* api, const qn::msg_qn_snapshot_data& s, uint32_t orderid) {
  qn::common::CompactMsg<qn::msg_oms_order_new> m;
  m.hdr.time_sent = api->GetCurrentTime();
  m.hdr.symbol = s.instr.sym;
  m.body.instr = s.instr;
  m.body.dest = qn::MKT_SHFE;
  m.body.px = s.ask[0].price;
  m.body.size = 1;
  m.body.dir = qn::BUY;
  m.body.orderid = orderid;
  m.body.tif = qn::TIF_DAY;
  std::snprintf(m.body.algo_type, sizeof m.body.algo_type, "%s", "direct");
  api->PublishEvent(reinterpret_cast<const char*>(&m), sizeof m);
}

// The host: keeps the quotes and bars it is handed and now and then buys on a snapshot.
class RecordingSpi : public QNOMSSpi {
 public:
  QNOMSApi* api = nullptr;
  std::vector<Quote> quotes;
  std::vector<RecordKey> delivered;  // every quote handed over, as the file held it
  std::map<std::pair<uint32_t, int>, std::vector<Bar>> bars;  // (symbol id, period in s) -> bars
  size_t snapshots = 0;

  void onEvent(const char* msg, int len) override {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, msg, sizeof hdr);
    if (len < 0 || size_t(len) < sizeof hdr + hdr.size) std::abort();  // the host is promised the whole record
    const char* body = msg + sizeof hdr;
    if (hdr.mtype == qn::MSG_SHFE_QD && hdr.size >= sizeof(qn::msg_shfe_qd)) {
      qn::msg_shfe_qd q;
      std::memcpy(static_cast<void*>(&q), body, sizeof q);
      Quote r;
      r.instr = q.instr;
      r.sentUs = hdr.time_sent.to_microsec();
      r.sentNs = r.sentUs * 1000 + hdr.time_sent.getNSec();
      r.exchangeUs = q.exchange_time.to_microsec();
      r.exchangeNs = r.exchangeUs * 1000 + q.exchange_time.getNSec();
      r.price = q.close_price > 0 ? q.close_price : q.last_trade_price;
      r.volume = static_cast<uint64_t>(static_cast<int64_t>(q.total_volume));
      r.turnover = q.turnover;
      r.openInterest = static_cast<uint64_t>(static_cast<int64_t>(q.open_interest));
      r.tradingDay = tradingDayAt(api->GetCurrentTime());
      r.clockUs = api->GetCurrentTime().to_microsec();
      quotes.push_back(r);
      delivered.push_back(keyOf(q));
    } else if (hdr.mtype == qn::MSG_DATA_KLINE && hdr.size >= sizeof(qn::msg_data_kline)) {
      qn::msg_data_kline k;
      std::memcpy(static_cast<void*>(&k), body, sizeof k);
      bars[{k.instr.sym, k.period}].push_back(Bar{k.bob.to_microsec(), k.eob.to_microsec(), k.volume, k.delta_volume});
    } else if (hdr.mtype == qn::MSG_QN_SNAPSHOT_DATA && hdr.size >= sizeof(qn::msg_qn_snapshot_data)) {
      qn::msg_qn_snapshot_data s;
      std::memcpy(static_cast<void*>(&s), body, sizeof s);
      if (++snapshots % 37 == 0) buy(s);
    }
  }

 private:
  void buy(const qn::msg_qn_snapshot_data& s) { buyOneAtTheOffer(api, s, ++orders_); }
  uint32_t orders_ = 0;
};

// ---- The bar rules, applied again to the delivered quotes

// The bar builder of one instrument and period, fed every delivered quote of any instrument: bar
// starts from the sessions, classification by exchange time, the 7200-second gap rule, flat bars
// for passed starts, "nothing new" records and one emission per bar start. And the engine's
// rules for damaged records: a quote whose exchange time lies a whole number of days from its
// header time, give or take the limit, is read on its header time's day (when ahead, only before
// the end of the trading day's date); else one more than the limit after its header time is left
// out of every bar, and so is one stamped before the last 19:00 before its header time; the day's
// totals never fall below what a bar opened with, and a volume of 0 leaves them where they are.
class ExpectedBars {
 public:
  ExpectedBars(const qn::instrument_t& instr, int periodS) : instr_(instr), periodUs_(int64_t(periodS) * 1000000) {}

  void feed(const Quote& q) {
    // The day's after-close time (three hours after the last session) delivers the bars that
    // ended by then, and the bar that the records reached, that none closed.
    if (day_ != 0 && q.clockUs > afterCloseUs_) closeReached(afterCloseUs_);
    // The builders' trading day moves on at the daily switch and never back, whatever the time
    // of a record delivered later.
    moveTo(q.tradingDay);
    int64_t t = q.exchangeUs;
    if (!admits(q, &t)) return;
    const bool mine = q.instr == instr_;
    // Out of order against the instrument's own records only; another instrument's record closes
    // bars up to its receipt and a second at most.
    if (mine) {
      // Order is judged at the full resolution of the record's time.
      const int64_t ns = q.exchangeNs - (q.exchangeUs - t) * 1000;
      if (ns < ownLast_) return;
      ownLast_ = ns;
      t = std::max(t, lastTick_);
    } else {
      t = std::min(t, q.sentUs + kCloseAheadUs);
      if (t < lastTick_) return;
    }
    lastTick_ = t;
    if (starts_.empty()) return;
    size_t index = 0;
    bool complete = false;
    if (t >= starts_[0]) {
      const size_t j = size_t(std::upper_bound(starts_.begin(), starts_.end(), t) - starts_.begin()) - 1;
      if (j + 1 == starts_.size() || t - starts_[j] < kGapUs) {
        index = j;
        complete = starts_[j] + periodUs_ <= t;
      } else {
        index = j + 1;
      }
    }
    for (size_t k = 0; k < index; ++k) {
      update(close_, uint64_t(volume_), turnover_, uint64_t(openInterest_), starts_.front(), true);
      starts_.erase(starts_.begin());
    }
    if (mine) {
      update(q.price, q.volume, q.turnover, q.openInterest, starts_.front(), complete);
    } else if (index == 0 && complete && lastEmitted_ != bob_) {
      emit();
    }
  }
  // The end of the run (`endUs`, before the last day's after-close time): the same, for every
  // trading day up to it.
  void endRun(int64_t endUs) {
    moveTo(tradingDayAt(qn::timeval_t::from_microsec(endUs)));
    closeReached(std::min(afterCloseUs_, endUs));
  }
  const std::vector<Bar>& bars() const { return bars_; }

 private:
  void closeReached(int64_t nowUs) {
    afterCloseUs_ = INT64_MAX;
    if (starts_.empty()) return;
    while (starts_.size() > 1 && starts_.front() + periodUs_ <= nowUs) {
      update(close_, uint64_t(volume_), turnover_, uint64_t(openInterest_), starts_.front(), true);
      starts_.erase(starts_.begin());
    }
    const int64_t front = starts_.front();
    if (lastEmitted_ == front || !(bob_ == front || lastTick_ >= front || front + periodUs_ <= nowUs)) return;
    update(close_, uint64_t(volume_), turnover_, uint64_t(openInterest_), front, true);
  }
  static constexpr int64_t kGapUs = 7200ll * 1000000;
  static constexpr int64_t kNone = INT64_MIN;
  static constexpr int kAheadLimitSeconds = qn::backtest::KlineTimeGuard::kAheadLimitSeconds;

  static constexpr int64_t kCloseAheadUs = int64_t(qn::backtest::KlineTimeGuard::kCloseAheadSeconds) * 1000000;

  // A record dated with another day than its receipt's is read on its receipt's calendar day (*t).
  // How far its exchange time lies from its receipt is judged at the full resolution of the two.
  bool admits(const Quote& q, int64_t* t) const {
    const int64_t limitNs = int64_t(kAheadLimitSeconds) * 1000000000;
    const int64_t dayUs = 86400ll * 1000000;
    const int64_t dayNs = dayUs * 1000;
    const int64_t ahead = q.exchangeNs - q.sentNs;
    if (ahead <= limitNs && -ahead <= limitNs) return true;
    // Whole days from the receipt, give or take the limit: behind it any number of days, ahead of
    // it not past the trading day's date.
    const int64_t days = ahead >= 0 ? (ahead + dayNs / 2) / dayNs : -((dayNs / 2 - ahead) / dayNs);
    const int64_t rest = ahead - days * dayNs;
    if (days != 0 && rest <= limitNs && -rest <= limitNs && (days < 0 || q.exchangeUs < dayEndUs_)) {
      *t = q.exchangeUs - days * dayUs;
      return true;
    }
    if (ahead < 0) {
      // Another session's record: stamped before the last 19:00 (and its second) before its receipt.
      const time_t sec = time_t(q.sentUs >= 0 ? q.sentUs / 1000000 : -((-q.sentUs + 999999) / 1000000));
      std::tm local{};
      localtime_r(&sec, &local);
      const int64_t secondsOfDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
      int64_t switchUs = (int64_t(sec) - secondsOfDay + 19 * 3600 + 1) * 1000000 - 1;
      if (secondsOfDay <= 19 * 3600) switchUs -= dayUs;
      return q.exchangeUs > switchUs;
    }
    return false;
  }

  // The builders start on the window's first trading day and pass every trading day of the
  // window, with records or without: each day passed is over at its after-close time.
  void moveTo(int tradingDay) {
    while (day_ < tradingDay) {
      if (day_ != 0 && afterCloseUs_ != INT64_MAX) closeReached(afterCloseUs_);
      int next = 0;
      for (const char* d : kCalendar) {
        const int t = std::atoi(d) * 10000 + std::atoi(d + 5) * 100 + std::atoi(d + 8);
        if (t > day_) {
          next = t;
          break;
        }
      }
      if (next == 0 || next > tradingDay) next = tradingDay;
      startDay(next);
    }
  }

  void startDay(int yyyymmdd) {
    day_ = yyyymmdd;
    starts_.clear();
    const int y = yyyymmdd / 10000, m = yyyymmdd / 100 % 100, d = yyyymmdd % 100;
    dayEndUs_ = qn::timeval_t::make_time(y, m, d, 0, 0, 0).to_microsec() + 86400ll * 1000000;
    afterCloseUs_ = qn::timeval_t::make_time(y, m, d, kSessions[2][1] / 60 + 3, kSessions[2][1] % 60, 0).to_microsec();
    for (const auto& s : kSessions) {
      const int64_t from = qn::timeval_t::make_time(y, m, d, s[0] / 60, s[0] % 60, 0).to_microsec();
      const int64_t to = qn::timeval_t::make_time(y, m, d, s[1] / 60, s[1] % 60, 0).to_microsec();
      for (int64_t t = from; t < to; t += periodUs_) starts_.push_back(t);
    }
    bob_ = lastEmitted_ = lastTick_ = kNone;
    ownLast_ = 0;  // nanoseconds; the engine's earliest time: a record stamped before 1970 is out of order
    close_ = turnover_ = 0;
    volume_ = deltaVolume_ = openInterest_ = 0;
  }
  void update(double price, uint64_t volume, double turnover, uint64_t openInterest, int64_t barStart, bool flush) {
    const bool nothingNew = volume == 0 || (int64_t(volume) == volume_ && std::fabs(price - close_) < 1e-6);
    if (nothingNew && !flush) return;
    const bool newBar = bob_ == kNone || bob_ != barStart;
    // A volume of 0 reports no totals: they stay where they are.
    if (volume == 0 || int64_t(volume) < (newBar ? volume_ : volume_ - deltaVolume_)) {
      volume = uint64_t(volume_);  // the totals stay where they are
      turnover = turnover_;
    }
    if (newBar) {
      bob_ = barStart;
      deltaVolume_ = int64_t(volume - uint64_t(volume_));
    } else {
      if (nothingNew && bob_ == lastEmitted_) return;
      deltaVolume_ = int64_t(uint64_t(deltaVolume_) + (volume - uint64_t(volume_)));
    }
    close_ = price;
    volume_ = int64_t(volume);
    openInterest_ = int64_t(openInterest);
    turnover_ = turnover;
    if (flush && bob_ != lastEmitted_) emit();
  }
  void emit() {
    bars_.push_back(Bar{bob_, bob_ + periodUs_, volume_, deltaVolume_});
    lastEmitted_ = bob_;
  }

  qn::instrument_t instr_;
  int64_t periodUs_;
  int day_ = 0;
  int64_t dayEndUs_ = kNone;  // the local midnight after the trading day
  int64_t afterCloseUs_ = INT64_MAX;  // the trading day's after-close time until it is passed
  std::vector<int64_t> starts_;
  int64_t bob_ = kNone, lastEmitted_ = kNone, lastTick_ = kNone, ownLast_ = kNone;
  double close_ = 0, turnover_ = 0;
  int64_t volume_ = 0, deltaVolume_ = 0, openInterest_ = 0;
  std::vector<Bar> bars_;
};

// ---- One run

struct RunResult {
  bool replayed = false;  // the engine took the configuration and data and ran
  size_t quotes = 0;
  size_t bars = 0;
  size_t snapshots = 0;
  int mostDisordered = 0;
  size_t intactRecords = 0;  // whole records of the files read, each of which must reach the strategy
  std::vector<std::string> mismatches;  // empty when every record and every bar is as expected
  std::string universe;                 // what the bytes made, for a failing case
};

struct ReleaseApi {
  void operator()(QNOMSApi* api) const {
    if (api != nullptr) api->Release();
  }
};

inline RunResult runReplay(const uint8_t* data, size_t size, const Features& f) {
  ReplayRig::instance();  // the database and the symbol table first
  Choices ch(data, size);
  Universe u;
  const unsigned scale = ch.below(32);
  u.symbols = scale < 24 ? 1 + int(ch.below(4)) : scale < 31 ? 1 + int(ch.below(24)) : 1 + int(ch.below(kMaxSymbols));
  u.tar = ch.below(4) != 0;
  const int periodChoices[] = {1, 2, 3, 5, 7, 15, 30, 60};
  for (int p : periodChoices) {
    if (ch.chance(5)) u.periods.push_back(p);
  }
  if (u.periods.empty()) u.periods.push_back(periodChoices[ch.below(8)]);
  u.barInstruments = 1 + int(ch.below(unsigned(std::min(u.symbols, 12))));

  test::TempDir dir("replay");
  Json::Value c = rigConfig("2024-01-02 08:00:00", "2024-01-05 16:00:00");
  for (int i = 0; i < u.symbols; ++i) c["instruments"].append(contractCode(i, 202402) + ".SHFE");
  for (int p : u.periods) {
    for (int i = 0; i < u.barInstruments; ++i) c["kline"][std::to_string(p)].append(contractCode(i, 202402) + ".SHFE");
  }
  c["marketdata"] = writeData(ch, f, u, dir.path());
  c["orderexec"]["type"] = "snapshot_match";
  c["orderexec"]["snapshot_match"] = Json::Value(Json::objectValue);
  const std::string config = writeRigConfig(c, dir);

  RunResult result;
  result.mostDisordered = u.mostDisordered;
  {
    std::ostringstream s;
    s << u.symbols << " symbols, " << (u.tar ? "tar" : "gz") << " layout, bars of the first " << u.barInstruments
      << " every";
    for (int p : u.periods) s << ' ' << p;
    s << " minutes, at most " << u.mostDisordered << " out-of-order records in a file";
    for (const std::string& d : u.damage) s << "; " << d;
    result.universe = s.str();
  }
  RecordingSpi spi;
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    if (!api) return result;
    spi.api = api.get();
    api->RegisterSpi(&spi);
    if (api->Init() != QNOMS_SUCC) return result;
    for (uint32_t t : {qn::MSG_SHFE_QD, qn::MSG_QN_SNAPSHOT_DATA, qn::MSG_DATA_KLINE, qn::MSG_OMS_STATUS_CHANGE,
                       qn::MSG_OMS_FILL_NEW}) {
      api->SubscribeEvent(t);
    }
    api->run();
    result.replayed = true;
  }
  result.quotes = spi.quotes.size();
  // Every whole record of every file that is read, delivered once (a file with garbage can hold
  // two records alike: each of them once).
  std::sort(spi.delivered.begin(), spi.delivered.end());
  std::vector<RecordKey> whole;
  for (const IntactFile& file : u.intact) whole.insert(whole.end(), file.records.begin(), file.records.end());
  std::sort(whole.begin(), whole.end());
  for (const IntactFile& file : u.intact) {
    size_t missing = 0, twice = 0;
    const RecordKey* firstMissing = nullptr;
    for (const RecordKey& k : file.records) {
      const auto got = std::equal_range(spi.delivered.begin(), spi.delivered.end(), k);
      const auto want = std::equal_range(whole.begin(), whole.end(), k);
      if (got.second - got.first < want.second - want.first) {
        if (missing++ == 0) firstMissing = &k;
      } else if (got.second - got.first > want.second - want.first) {
        ++twice;
      }
    }
    result.intactRecords += file.records.size();
    if (missing != 0) {
      result.mismatches.push_back(file.name + ": " + std::to_string(missing) + " of its " +
                                  std::to_string(file.records.size()) +
                                  " whole records did not reach the strategy, the first with update index " +
                                  std::to_string(firstMissing->updateIndex) + " at " +
                                  qn::timeval_t::from_microsec(firstMissing->exchangeUs).toString());
    }
    if (twice != 0) {
      result.mismatches.push_back(file.name + ": " + std::to_string(twice) +
                                  " of its records reached the strategy more than once");
    }
  }
  result.snapshots = spi.snapshots;
  for (int p : u.periods) {
    for (int i = 0; i < u.barInstruments; ++i) {
      ExpectedBars expected(instrument(i), p * 60);
      for (const Quote& q : spi.quotes) expected.feed(q);
      expected.endRun(qn::timeval_t::make_time(2024, 1, 5, 16, 0, 0).to_microsec());  // the window's end
      const auto it = spi.bars.find({symbolId(i), p * 60});
      const std::vector<Bar> none;
      const std::vector<Bar>& got = it == spi.bars.end() ? none : it->second;
      const std::vector<Bar>& want = expected.bars();
      result.bars += got.size();
      const std::string what = contractCode(i, 202402) + " " + std::to_string(p) + "-minute bars: ";
      if (got.size() != want.size()) {
        result.mismatches.push_back(what + std::to_string(got.size()) + " delivered, " + std::to_string(want.size()) +
                                    " expected");
      }
      for (size_t k = 0; k < std::min(got.size(), want.size()); ++k) {
        if (!(got[k] == want[k])) {
          result.mismatches.push_back(what + "bar " + std::to_string(k) + " is " + describeBar(got[k]) +
                                      ", expected " + describeBar(want[k]));
          break;
        }
      }
    }
  }
  return result;
}

}  // namespace qnbt::replay

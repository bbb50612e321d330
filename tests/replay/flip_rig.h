// A damaged replay held against the undamaged replay of the same data, for the randomized replay
// test and the replay fuzz target. The bytes choose a universe of made-up SHFE futures (as in
// replay_rig.h), its layout (zstd members of month archives or gzip day files) and whether the
// exchange-neutral snapshots and snapshot matching run; one byte of one compressed file is then
// changed. Both data sets are replayed, and what a user of the damaged one loses is a finding:
//   - every record of every other file, and every whole record of the damaged file (one whose
//     bytes decode, at its place, exactly as in the undamaged file; records after the point where
//     the file stops decoding are not asked for), reaches the strategy once and at a replay clock
//     no more than 60 s after the clock at which the undamaged replay delivered it;
//   - the bars of every other product, and the damaged product's bars of its other days, are the
//     undamaged replay's bars; except a bar that the undamaged replay delivered with a record of
//     the damaged file that the damage cost (the last bar before a break takes the records of the
//     break, and the first record of any product after its end delivers it: without that record,
//     the product's own first record of the break is taken into the bar and delivers it). Such
//     bars are counted, not findings;
//   - every bar the undamaged replay delivers is delivered.
// Each finding names its class, the file and the first record or bar concerned.
#pragma once

#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "replay_rig.h"

namespace qnbt::replay {

// What a user of the damaged data can lose: the classes of the findings.
enum class Loss {
  kHeldBack, kLost, kTwice, kOtherBarsChanged, kOwnOtherDayBarsChanged, kBarMissing, kSoundRun, kFillFromNowhere
};
inline constexpr int kLossClasses = 8;

inline const char* lossName(Loss l) {
  switch (l) {
    case Loss::kHeldBack: return "held back > 60 s";
    case Loss::kLost: return "lost";
    case Loss::kTwice: return "delivered twice";
    case Loss::kOtherBarsChanged: return "other product's bars changed";
    case Loss::kOwnOtherDayBarsChanged: return "own other-day bars changed";
    case Loss::kBarMissing: return "bar missing";
    case Loss::kSoundRun: return "undamaged replay";
    case Loss::kFillFromNowhere: return "fill at a price no record carried";
  }
  return "?";
}

struct Finding {
  Loss loss;
  std::string text;
};

// What the comparison may generate.
struct FlipChoice {
  int layout = -1;     // 0 gzip day files, 1 zstd members of month archives, -1 as the bytes choose
  int snapshots = -1;  // 0 off, 1 snapshots (308) and snapshot matching on, -1 as the bytes choose
};

struct FlipResult {
  bool replayed = false;  // both replays ran (or the bytes made no data file)
  bool tar = true;
  bool snapshots = false;
  size_t records = 0;         // records asked for, of every file
  size_t wholeDamaged = 0;    // whole records of the damaged file
  size_t damagedRecords = 0;  // records the damaged file held before the change
  size_t bars = 0;            // bars of the undamaged replay
  size_t barsOfLostCloser = 0;  // other products' bars changed because their closing record was lost
  std::string universe;       // what the bytes made, for a failing case
  std::vector<Finding> findings;
};

// A record told apart from every other by its body's bytes (which the engine hands over as the
// file holds them).
inline uint64_t bodyHash(const char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
  return h ^ n;
}

// The host of one replay: keeps the replay clock at each quote's delivery and the bars, and when
// asked buys now and then on a snapshot.
class ClockSpi : public QNOMSSpi {
 public:
  QNOMSApi* api = nullptr;
  bool buyOnSnapshots = false;
  std::unordered_map<uint64_t, std::vector<int64_t>> deliveries;  // body hash -> clock (us) of each
  std::map<std::pair<uint32_t, int>, std::vector<Bar>> bars;       // (symbol id, period in s) -> bars
  // (symbol id, period in s) -> bar start -> body hash of the quote delivered just before the bar:
  // the record whose handling delivered it.
  std::map<std::pair<uint32_t, int>, std::map<int64_t, uint64_t>> closedBy;

  void onEvent(const char* msg, int len) override {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, msg, sizeof hdr);
    if (len < 0 || size_t(len) < sizeof hdr + hdr.size) std::abort();  // the host is promised the whole record
    const char* body = msg + sizeof hdr;
    if (hdr.mtype == qn::MSG_SHFE_QD) {
      lastQuote_ = bodyHash(body, hdr.size);
      deliveries[lastQuote_].push_back(api->GetCurrentTime().to_microsec());
    } else if (hdr.mtype == qn::MSG_DATA_KLINE && hdr.size >= sizeof(qn::msg_data_kline)) {
      qn::msg_data_kline k;
      std::memcpy(static_cast<void*>(&k), body, sizeof k);
      bars[{k.instr.sym, k.period}].push_back(Bar{k.bob.to_microsec(), k.eob.to_microsec(), k.volume, k.delta_volume});
      closedBy[{k.instr.sym, k.period}].emplace(k.bob.to_microsec(), lastQuote_);
    } else if (hdr.mtype == qn::MSG_QN_SNAPSHOT_DATA && hdr.size >= sizeof(qn::msg_qn_snapshot_data) &&
               buyOnSnapshots) {
      qn::msg_qn_snapshot_data s;
      std::memcpy(static_cast<void*>(&s), body, sizeof s);
      if (++snapshots_ % 37 == 0) buy(s);
    }
  }

 private:
  void buy(const qn::msg_qn_snapshot_data& s) { buyOneAtTheOffer(api, s, ++orders_); }
  size_t snapshots_ = 0;
  uint32_t orders_ = 0;
  uint64_t lastQuote_ = 0;
};

// The bytes a compressed file decodes to, up to the point where decoding fails.
inline std::string decodedPrefix(const std::string& file, bool zstd) {
  std::string out;
  std::vector<char> buf(1 << 16);
  if (zstd) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
    ZSTD_inBuffer in{file.data(), file.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const size_t r = ZSTD_decompressStream(d.get(), &o, &in);
      out.append(buf.data(), o.pos);
      if (ZSTD_isError(r) || r == 0) break;
      if (o.pos == 0 && in.pos == in.size) break;
    }
    return out;
  }
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  s.avail_in = uInt(file.size());
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = uInt(buf.size());
    const int r = inflate(&s, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - s.avail_out);
    if (r != Z_OK) break;
    if (s.avail_out != 0 && s.avail_in == 0) break;
  }
  inflateEnd(&s);
  return out;
}

// A record of a data file as written: where it lies in the file's decoded bytes, and its body.
struct FileRecord {
  size_t at = 0;
  size_t size = 0;  // header and body
  uint64_t hash = 0;
  int32_t updateIndex = 0;
  int64_t exchangeUs = 0;
};

inline std::vector<FileRecord> fileRecords(const std::string& bytes) {
  std::vector<FileRecord> out;
  size_t at = 0;
  while (at + sizeof(qn::message_hdr_t) <= bytes.size()) {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, bytes.data() + at, sizeof hdr);
    const size_t n = sizeof hdr + hdr.size;
    if (at + n > bytes.size()) break;
    FileRecord r;
    r.at = at;
    r.size = n;
    r.hash = bodyHash(bytes.data() + at + sizeof hdr, hdr.size);
    if (hdr.mtype == qn::MSG_SHFE_QD && hdr.size == sizeof(qn::msg_shfe_qd)) {
      qn::msg_shfe_qd q;
      std::memcpy(static_cast<void*>(&q), bytes.data() + at + sizeof hdr, sizeof q);
      r.updateIndex = q.update_index;
      r.exchangeUs = q.exchange_time.to_microsec();
    }
    out.push_back(r);
    at += n;
  }
  return out;
}

// One replay of `base` with `marketdata`, its reports under `dir`; false when the engine refused.
inline bool replayData(const Json::Value& base, const Json::Value& marketdata, bool snapshots, const std::string& dir,
                       ClockSpi* spi) {
  Json::Value c = base;
  c["marketdata"] = marketdata;
  c["report"]["order_file"] = dir + "/orders.csv";
  c["report"]["fill_file"] = dir + "/fills.csv";
  c["report"]["perf_file"] = dir + "/perf.csv";
  if (snapshots) {
    c["orderexec"]["type"] = "snapshot_match";
    c["orderexec"]["snapshot_match"] = Json::Value(Json::objectValue);
  } else {
    c["orderexec"]["type"] = "none";
  }
  const std::string config = dir + "/config.json";
  std::ofstream(config) << c;
  std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
  if (!api) return false;
  spi->api = api.get();
  spi->buyOnSnapshots = snapshots;
  api->RegisterSpi(spi);
  if (api->Init() != QNOMS_SUCC) return false;
  std::vector<uint32_t> types = {qn::MSG_SHFE_QD, qn::MSG_DATA_KLINE, qn::MSG_OMS_STATUS_CHANGE, qn::MSG_OMS_FILL_NEW};
  if (snapshots) types.push_back(qn::MSG_QN_SNAPSHOT_DATA);
  for (uint32_t t : types) api->SubscribeEvent(t);
  api->run();
  return true;
}

inline std::string usText(int64_t us) { return qn::timeval_t::from_microsec(us).toString(); }

inline int localDateOf(int64_t us) {
  const time_t sec = time_t(us / 1000000);
  std::tm local;
  localtime_r(&sec, &local);
  return yyyymmdd(local);
}

// Holds the damaged replay's bars of one product and period against the undamaged replay's.
// `own` when the product is the damaged one: its bars of `ownDay` (yyyymmdd) may differ.
// `closerLost(bob)`: whether the record that delivered the undamaged bar of that start is one the
// damage cost; such a changed bar of another product is counted in `*ofLostCloser`.
inline void compareBars(const std::string& what, const std::vector<Bar>& sound, const std::vector<Bar>& damaged,
                        bool own, int ownDay, const std::function<bool(int64_t)>& closerLost, size_t* ofLostCloser,
                        std::vector<Finding>* out) {
  std::map<int64_t, const Bar*> s, d;
  for (const Bar& b : sound) s.emplace(b.bobUs, &b);
  for (const Bar& b : damaged) d.emplace(b.bobUs, &b);
  size_t missing = 0, changed = 0;
  const Bar* firstMissing = nullptr;
  std::string firstChanged;
  for (const auto& e : s) {
    const auto it = d.find(e.first);
    if (it == d.end()) {
      if (missing++ == 0) firstMissing = e.second;
      continue;
    }
    if (own && localDateOf(e.first) == ownDay) continue;
    if (!own && !(*it->second == *e.second) && closerLost(e.first)) {
      ++*ofLostCloser;
      continue;
    }
    if (!(*it->second == *e.second) && changed++ == 0) {
      firstChanged = describeBar(*it->second) + ", undamaged " + describeBar(*e.second);
    }
  }
  for (const auto& e : d) {
    if (s.count(e.first) != 0 || (own && localDateOf(e.first) == ownDay)) continue;
    if (changed++ == 0) firstChanged = describeBar(*e.second) + ", not in the undamaged replay";
  }
  if (missing != 0) {
    out->push_back(Finding{Loss::kBarMissing, what + ": " + std::to_string(missing) + " of " +
                                                  std::to_string(s.size()) + " bars not delivered, the first " +
                                                  describeBar(*firstMissing)});
  }
  if (changed != 0) {
    out->push_back(Finding{own ? Loss::kOwnOtherDayBarsChanged : Loss::kOtherBarsChanged,
                           what + ": " + std::to_string(changed) + " bars differ, the first " + firstChanged});
  }
}


// With QNBT_REPLAY_FLIP_DUMP naming a file, the comparison appends to it the damaged file's records
// as written and as decoded after the change (each header found at or after the place where the
// last one ended), with their two times and the replay clock at their delivery in both replays:
// what a failing seed did to the bytes, read without a debugger.
inline std::string dumpTime(int64_t us) {
  const time_t sec = time_t(us / 1000000);
  std::tm local;
  localtime_r(&sec, &local);
  char text[48];
  std::snprintf(text, sizeof text, "%02d %02d:%02d:%02d.%06d", local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, int(us % 1000000));
  return text;
}

inline void dumpRecords(FILE* out, const char* what, const std::string& bytes, const ClockSpi& sound,
                        const ClockSpi& damaged, const std::unordered_map<uint64_t, int>& indexOf) {
  std::fprintf(out, "%s (%zu bytes):\n", what, bytes.size());
  const size_t h = sizeof(qn::message_hdr_t);
  size_t at = 0;
  while (at + h <= bytes.size()) {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, bytes.data() + at, h);
    if (hdr.magic != qn::message_hdr_t::kMagic) {
      size_t next = at + 1;
      while (next + h <= bytes.size()) {
        uint64_t magic;
        std::memcpy(&magic, bytes.data() + next + offsetof(qn::message_hdr_t, magic), sizeof magic);
        if (magic == qn::message_hdr_t::kMagic) break;
        ++next;
      }
      std::fprintf(out, "  @%zu: %zu bytes without a header\n", at, next - at);
      at = next;
      continue;
    }
    const bool whole = at + h + hdr.size <= bytes.size();
    std::string line = "  @" + std::to_string(at) + " sent " + dumpTime(hdr.time_sent.to_microsec());
    if (hdr.mtype == qn::MSG_SHFE_QD && hdr.size == sizeof(qn::msg_shfe_qd) && whole) {
      qn::msg_shfe_qd q;
      std::memcpy(static_cast<void*>(&q), bytes.data() + at + h, sizeof q);
      line += " exch " + dumpTime(q.exchange_time.to_microsec()) + " ui " + std::to_string(q.update_index);
    } else {
      line += " type " + std::to_string(hdr.mtype) + " size " + std::to_string(hdr.size) + " sym " +
              std::to_string(hdr.symbol);
    }
    if (whole) {
      const uint64_t hash = bodyHash(bytes.data() + at + h, hdr.size);
      const auto i = indexOf.find(hash);
      line += i == indexOf.end() ? " [new]" : " [#" + std::to_string(i->second) + "]";
      const auto s = sound.deliveries.find(hash);
      const auto d = damaged.deliveries.find(hash);
      line += " sound@" + (s == sound.deliveries.end() ? std::string("-") : dumpTime(s->second.front()));
      line += " damaged@";
      if (d == damaged.deliveries.end()) line += "-";
      for (size_t k = 0; d != damaged.deliveries.end() && k < d->second.size(); ++k) {
        line += (k == 0 ? "" : ",") + dumpTime(d->second[k]);
      }
    } else {
      line += " (cut)";
    }
    std::fprintf(out, "%s\n", line.c_str());
    // Every record the rig writes is a quote: a header of another size is damaged, and the next
    // header is looked for right behind it.
    at += h + (whole && hdr.size == sizeof(qn::msg_shfe_qd) ? hdr.size : 0);
  }
}

inline FlipResult runFlipComparison(const uint8_t* data, size_t size, const FlipChoice& choice) {
  ReplayRig::instance();  // the database and the symbol table first
  Choices ch(data, size);
  FlipResult result;
  Universe u;
  u.symbols = ch.below(16) < 12 ? 1 + int(ch.below(4)) : 1 + int(ch.below(12));
  const bool tarBit = ch.below(2) != 0;
  const bool snapBit = ch.below(2) != 0;
  u.tar = choice.layout < 0 ? tarBit : choice.layout == 1;
  result.tar = u.tar;
  result.snapshots = choice.snapshots < 0 ? snapBit : choice.snapshots == 1;
  const int periodChoices[] = {1, 2, 3, 5, 7, 15, 30, 60};
  for (int p : periodChoices) {
    if (ch.chance(4)) u.periods.push_back(p);
  }
  if (u.periods.empty()) u.periods.push_back(periodChoices[ch.below(8)]);
  u.barInstruments = u.symbols;  // every product has bars

  Features f;
  f.lyingFrames = false;
  f.manyDisordered = false;
  // Every product's day files: decoded and compressed bytes.
  struct File {
    int product;
    int day;
    std::string raw;
    std::string packed;
  };
  std::vector<File> files;
  for (int i = 0; i < u.symbols; ++i) {
    int disordered = 0;
    for (int day : kDays) {
      if (ch.chance(3)) continue;  // no file that day
      int64_t ms = 8 * 3600000 + 58 * 60000 + int64_t(ch.below(240)) * 500;
      std::string raw = dayRecords(ch, f, i, day, &disordered, &ms);
      if (raw.empty()) continue;
      std::string packed;
      if (u.tar) {
        packed = ch.chance(8) ? zstdFrame(raw, ch.chance(8)) : dw::zstdBytes(raw);
      } else {
        packed = dw::gzipBytes(raw);
      }
      files.push_back(File{i, day, std::move(raw), std::move(packed)});
    }
  }
  if (files.empty()) {
    // Nothing to replay: nothing to lose.
    result.universe = "no data files";
    result.replayed = true;
    return result;
  }
  // The changed byte: anywhere in one file.
  const size_t which = ch.below(unsigned(files.size()));
  const File& hit = files[which];
  std::string damagedPacked = hit.packed;
  const size_t at = ch.below(unsigned(damagedPacked.size()));
  const unsigned mask = 1 + ch.below(255);
  damagedPacked[at] = char(static_cast<unsigned char>(damagedPacked[at]) ^ mask);
  {
    std::ostringstream s;
    s << u.symbols << " symbols, " << (u.tar ? "tar" : "gz") << " layout, snapshots "
      << (result.snapshots ? "on" : "off") << ", bars every";
    for (int p : u.periods) s << ' ' << p;
    s << " minutes; " << productLetters(hit.product) << " day " << hit.day << ": byte " << at << " of "
      << damagedPacked.size() << " ^= " << mask;
    result.universe = s.str();
  }

  test::TempDir dir("flip");
  Json::Value marketdata[2];
  for (int side = 0; side < 2; ++side) {
    const std::string root = dir.path() + (side == 0 ? "/sound" : "/damaged");
    const std::string gzTemplate = root + "/qn/{year}/{month}{day}/{symbol}.{symid}.gz";
    for (int i = 0; i < u.symbols; ++i) {
      std::vector<dw::TarMember> members;
      for (size_t k = 0; k < files.size(); ++k) {
        if (files[k].product != i) continue;
        const std::string& bytes = side == 1 && k == which ? damagedPacked : files[k].packed;
        if (u.tar) {
          members.push_back(dw::TarMember{dw::dayMemberName(files[k].day, kTable), bytes, false});
        } else {
          dw::writeFile(dw::dayFilePath(gzTemplate, 2024, 1, files[k].day, symbolId(i), symbolName(i)), bytes);
        }
      }
      if (u.tar && !members.empty()) {
        dw::writeFile(dw::monthArchivePath(root + "/ds", 2024, 1, symbolId(i), kTable), dw::tarBytes(members));
      }
    }
    Json::Value& md = marketdata[side];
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
    ::mkdir((root + "/out").c_str(), 0755);
  }

  // The configuration names the products that have data (a month without an archive is refused).
  std::vector<bool> hasData(size_t(u.symbols), false);
  for (const File& file : files) hasData[size_t(file.product)] = true;
  Json::Value base = rigConfig("2024-01-02 08:00:00", "2024-01-05 16:00:00");
  for (int i = 0; i < u.symbols; ++i) {
    if (hasData[size_t(i)]) base["instruments"].append(contractCode(i, 202402) + ".SHFE");
  }
  for (int p : u.periods) {
    for (int i = 0; i < u.barInstruments; ++i) {
      if (hasData[size_t(i)]) base["kline"][std::to_string(p)].append(contractCode(i, 202402) + ".SHFE");
    }
  }
  ClockSpi sound, damaged;
  if (!replayData(base, marketdata[0], result.snapshots, dir.path() + "/sound/out", &sound)) {
    result.universe += "; the undamaged replay did not start";
    return result;
  }
  if (!replayData(base, marketdata[1], result.snapshots, dir.path() + "/damaged/out", &damaged)) {
    result.universe += "; the damaged replay did not start";
    return result;
  }
  result.replayed = true;

  // The records: every record of every other file, the whole ones of the damaged file.
  const std::string decoded = decodedPrefix(damagedPacked, u.tar);
  std::vector<Finding>& out = result.findings;
  const int64_t lateUs = 60ll * 1000000;
  for (size_t k = 0; k < files.size(); ++k) {
    const File& file = files[k];
    const bool isHit = k == which;
    const std::string name =
        productLetters(file.product) + " day " + std::to_string(file.day) + (isHit ? " (damaged)" : "");
    const std::vector<FileRecord> records = fileRecords(file.raw);
    if (isHit) result.damagedRecords = records.size();
    size_t asked = 0, lost = 0, late = 0, twice = 0, unsound = 0;
    int64_t worst = 0;
    const FileRecord *firstLost = nullptr, *firstLate = nullptr, *firstTwice = nullptr, *firstUnsound = nullptr;
    for (const FileRecord& r : records) {
      const auto s = sound.deliveries.find(r.hash);
      const bool soundOnce = s != sound.deliveries.end() && s->second.size() == 1;
      if (!soundOnce && unsound++ == 0) firstUnsound = &r;
      if (isHit && (r.at + r.size > decoded.size() || decoded.compare(r.at, r.size, file.raw, r.at, r.size) != 0)) {
        continue;  // not whole in the damaged file
      }
      ++asked;
      const auto d = damaged.deliveries.find(r.hash);
      if (d == damaged.deliveries.end()) {
        if (lost++ == 0) firstLost = &r;
        continue;
      }
      if (d->second.size() > 1) {
        // The damaged file may hold the body more than once (a copy the damage made): each once.
        size_t copies = 1;
        if (isHit) {
          const size_t h = sizeof(qn::message_hdr_t);
          const std::string body = file.raw.substr(r.at + h, r.size - h);
          copies = 0;
          for (size_t p = decoded.find(body); p != std::string::npos; p = decoded.find(body, p + 1)) ++copies;
        }
        if (d->second.size() > std::max<size_t>(copies, 1) && twice++ == 0) firstTwice = &r;
      }
      if (soundOnce) {
        const int64_t by = d->second.front() - s->second.front();
        if (by > lateUs) {
          if (late++ == 0) firstLate = &r;
          worst = std::max(worst, by);
        }
      }
    }
    result.records += asked;
    if (isHit) result.wholeDamaged = asked;
    auto where = [](const FileRecord* r) {
      return "update index " + std::to_string(r->updateIndex) + " at " + usText(r->exchangeUs);
    };
    if (unsound != 0) {
      out.push_back(Finding{Loss::kSoundRun, name + ": " + std::to_string(unsound) +
                                                 " records not delivered exactly once by the undamaged replay, the "
                                                 "first " + where(firstUnsound)});
    }
    if (lost != 0) {
      out.push_back(Finding{Loss::kLost, name + ": " + std::to_string(lost) + " of " + std::to_string(asked) +
                                             " whole records not delivered, the first " + where(firstLost)});
    }
    if (late != 0) {
      out.push_back(Finding{Loss::kHeldBack, name + ": " + std::to_string(late) + " of " + std::to_string(asked) +
                                                 " whole records delivered more than 60 s late (worst " +
                                                 std::to_string(worst / 1000000) + " s), the first " +
                                                 where(firstLate)});
    }
    if (twice != 0) {
      out.push_back(Finding{Loss::kTwice, name + ": " + std::to_string(twice) +
                                              " whole records delivered more than once, the first " +
                                              where(firstTwice)});
    }
  }
  if (const char* path = std::getenv("QNBT_REPLAY_FLIP_DUMP")) {
    if (FILE* dumpFile = std::fopen(path, "a")) {
      std::unordered_map<uint64_t, int> indexOf;
      int index = 0;
      for (const FileRecord& r : fileRecords(hit.raw)) indexOf.emplace(r.hash, index++);
      std::fprintf(dumpFile, "=== %s\n", result.universe.c_str());
      dumpRecords(dumpFile, "as written", hit.raw, sound, damaged, indexOf);
      dumpRecords(dumpFile, "as decoded", decoded, sound, damaged, indexOf);
      std::fclose(dumpFile);
    }
  }
  // The bars.
  std::unordered_map<uint64_t, bool> ofHit;  // body hashes of the damaged file's records
  for (const FileRecord& r : fileRecords(hit.raw)) ofHit[r.hash] = true;
  const int hitDay = 20240100 + hit.day;
  for (int p : u.periods) {
    for (int i = 0; i < u.barInstruments; ++i) {
      if (!hasData[size_t(i)]) continue;
      const std::pair<uint32_t, int> key{symbolId(i), p * 60};
      const std::vector<Bar> none;
      const auto s = sound.bars.find(key);
      const auto d = damaged.bars.find(key);
      const std::vector<Bar>& sb = s == sound.bars.end() ? none : s->second;
      const std::vector<Bar>& db = d == damaged.bars.end() ? none : d->second;
      result.bars += sb.size();
      const bool own = i == hit.product;
      const auto closers = sound.closedBy.find(key);
      auto closerLost = [&](int64_t bob) {
        if (closers == sound.closedBy.end()) return false;
        const auto c = closers->second.find(bob);
        return c != closers->second.end() && ofHit.count(c->second) != 0 && damaged.deliveries.count(c->second) == 0;
      };
      compareBars(productLetters(i) + " " + std::to_string(p) + "-minute bars" + (own ? " (damaged product)" : ""),
                  sb, db, own, hitDay, closerLost, &result.barsOfLostCloser, &out);
    }
  }
  return result;
}


// ---- Order flow under tick_match
//
// The same comparison for the stocks' tick-by-tick order flow: the bytes choose one to four SSE
// and SZSE stocks, their gzip day files (stored or compressed) of order-flow records (SSE 991 orders added and deleted,
// 986 trades; SZSE 948 limit and market orders, 949 trades and cancels) on the rig's days, and one
// changed byte of one file. Both replays run under tick_match with two configured buys of 100 a
// stock each day: one at 5.00, resting below every bid the data carries, and one at 10.15, crossing
// the asks. Findings:
//   - a record of another file than the damaged one (another stock's, or the damaged stock's
//     other days) not delivered: the damage ended or cut short the replay beyond its own file;
//   - a fill at 5.00 or below that no record of the damaged file explains: a whole record of the
//     decoded damaged data, not one of the undamaged file, whose price is one a book admits (at
//     least 0.0005) and at most 5.0005. Without such a record, only a price, quantity or time no
//     exchange sends can have reached the resting buy;
//   - any fill at 5.00 or below in the undamaged replay (the rig's own fault).

namespace tape {

inline constexpr uint32_t kShse = 80u;
inline constexpr uint32_t kSzse = 81u;
inline constexpr double kRestingBuy = 5.00;

struct Stock {
  bool shse;
  uint32_t code;
  uint32_t sym() const { return ((shse ? kShse : kSzse) << 24) | code; }
  std::string name() const {
    char b[32];
    std::snprintf(b, sizeof b, "%s_%06u", shse ? "SHSE" : "SZSE", code);
    return b;
  }
  std::string instrument() const {
    char b[32];
    std::snprintf(b, sizeof b, "%06u.%s", code, shse ? "SH" : "SZ");
    return b;
  }
};

// One day of a stock's order flow: orders on both sides of a spread of 10.00-10.09 against
// 10.10-10.19, deletes of earlier orders, trades that change nothing inside the window and, on
// Shenzhen, market orders that trade with the best price of the other side.
inline std::string dayFlow(Choices& ch, const Stock& s, int day) {
  dw::RecordStream out;
  const int64_t open = localMs(day, (9 * 60 + 30) * 60000ll);
  const int count = 40 + int(ch.below(120));
  int64_t ms = open + 5000;
  std::vector<int64_t> live;
  uint32_t seq = 0;
  for (int i = 1; i <= count; ++i) {
    ms += 1000 + int64_t(ch.below(120)) * 1000;
    if ((ms - open) / 60000 >= 120 && (ms - open) / 60000 < 210) ms = open + 210 * 60000ll;  // lunch break
    const qn::timeval_t t = qn::timeval_t::from_microsec(ms * 1000);
    const qn::timeval_t sent = qn::timeval_t::from_microsec(ms * 1000 + 3000);
    const unsigned kind = ch.below(10);
    const bool buy = ch.below(2) == 0;
    const double px = buy ? 10.00 + 0.01 * ch.below(10) : 10.10 + 0.01 * ch.below(10);
    const int64_t qty = 100 * (1 + int64_t(ch.below(9)));
    if (s.shse) {
      if (kind < 7 || live.empty()) {
        qn::msg_shse_market_tbt m;
        m.shse_code = s.code;
        m.order_channel = 1;
        m.order_time = t;
        m.order_type = 'A';
        m.order_no = i;
        m.order_price = px;
        m.balance = qty;
        m.order_bsflag[0] = buy ? 'B' : 'S';
        out.add(qn::message_hdr_t(0, s.sym(), qn::MSG_SHSE_MARKET_TBT, sent, 0, ++seq), &m, sizeof m);
        live.push_back(i);
      } else if (kind < 9) {
        qn::msg_shse_market_tbt m;  // a delete carries no price or quantity of its own
        m.shse_code = s.code;
        m.order_channel = 1;
        m.order_time = t;
        m.order_type = 'D';
        m.order_no = live[ch.below(unsigned(live.size()))];
        m.order_bsflag[0] = 'B';
        out.add(qn::message_hdr_t(0, s.sym(), qn::MSG_SHSE_MARKET_TBT, sent, 0, ++seq), &m, sizeof m);
      } else {
        qn::msg_shse_transaction_tbt m;
        m.shse_code = s.code;
        m.details.trade_index = i;
        m.details.trade_channel = 1;
        m.details.trade_time = t;
        m.details.trade_buy_no = live[ch.below(unsigned(live.size()))];
        m.details.trade_sell_no = live[ch.below(unsigned(live.size()))];
        m.details.trade_price = 10.10;
        m.details.trade_qty = 100;
        m.details.trade_bsflag = 'N';
        out.add(qn::message_hdr_t(0, s.sym(), qn::MSG_SHSE_TRANSACTION_TBT, sent, 0, ++seq), &m, sizeof m);
      }
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "%06u", s.code);
      if (kind < 8 || live.empty()) {
        qn::msg_szse_market_tbt m;
        m.channel_no = 2011;
        m.appl_seq_num = i;
        m.price = px;
        m.order_qty = qty;
        m.transact_time = t;
        m.security_id = code;
        m.side[0] = buy ? '1' : '2';
        m.order_type[0] = kind == 7 ? '1' : '2';  // now and then a market order
        if (kind == 7) m.price = 0;
        out.add(qn::message_hdr_t(0, s.sym(), qn::MSG_SZSE_MARKET_TBT, sent, 0, ++seq), &m, sizeof m);
        live.push_back(i);
      } else {
        qn::msg_szse_tick_tbt m;
        m.channel_no = 2011;
        m.appl_seq_num = i;
        m.transact_time = t;
        m.security_id = code;
        const int64_t a = live[ch.below(unsigned(live.size()))], b = live[ch.below(unsigned(live.size()))];
        if (kind == 8) {  // a cancel names one side's order, 0 on the other
          m.bid_appl_seq_num = a;
          m.exec_type[0] = '4';
        } else {
          m.bid_appl_seq_num = a;
          m.offer_appl_seq_num = b;
          m.last_price = 10.10;
          m.last_qty = 100;
          m.exec_type[0] = 'F';
        }
        out.add(qn::message_hdr_t(0, s.sym(), qn::MSG_SZSE_TICK_TBT, sent, 0, ++seq), &m, sizeof m);
      }
    }
  }
  return out.bytes();
}

// The host of one replay: the order-flow records delivered (body hash -> count) and the fills.
class TapeSpi : public QNOMSSpi {
 public:
  std::unordered_map<uint64_t, int> deliveries;
  std::vector<std::pair<double, uint32_t>> fills;  // price, size
  void onEvent(const char* msg, int) override {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, msg, sizeof hdr);
    const char* body = msg + sizeof hdr;
    if (hdr.mtype == qn::MSG_OMS_FILL_NEW && hdr.size >= sizeof(qn::msg_oms_fill_new)) {
      qn::msg_oms_fill_new f;
      std::memcpy(static_cast<void*>(&f), body, sizeof f);
      fills.emplace_back(f.px, f.size);
    } else if (hdr.mtype == qn::MSG_SHSE_MARKET_TBT || hdr.mtype == qn::MSG_SHSE_TRANSACTION_TBT ||
               hdr.mtype == qn::MSG_SZSE_MARKET_TBT || hdr.mtype == qn::MSG_SZSE_TICK_TBT) {
      ++deliveries[bodyHash(body, hdr.size)];
    }
  }
};

// The price a whole order-flow record carries (0 for one without).
inline double priceOf(uint32_t mtype, const char* body, size_t size) {
  if (mtype == qn::MSG_SHSE_MARKET_TBT && size == sizeof(qn::msg_shse_market_tbt)) {
    qn::msg_shse_market_tbt m;
    std::memcpy(static_cast<void*>(&m), body, sizeof m);
    return m.order_price;
  }
  if (mtype == qn::MSG_SHSE_TRANSACTION_TBT && size == sizeof(qn::msg_shse_transaction_tbt)) {
    qn::msg_shse_transaction_tbt m;
    std::memcpy(static_cast<void*>(&m), body, sizeof m);
    return m.details.trade_price;
  }
  if (mtype == qn::MSG_SZSE_MARKET_TBT && size == sizeof(qn::msg_szse_market_tbt)) {
    qn::msg_szse_market_tbt m;
    std::memcpy(static_cast<void*>(&m), body, sizeof m);
    return m.price;
  }
  if (mtype == qn::MSG_SZSE_TICK_TBT && size == sizeof(qn::msg_szse_tick_tbt)) {
    qn::msg_szse_tick_tbt m;
    std::memcpy(static_cast<void*>(&m), body, sizeof m);
    return m.last_price;
  }
  return 0.0;
}

// Whether the decoded damaged bytes hold a whole record, not one of the undamaged file, whose
// price a book admits and that could reach the resting buy.
inline bool explainsLowFill(const std::string& decoded, const std::unordered_map<uint64_t, bool>& sound) {
  const size_t h = sizeof(qn::message_hdr_t);
  for (size_t at = 0; at + h <= decoded.size(); ++at) {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, decoded.data() + at, h);
    if (hdr.magic != qn::message_hdr_t::kMagic || at + h + hdr.size > decoded.size()) continue;
    const char* body = decoded.data() + at + h;
    if (sound.count(bodyHash(body, hdr.size)) != 0) continue;
    const double px = priceOf(hdr.mtype, body, hdr.size);
    if (px >= 0.0005 && px <= kRestingBuy + 0.0005) return true;
  }
  return false;
}

// How many whole records of the decoded damaged bytes, not of the undamaged file, carry what no
// exchange sends: a price of a limit order or trade below half of 0.001 (not a number included), a
// quantity not above 0, or an exchange time off the local day of the record's receipt.
inline size_t unsendableRecords(const std::string& decoded, const std::unordered_map<uint64_t, bool>& sound) {
  const size_t h = sizeof(qn::message_hdr_t);
  size_t n = 0;
  for (size_t at = 0; at + h <= decoded.size(); ++at) {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, decoded.data() + at, h);
    if (hdr.magic != qn::message_hdr_t::kMagic || at + h + hdr.size > decoded.size()) continue;
    const char* body = decoded.data() + at + h;
    if (sound.count(bodyHash(body, hdr.size)) != 0) continue;
    bool priced = false;
    int64_t qty = 1;
    qn::timeval_t exchange = hdr.time_sent;
    if (hdr.mtype == qn::MSG_SHSE_MARKET_TBT && hdr.size == sizeof(qn::msg_shse_market_tbt)) {
      qn::msg_shse_market_tbt m;
      std::memcpy(static_cast<void*>(&m), body, sizeof m);
      priced = m.order_type == 'A';
      qty = priced ? m.balance : 1;
      exchange = m.order_time;
    } else if (hdr.mtype == qn::MSG_SHSE_TRANSACTION_TBT && hdr.size == sizeof(qn::msg_shse_transaction_tbt)) {
      qn::msg_shse_transaction_tbt m;
      std::memcpy(static_cast<void*>(&m), body, sizeof m);
      priced = true;
      qty = m.details.trade_qty;
      exchange = m.details.trade_time;
    } else if (hdr.mtype == qn::MSG_SZSE_MARKET_TBT && hdr.size == sizeof(qn::msg_szse_market_tbt)) {
      qn::msg_szse_market_tbt m;
      std::memcpy(static_cast<void*>(&m), body, sizeof m);
      priced = m.order_type[0] == '2';
      qty = m.order_qty;
      exchange = m.transact_time;
    } else if (hdr.mtype == qn::MSG_SZSE_TICK_TBT && hdr.size == sizeof(qn::msg_szse_tick_tbt)) {
      qn::msg_szse_tick_tbt m;
      std::memcpy(static_cast<void*>(&m), body, sizeof m);
      priced = m.exec_type[0] == 'F';
      qty = priced ? m.last_qty : 1;
      exchange = m.transact_time;
    } else {
      continue;
    }
    const double px = priceOf(hdr.mtype, body, hdr.size);
    const bool offDay = exchange.sec < 0 || hdr.time_sent.sec < 0 ||
                        localDateOf(exchange.to_microsec()) != localDateOf(hdr.time_sent.to_microsec());
    if ((priced && !(px >= 0.0005)) || qty <= 0 || offDay) ++n;
  }
  return n;
}

inline bool replayTape(const Json::Value& base, const std::string& mdTemplate, const std::string& dir, TapeSpi* spi) {
  Json::Value c = base;
  c["marketdata"]["data_source"] = "qn";
  c["marketdata"]["qn"]["data_path"] = mdTemplate;
  c["marketdata"]["qn"]["skip_missing_file"] = true;
  c["report"]["order_file"] = dir + "/orders.csv";
  c["report"]["fill_file"] = dir + "/fills.csv";
  c["report"]["perf_file"] = dir + "/perf.csv";
  const std::string config = dir + "/config.json";
  std::ofstream(config) << c;
  std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
  if (!api) return false;
  api->RegisterSpi(spi);
  if (api->Init() != QNOMS_SUCC) return false;
  for (uint32_t t : {qn::MSG_SHSE_MARKET_TBT, qn::MSG_SHSE_TRANSACTION_TBT, qn::MSG_SZSE_MARKET_TBT,
                     qn::MSG_SZSE_TICK_TBT, qn::MSG_OMS_FILL_NEW}) {
    api->SubscribeEvent(t);
  }
  api->run();
  return true;
}

struct TapeResult {
  bool replayed = false;
  std::string universe;
  size_t otherRecords = 0;   // records of the undamaged files asked for
  size_t soundFills = 0;     // fills of the undamaged replay (the crossing buys)
  bool lowFillExplained = false;
  size_t unsendable = 0;     // damaged records that carry what no exchange sends
  std::vector<Finding> findings;
};

inline TapeResult runTapeFlipComparison(const uint8_t* data, size_t size) {
  ReplayRig::instance();
  Choices ch(data, size);
  TapeResult result;
  std::vector<Stock> stocks;
  const int n = 1 + int(ch.below(4));
  for (int i = 0; i < n; ++i) {
    const bool shse = ch.below(2) == 0;
    stocks.push_back(Stock{shse, shse ? 600000u + 4u * unsigned(i) : 1u + unsigned(i)});
  }
  struct File {
    size_t stock;
    int day;
    bool stored;
    std::string raw;
    std::string packed;
  };
  std::vector<File> files;
  for (size_t i = 0; i < stocks.size(); ++i) {
    for (int day : kDays) {
      if (ch.chance(3)) continue;
      std::string raw = dayFlow(ch, stocks[i], day);
      // Half the files stored without compression: a changed byte there is a changed byte of one
      // record (a price, a quantity, a time), the gzip check failing only at the member's end.
      const bool stored = ch.below(2) == 0;
      std::string packed = dw::gzipBytes(raw, stored ? 0 : 6);
      files.push_back(File{i, day, stored, std::move(raw), std::move(packed)});
    }
  }
  if (files.empty()) {
    result.replayed = true;
    result.universe = "no data files";
    return result;
  }
  const size_t which = ch.below(unsigned(files.size()));
  std::string damagedPacked = files[which].packed;
  size_t at = ch.below(unsigned(damagedPacked.size()));
  // In a stored file, half the time the changed byte is one that decides what a record carries:
  // the top byte of its price (sign and exponent), of its quantity (sign) or of its exchange
  // time's seconds (before 1970, decades off).
  if (files[which].stored && ch.below(2) == 0) {
    const std::vector<FileRecord> records = fileRecords(files[which].raw);
    const FileRecord& r = records[ch.below(unsigned(records.size()))];
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, files[which].raw.data() + r.at, sizeof hdr);
    size_t price = 0, qty = 0, time = 0;  // offsets in the body
    if (hdr.mtype == qn::MSG_SHSE_MARKET_TBT) price = 40, qty = 48, time = 16;
    if (hdr.mtype == qn::MSG_SHSE_TRANSACTION_TBT) price = 24, qty = 32, time = 16;
    if (hdr.mtype == qn::MSG_SZSE_MARKET_TBT) price = 24, qty = 32, time = 40;
    if (hdr.mtype == qn::MSG_SZSE_TICK_TBT) price = 32, qty = 40, time = 48;
    const size_t fields[4] = {price + 7, price + 6, qty + 7, time + 3};
    const size_t rawAt = r.at + sizeof hdr + fields[ch.below(4)];
    const size_t from = rawAt >= 12 ? rawAt - 12 : 0;
    const std::string window = files[which].raw.substr(from, 24);
    const size_t found = damagedPacked.find(window);
    if (found != std::string::npos && damagedPacked.find(window, found + 1) == std::string::npos) {
      at = found + (rawAt - from);
    }
  }
  const unsigned mask = 1 + ch.below(255);
  damagedPacked[at] = char(static_cast<unsigned char>(damagedPacked[at]) ^ mask);
  {
    std::ostringstream s;
    s << stocks.size() << " stocks;";
    for (const Stock& st : stocks) s << ' ' << st.instrument();
    s << "; " << stocks[files[which].stock].instrument() << " day " << files[which].day << ": byte " << at << " of "
      << damagedPacked.size() << " ^= " << mask;
    result.universe = s.str();
  }

  test::TempDir dir("tapeflip");
  std::string templates[2];
  for (int side = 0; side < 2; ++side) {
    const std::string root = dir.path() + (side == 0 ? "/sound" : "/damaged");
    templates[side] = root + "/md/{year}{month}{day}/{symbol}.gz";
    for (size_t k = 0; k < files.size(); ++k) {
      const Stock& st = stocks[files[k].stock];
      dw::writeFile(dw::dayFilePath(templates[side], 2024, 1, files[k].day, st.sym(), st.name()),
                    side == 1 && k == which ? damagedPacked : files[k].packed);
    }
    ::mkdir((root + "/out").c_str(), 0755);
  }
  Json::Value base = rigConfig("2024-01-02 08:00:00", "2024-01-05 16:00:00");
  std::vector<bool> hasData(stocks.size(), false);
  for (const File& f : files) hasData[f.stock] = true;
  for (size_t i = 0; i < stocks.size(); ++i) {
    if (!hasData[i]) continue;
    base["instruments"].append(stocks[i].instrument());
    for (double px : {kRestingBuy, 10.15}) {
      Json::Value o;
      o["Instrument"] = stocks[i].instrument();
      o["Side"] = 0;
      o["OrderQty"] = 100;
      o["Price"] = px;
      o["TimeInForce"] = 3;
      o["SendTime"] = "09:36:00";
      o["StrategyType"] = "direct";
      base["orders"].append(o);
    }
  }
  base["orderexec"]["type"] = "tick_match";
  base["orderexec"]["tick_match"] = Json::Value(Json::objectValue);
  TapeSpi sound, damaged;
  if (!replayTape(base, templates[0], dir.path() + "/sound/out", &sound)) {
    result.universe += "; the undamaged replay did not start";
    return result;
  }
  if (!replayTape(base, templates[1], dir.path() + "/damaged/out", &damaged)) {
    result.universe += "; the damaged replay did not start";
    return result;
  }
  result.replayed = true;
  result.soundFills = sound.fills.size();

  // Every record of every other file reaches the strategy in the damaged replay too.
  for (size_t k = 0; k < files.size(); ++k) {
    if (k == which) continue;
    size_t lost = 0, asked = 0;
    const FileRecord* first = nullptr;
    const std::vector<FileRecord> records = fileRecords(files[k].raw);
    for (const FileRecord& r : records) {
      ++asked;
      if (damaged.deliveries.count(r.hash) == 0 && lost++ == 0) first = &r;
    }
    result.otherRecords += asked;
    if (lost != 0) {
      result.findings.push_back(Finding{
          Loss::kLost, stocks[files[k].stock].instrument() + " day " + std::to_string(files[k].day) + ": " +
                           std::to_string(lost) + " of " + std::to_string(asked) +
                           " records not delivered, the first at byte " + std::to_string(first->at)});
    }
  }
  // No fill of the resting buy but from a record that carries a price a book admits.
  for (const auto& f : sound.fills) {
    if (f.first <= kRestingBuy + 1e-9) {
      result.findings.push_back(Finding{Loss::kSoundRun, "the undamaged replay filled " + std::to_string(f.second) +
                                                             " at " + std::to_string(f.first)});
    }
  }
  std::unordered_map<uint64_t, bool> soundBodies;
  for (const FileRecord& r : fileRecords(files[which].raw)) soundBodies[r.hash] = true;
  const std::string decoded = decodedPrefix(damagedPacked, false);
  result.lowFillExplained = explainsLowFill(decoded, soundBodies);
  result.unsendable = unsendableRecords(decoded, soundBodies);
  for (const auto& f : damaged.fills) {
    if (f.first <= kRestingBuy + 1e-9 && !result.lowFillExplained) {
      result.findings.push_back(Finding{Loss::kFillFromNowhere, "the resting buy at 5.00 filled " + std::to_string(f.second) +
                                                         " at " + std::to_string(f.first) +
                                                         " with no record of a price a book admits to reach it"});
    }
  }
  return result;
}

}  // namespace tape

}  // namespace qnbt::replay

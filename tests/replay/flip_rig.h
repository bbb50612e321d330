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
enum class Loss { kHeldBack, kLost, kTwice, kOtherBarsChanged, kOwnOtherDayBarsChanged, kBarMissing, kSoundRun };
inline constexpr int kLossClasses = 7;

inline const char* lossName(Loss l) {
  switch (l) {
    case Loss::kHeldBack: return "held back > 60 s";
    case Loss::kLost: return "lost";
    case Loss::kTwice: return "delivered twice";
    case Loss::kOtherBarsChanged: return "other product's bars changed";
    case Loss::kOwnOtherDayBarsChanged: return "own other-day bars changed";
    case Loss::kBarMissing: return "bar missing";
    case Loss::kSoundRun: return "undamaged replay";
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

}  // namespace qnbt::replay

/*
 * Counts what the readers met during a replay and turns it into error lines. Unreadable files,
 * time-dropped records and records of another symbol are counted, and the first few files are
 * named. Unknown or refused records are also grouped by symbol and phrase in kinds_, tied to the
 * file that reading_ says the symbol's reader is on. Those groups are logged when fileBegins moves
 * the symbol on to a new file, or at report for files no reader ended. report then logs the run's
 * totals.
 */
#include "backtest/ReplayFileTally.h"

#include <cstdio>
#include <sstream>

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

void ReplayFileTally::unreadable(const std::string& name, const std::string& why) {
  ++unreadable_;
  // Every unreadable file is counted, but only the first kNamed are kept for the summary.
  if (named_.size() < kNamed) named_.push_back(name + " (" + why + ")");
}

void ReplayFileTally::Drops::add(const std::string& name) {
  ++records;
  // A file already in the set adds a record only, so each file is counted and named once.
  if (!files.insert(name).second) return;
  if (named.size() < kNamed) named.push_back(name);
}

void ReplayFileTally::Drops::report(const char* what) const {
  if (records == 0) return;
  std::ostringstream names;
  for (size_t i = 0; i < named.size(); ++i) names << (i ? ", " : "") << named[i];
  if (files.size() > named.size()) names << ", ...";
  QN_LOG_ERROR(records << " record(s) of " << files.size() << " data file(s) " << what << ": " << names.str());
}

void ReplayFileTally::dropped(const std::string& name) { dropped_.add(name); }

void ReplayFileTally::foreign(const std::string& name) { foreign_.add(name); }

void ReplayFileTally::fileBegins(uint32_t symbol, const std::string& name) {
  // The symbol's previous file is over, so its kinds are logged before the new name replaces it.
  fileOver(symbol);
  if (name.empty()) {
    // The data has ended, so later records of the symbol are named by its number instead of a
    // file.
    reading_.erase(symbol);
  } else {
    reading_[symbol] = name;
  }
}

void ReplayFileTally::unknownKind(uint32_t symbol, const std::string& kind, const qn::timeval_t& time,
                                  const std::string& number, const char* done) {
  noteKind(unknownKinds_, symbol, "unknown " + kind, "stamped", time, number, done);
}

void ReplayFileTally::refused(uint32_t symbol, const std::string& kind, const char* stamp, const qn::timeval_t& time,
                              const std::string& number, const char* done) {
  noteKind(refused_, symbol, kind, stamp, time, number, done);
}

void ReplayFileTally::noteKind(Drops& drops, uint32_t symbol, const std::string& phrase, const char* stamp,
                               const qn::timeval_t& time, const std::string& number, const char* done) {
  const auto file = reading_.find(symbol);
  const std::string name = file == reading_.end() ? std::string("the stream of symbol ") + std::to_string(symbol)
                                                  : file->second;
  drops.add(name);
  Kind& k = kinds_[std::make_pair(symbol, phrase)];
  // Only a phrase's first record in the file sets what its line names, and later records are only
  // counted.
  if (k.count++ == 0) {
    k.file = name;
    k.stamp = stamp;
    k.first = time;
    k.number = number;
    k.done = done;
  }
}

void ReplayFileTally::fileOver(uint32_t symbol) {
  // Keys sort by symbol and then by phrase, and an empty phrase sorts first, so this finds the
  // symbol's first kind.
  auto k = kinds_.lower_bound(std::make_pair(symbol, std::string()));
  while (k != kinds_.end() && k->first.first == symbol) {
    char micros[16];
    // A time with 5 microseconds gives ".000005", padded to six digits after the seconds.
    std::snprintf(micros, sizeof micros, ".%06u", k->second.first.getUSec());
    QN_LOG_ERROR(k->second.count << " record(s) of " << k->first.second << " in data file " << k->second.file
                                 << ", the first " << k->second.stamp << " "
                                 << k->second.first.strftime("%Y-%m-%d %H:%M:%S")
                                 << micros << ", " << k->second.number << ": " << k->second.done);
    k = kinds_.erase(k);
  }
}

void ReplayFileTally::report(const qn::timeval_t& start, const qn::timeval_t& end) {
  while (!kinds_.empty()) fileOver(kinds_.begin()->first.first);
  if (unreadable_ > 0) {
    std::ostringstream names;
    for (size_t i = 0; i < named_.size(); ++i) names << (i ? ", " : "") << named_[i];
    if (unreadable_ > named_.size()) names << ", ...";
    QN_LOG_ERROR(unreadable_ << " data file(s) could not be read during the replay: " << names.str());
  }
  dropped_.report("dropped for a time out of place");
  foreign_.report("dropped for naming another symbol than their file's");
  unknownKinds_.report("of a kind the tick model does not know, each named by its file's line");
  refused_.report(
      "kept out of the book by the tick model (a price, quantity or time no exchange sends, or a market order with "
      "no price to take), each named by its file's line");
  if (records_ == 0) {
    QN_LOG_ERROR("replayed no market data from " << start.strftime("%Y-%m-%d %H:%M:%S") << " to "
                                               << end.strftime("%Y-%m-%d %H:%M:%S"));
  }
}

}  // namespace backtest
}  // namespace qn

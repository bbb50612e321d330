// qn::backtest::LookAhead: the records after a jump in one product's data files, queued for the
// reader that decides the jump with them (see backtest/JumpDecision.h). The reader asks it for the
// window after a record and tells it how many records of the window go with a dropped run; the
// look-ahead says where those records are (in the source's buffer or copied) and hands the copies
// out again in file order, one value at a time (take(): a copy, the next day's file taking over,
// the end or the read error met reading ahead). Owned by value by its reader's record cleaning
// (backtest/RecordCleaning.h); it owns its queue (allocated on its first use: most readers never
// copy a record) and reads through a Source the cleaning passes in, which tells it what it opened.
//
// Invariants, with 0 <= head_ <= count_ <= kLongWindow + 1:
//   - Memory: the queue (its bytes and the starts of its copies) is allocated on the first copy
//     and grows with the windows asked, up to kLongWindow + 1 records (past the first kWindow of
//     them, up to kLongWindowBytes of copies and one record more). Windows longer than kWindow
//     are asked only where the first cannot decide (damage, see
//     jumpdecision::longerWindowMayTell()): a sound file's queue never grows past them. The room
//     a reader reads a window in is the decision's (JumpState), not the look-ahead's.
//   - Nothing copied (count_ == 0): the reader reads its source itself; fromQueue_ is false, and
//     no end is noted and no next file pending: a window that reads ahead always copies its
//     record first, and take() empties the queue only when it hands out the end met (or tells
//     the reader to read its source again). So queued() is one load.
//   - queue[0..count_) are copies of consecutive records of the files, in file order, each at an
//     8-byte boundary; queue[head_..count_) are still to be handed out, before anything the source
//     holds, and queue[head_ - 1] is the record handed out last when fromQueue_ is set.
//   - A window is looked at in place only when the record is the source's own (not fromQueue_)
//     and the source holds every record of the window decoded already: looking decodes nothing.
//     Otherwise the record is copied to queue[0] (or moved there from head_ - 1) and the records
//     after it read into the queue. The queue may hold more than a window asks (read for a longer
//     one before): the window is then cut there, and the file goes on behind it.
//   - end_ is the end (or read error) met reading ahead, after queue[count_ - 1]; it is handed to
//     the reader once the queue is out, where the reader would have met it itself.
//   - nextPending_: the source has opened the next day's file while reading ahead (what it
//     opened is queue_->next); its records start at queue[nextAt_] and take() hands the file over
//     before that record. One file ahead at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "QNBasic/QNDate.h"
#include "backtest/DayFileSpan.h"
#include "backtest/JumpDecision.h"

namespace qn {
namespace backtest {

class LookAhead {
 public:
  // How many records a jump is decided with, past the record itself; and the most it is decided
  // with when those leave it open (looked at in growing steps, jumpdecision::longerWindow()).
  static constexpr size_t kWindow = 64;
  static constexpr size_t kLongWindow = jumpdecision::kMaxJumpWindow;
  // The copies a window reads past its first kWindow records stop at this many bytes (the window
  // is cut there): kLongWindow records of the usual sizes fit, while records framed huge by
  // damage (up to the viewer's buffer each) would take gigabytes.
  static constexpr size_t kLongWindowBytes = size_t(8) << 20;

  // A day's file the walk opened: its name in the reader's lines, its day and its span.
  struct NextFile {
    std::string name;
    qn::date_t date;
    DayFileSpan span;
  };

  // What the look-ahead reads: the reader's viewer, and its walk to the next day's file.
  class Source {
   public:
    // The records decoded whole already after the one handed out last, up to `max`, in place.
    virtual size_t peekAhead(const char** out, size_t max) = 0;
    // The next record, null at the end of the open file; throws when reading fails.
    virtual const char* next() = 0;
    // After next() met the end: whether the file ended damaged (a fault, bytes of no whole record).
    virtual bool endDamaged() = 0;
    // At the end of the open file: says `error` (the read error met, "" for none), then opens the
    // next day's file and tells what it opened in `opened` (true), or finds none (false).
    virtual bool openNextFile(const std::string& error, NextFile* opened) = 0;

   protected:
    ~Source() = default;
  };

  // The window after a record. records[0..n) follow it in file order; the first inFile of them
  // are of its file, the rest the first records of the next day's file.
  struct Window {
    const char* record = nullptr;  // the record itself (the source's, or its copy)
    size_t n = 0;
    size_t inFile = 0;
    bool open = false;        // the file goes on behind the window (the look-ahead cut it)
    bool endDamaged = false;  // the window met the end of the record's file, and damage there
    bool copied = false;      // the records are the queue's copies (else the source's, in place)
  };

  // What the reader reads next while queued() (take()), one at a time.
  struct Queued {
    enum class Kind : uint8_t {
      kRecord,    // a copy, in file order: `record`
      kNextFile,  // the next day's file takes over at the record after this: `next` (movable)
      kEnd,       // the end of the files met reading ahead
      kError,     // a read error met reading ahead (the rest of its file is given up): `error`
      kSource,    // nothing more: the reader reads its source again
    };
    Kind kind;
    const char* record;
    NextFile* next;
    const std::string* error;
  };

  LookAhead();
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // Whether the reader's next record comes from here (a copy, the next file taking over, or the
  // end met reading ahead) rather than from its source. Asked for every record.
  bool queued() const { return count_ != 0; }
  // While queued(): what comes next, in file order. What it points at stays valid until the
  // next call into the look-ahead.
  Queued take();

  // The window of up to `want` (at most kLongWindow) records after `record`, the record handed out
  // last (from the source or from here); `records` holds room for `want` pointers and gets the
  // window's records. Fewer records only where the files end. A longer window after a shorter
  // one of the same record reads on where that one ended.
  Window window(Source& source, const char* record, size_t want, const char** records);
  // The record of `window` and the first `taken` records after it are dropped: they are not
  // handed out.
  void drop(Source& source, const Window& window, size_t taken);

  // The walk opened a file of its own (not read ahead into): its end is not yet met.
  void fileOpened() { fileEndDamaged_ = false; }
  // Whether the walk found no file after the open one while reading ahead.
  bool filesDone() const { return filesDone_; }
  // Whether reading ahead met damage at the end of the file whose records are handed out now.
  bool fileEndDamaged() const { return fileEndDamaged_; }

 private:
  struct Queue;
  // Copies `record` to the back of the queue (allocated here on first use).
  void enqueue(const char* record);
  // Empties the queue once its records are out.
  void emptied();
  // Makes `record` queue[0], then reads into the queue until `want` records follow it.
  void fill(Source& source, const char* record, size_t want);
  // At the end of the open file while reading ahead: the next day's file goes on (true).
  bool openNext(Source& source);

  Queue* queue_ = nullptr;  // owned; null until the first record is copied or long window read
  uint32_t head_ = 0;
  uint32_t count_ = 0;
  uint32_t nextAt_ = 0;
  // What was met reading ahead after the last record copied.
  enum class End : uint8_t { kNone, kEnd, kError };
  End end_ = End::kNone;
  bool fromQueue_ = false;
  bool nextPending_ = false;
  bool filesDone_ = false;
  bool fileEndDamaged_ = false;
  bool nextEndDamaged_ = false;
};

}  // namespace backtest
}  // namespace qn

// The 40-byte header in front of every message, in memory, in the data files and across the
// API and Python boundary, and `qn::common::CompactMsg`, a whole message of a known body type
// as one value. The header layout is the framing of the data files: it never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "QNBasic/QNMType.h"
#include "QNBasic/QNTime.h"

namespace qn {

struct message_hdr_t {
  // Marker that lets scanners of raw bytes recognise a header (bytes 04 03 02 01 0 0 0 0).
  static constexpr uint64_t kMagic = 0x01020304;

  uint32_t source;     // origin; 0 for everything the engine builds
  uint32_t symbol;     // symbol id, 0 when none
  mtype_t mtype;       // type of the body
  uint32_t reserved;   // always 0
  timeval_t time_sent; // the time by which every replay stream is ordered
  uint32_t size;       // body bytes after the header
  uint32_t seq;        // sequence number
  uint64_t magic;      // always kMagic

  // Zero fields with the fixed words set, so that even a blank header frames correctly.
  message_hdr_t()
      : source(0), symbol(0), mtype(MSG_NONE), reserved(0), time_sent(), size(0), seq(0),
        magic(kMagic) {}
  message_hdr_t(unsigned source, unsigned symbol, mtype_t mtype, const timeval_t& time_sent,
                unsigned size, unsigned seq)
      : source(source), symbol(symbol), mtype(mtype), reserved(0), time_sent(time_sent),
        size(size), seq(seq), magic(kMagic) {}
};

static_assert(sizeof(timeval_t) == 8, "timeval_t is part of the header layout");
static_assert(offsetof(message_hdr_t, source) == 0, "header layout");
static_assert(offsetof(message_hdr_t, symbol) == 4, "header layout");
static_assert(offsetof(message_hdr_t, mtype) == 8, "header layout");
static_assert(offsetof(message_hdr_t, reserved) == 12, "header layout");
static_assert(offsetof(message_hdr_t, time_sent) == 16, "header layout");
static_assert(offsetof(message_hdr_t, size) == 24, "header layout");
static_assert(offsetof(message_hdr_t, seq) == 28, "header layout");
static_assert(offsetof(message_hdr_t, magic) == 32, "header layout");
static_assert(sizeof(message_hdr_t) == 40, "header layout");

// Set the type, symbol and body size, rewrite the fixed words and stamp the time (t, or
// timeval_t::now()). `source` and `seq` keep whatever the caller put there.
void setHeader(message_hdr_t& h, const timeval_t& t, mtype_t mtype, unsigned size,
               unsigned symbol);
void setHeader(message_hdr_t& h, mtype_t mtype, unsigned size, unsigned symbol);
// The same on the header that starts the message record at p.
void setHeader(void* p, mtype_t mtype, unsigned size, unsigned symbol);

// "time_sent:<t> source:<n> symbol:<name> mtype:<name> seq:<n>", no line end.
std::ostream& operator<<(std::ostream& os, const message_hdr_t& h);

namespace common {

// A whole message record of body type T: the header immediately followed by the body, so
// its address can be handed to anything that takes a message as raw bytes.
//
// T names its own type code with a member `static constexpr qn::mtype_t kMType` (the
// message catalogue gives every body struct one: qn::msg_oms_order_new::kMType is
// MSG_OMS_ORDER_NEW). A new CompactMsg has source 0, symbol 0, that type, time_sent now(),
// size sizeof(T), seq 0 and a value-initialised body; the creator fills in the rest.
template <typename T>
struct CompactMsg {
  message_hdr_t hdr;
  T body;

  CompactMsg() : hdr(0, 0, T::kMType, timeval_t::now(), sizeof(T), 0), body() {
    // Sizes rather than offsetof: bodies that extend a base struct are not standard-layout.
    static_assert(sizeof(CompactMsg) == sizeof(message_hdr_t) + sizeof(T),
                  "the body must follow the header directly");
  }
};

}  // namespace common
}  // namespace qn

/*
 * Builds and prints message headers: each setHeader overload forwards to the full one, the pointer
 * form by treating p as the header it points at and the short form by stamping timeval_t::now().
 */
#include "QNBasic/QNMessage.h"

#include "QNBasic/QNSymbol.h"

namespace qn {

void setHeader(message_hdr_t& h, const timeval_t& t, mtype_t mtype, unsigned size,
               unsigned symbol) {
  h.mtype = mtype;
  h.symbol = symbol;
  h.size = size;
  h.reserved = 0;
  h.magic = message_hdr_t::kMagic;
  h.time_sent = t;
}

void setHeader(message_hdr_t& h, mtype_t mtype, unsigned size, unsigned symbol) {
  setHeader(h, timeval_t::now(), mtype, size, symbol);
}

void setHeader(void* p, mtype_t mtype, unsigned size, unsigned symbol) {
  setHeader(*static_cast<message_hdr_t*>(p), mtype, size, symbol);
}

std::ostream& operator<<(std::ostream& os, const message_hdr_t& h) {
  // symToString may read the default symbol table file on first use, so printing a header can load
  // it.
  return os << "time_sent:" << h.time_sent << " source:" << h.source
            << " symbol:" << symToString(h.symbol) << " mtype:" << mtype2str(h.mtype)
            << " seq:" << h.seq;
}

}  // namespace qn

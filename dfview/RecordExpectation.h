// qn::RecordExpectation: what the owner of a viewer knows of the records of the stream it
// attaches: the symbol id a data file's records name and the seconds their times lie within.
// A plain value the owner hands to the viewer after attaching each stream.
#pragma once

#include <cstdint>

namespace qn {

// Once damage is met in a stream, a header found there may frame a record that runs over sound
// records behind it. A header inside such a record that says its record belongs to the stream
// (see RecordBuffer::belongsHere()) is taken for the stream's own; symbol 0 (no expectation) leaves
// every such judgement to the owner.
struct RecordExpectation {
  std::uint32_t symbol = 0;       // the id the stream's records name; 0: none known
  std::int32_t firstSecond = 0;   // the earliest and latest seconds (since the epoch) a record
  std::int32_t lastSecond = 0;    //   of the stream may carry, both included
  std::int32_t outOfPlaceSeconds = 0;  // how far a sound record may lie before the one taken before it
};

}  // namespace qn

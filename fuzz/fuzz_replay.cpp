// The whole engine over generated universes: the input chooses the products, their quotes (equal
// and out-of-order times) and the damage to their data files (cut members and records, garbage,
// zstd frames that lie about their size, altered gzip files); the engine replays them with quotes,
// snapshots, bars of several periods and snapshot matching subscribed. Any crash or sanitizer
// report is a finding, and so is a bar that differs from the bars the documented rules make of
// the quotes the engine delivered. One database server serves the whole fuzzing process.
//
// QNBT_REPLAY_FUZZ_LEAVE_OUT (a list of "lying-frames", "many-disordered", "altered-bytes",
// "unaligned-records") leaves out such inputs, so that a bounded run looks for other faults.
// QNBT_REPLAY_FUZZ_FLIP=1 makes every input the flipped-byte comparison instead: the data replayed
// undamaged and with one byte of one compressed file changed, and any loss beyond the damaged
// records (lost, late or repeated records, changed or missing bars) a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "replay/flip_rig.h"
#include "replay/replay_rig.h"

namespace {

qnbt::replay::Features features() {
  const char* leaveOut = std::getenv("QNBT_REPLAY_FUZZ_LEAVE_OUT");
  return qnbt::replay::featuresLeavingOut(leaveOut != nullptr ? leaveOut : "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  try {
    qnbt::replay::ReplayRig::instance();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_replay: %s\n", e.what());
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool flip = std::getenv("QNBT_REPLAY_FUZZ_FLIP") != nullptr;
  if (flip) {
    const qnbt::replay::FlipResult r = qnbt::replay::runFlipComparison(data, size, qnbt::replay::FlipChoice());
    if (!r.findings.empty()) {
      std::fprintf(stderr, "fuzz_replay: %s\n", r.universe.c_str());
      for (const auto& f : r.findings) {
        std::fprintf(stderr, "fuzz_replay: %s: %s\n", qnbt::replay::lossName(f.loss), f.text.c_str());
      }
      std::abort();
    }
    return 0;
  }
  static const qnbt::replay::Features f = features();
  const qnbt::replay::RunResult r = qnbt::replay::runReplay(data, size, f);
  if (!r.mismatches.empty()) {
    std::fprintf(stderr, "fuzz_replay: %s\n", r.universe.c_str());
    for (const std::string& m : r.mismatches) std::fprintf(stderr, "fuzz_replay: %s\n", m.c_str());
    std::abort();
  }
  return 0;
}

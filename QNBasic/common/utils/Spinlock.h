// qn::common::Lock, a minimal lock interface, and qn::common::Spinlock, a one-byte
// test-and-set busy-wait lock for very short critical sections (one log line).
// Not recursive and not owner-checked: taking a lock already held spins for ever.
#pragma once

#include <atomic>

namespace qn {
namespace common {

class Lock {
 public:
  virtual ~Lock();
  virtual bool lock() = 0;
  virtual bool unlock() = 0;
  virtual bool trylock() = 0;
};

class Spinlock : public Lock {
 public:
  Spinlock() noexcept = default;
  Spinlock(const Spinlock&) = delete;
  Spinlock& operator=(const Spinlock&) = delete;

  // Spins until the lock is taken; always true.
  bool lock() override;
  // Releases the lock without checking who holds it; always true.
  bool unlock() override;
  // One attempt: true when the lock is now held by the caller.
  bool trylock() override;

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace common
}  // namespace qn

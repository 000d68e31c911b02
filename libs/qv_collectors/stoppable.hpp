#pragma once

// A collector whose collection runs long (the activity level samples for
// half a minute) can be told that the agent is stopping, so shutdown does not
// wait out its window. Collectors that answer at once need not implement it.

namespace qv_collectors {

class Stoppable {
 public:
  virtual ~Stoppable() = default;
  // Any thread, never blocks. A collection in progress ends at its next safe
  // point; later collections end at once.
  virtual void request_stop() noexcept = 0;
};

}  // namespace qv_collectors

#pragma once

// The collectors the agent may run: one is accepted only when every
// capability its manifest asks for has been granted.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "qv_core/ports.hpp"

namespace qv_collectors::registry {

using qv_core::ports::collector::Capability;

// The collector's name and the first capability found missing.
struct CapabilityNotGranted {
  std::string collector;
  Capability capability;
  // "collector '<name>' requires capability <Capability>, which is not granted"
  std::string display() const;
};

class CollectorRegistry {
 public:
  explicit CollectorRegistry(std::set<Capability> granted) : granted_(std::move(granted)) {}

  // Appends the collector, or refuses it (the registry is then unchanged).
  // Nothing is logged here; the caller decides.
  tl::expected<void, CapabilityNotGranted> register_collector(std::shared_ptr<qv_core::ports::Collector> collector);

  const std::vector<std::shared_ptr<qv_core::ports::Collector>>& collectors() const { return collectors_; }
  const std::set<Capability>& granted() const { return granted_; }

 private:
  std::set<Capability> granted_;
  std::vector<std::shared_ptr<qv_core::ports::Collector>> collectors_;
};

}  // namespace qv_collectors::registry

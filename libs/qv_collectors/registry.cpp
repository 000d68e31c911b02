/*
 * Checks a collector's manifest against the granted capabilities, and builds the text of a
 * refusal.
 */
#include "qv_collectors/registry.hpp"

namespace qv_collectors::registry {

std::string CapabilityNotGranted::display() const {
  std::string text = "collector '";
  text += collector;
  text += "' requires capability ";
  text += qv_core::ports::collector::capability_name(capability);
  text += ", which is not granted";
  return text;
}

tl::expected<void, CapabilityNotGranted> CollectorRegistry::register_collector(
    std::shared_ptr<qv_core::ports::Collector> collector) {
  const auto& manifest = collector->manifest();
  // Capabilities are checked in manifest order, so the error names the first one missing, and
  // nothing is appended until all of them pass.
  for (const Capability needed : manifest.capabilities) {
    if (!granted_.contains(needed)) return tl::unexpected(CapabilityNotGranted{manifest.name, needed});
  }
  collectors_.push_back(std::move(collector));
  return {};
}

}  // namespace qv_collectors::registry

/*
 * Tests that the registry accepts collectors whose needs are all granted or that need nothing,
 * refuses one with a missing capability, and keeps the accepted ones in registration order.
 */
#include "qv_collectors/registry.hpp"

#include <gtest/gtest.h>

#include "qv_testing/collectors.hpp"

namespace qv_collectors::registry {
namespace {

using qv_testing::ScriptedCollector;

// Builds a scripted collector that yields no observations, so only its name and capabilities
// matter to these checks.
std::shared_ptr<ScriptedCollector> collector(const char* name, std::vector<Capability> caps) {
  return std::make_shared<ScriptedCollector>(
      name, [] { return std::vector<qv_core::model::Observation>{}; }, std::move(caps));
}

TEST(CollectorRegistry, AcceptsGrantedAndRefusesTheFirstMissingCapability) {
  CollectorRegistry registry({Capability::ActiveWindowInspection, Capability::InputActivityDetection,
                              Capability::SystemMetrics, Capability::ScreenCapture});
  auto window = collector("Active Window", {Capability::ActiveWindowInspection});
  ASSERT_TRUE(registry.register_collector(window));

  // SystemMetrics is granted, so the check moves on and stops at ClipboardAccess. CameraAccess,
  // also not granted, is never reached, which shows that the error names the first gap in manifest
  // order.
  auto clipboard =
      registry.register_collector(collector("Clipboard", {Capability::SystemMetrics, Capability::ClipboardAccess,
                                                          Capability::CameraAccess}));
  ASSERT_FALSE(clipboard);
  EXPECT_EQ(clipboard.error().collector, "Clipboard");
  EXPECT_EQ(clipboard.error().capability, Capability::ClipboardAccess);
  EXPECT_EQ(clipboard.error().display(),
            "collector 'Clipboard' requires capability ClipboardAccess, which is not granted");

  // Nothing required: accepted; the refused one left no trace.
  auto none = collector("Nothing", {});
  ASSERT_TRUE(registry.register_collector(none));
  ASSERT_EQ(registry.collectors().size(), 2u);
  EXPECT_EQ(registry.collectors()[0], window);
  EXPECT_EQ(registry.collectors()[1], none);
}

}  // namespace
}  // namespace qv_collectors::registry

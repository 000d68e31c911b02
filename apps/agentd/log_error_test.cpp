/*
 * Checks that log_error turns a CoreError into one ERROR event under the target qv_agentd, with
 * its display text in the field error. A context field is added only when the error gathered
 * context, and it holds the context entries joined in the order they were added.
 */
#include "log_error.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "qv_testing/testing.hpp"

namespace qv_agentd {
namespace {

TEST(LogError, CarriesTheDisplayTextAndAnyContextBesideIt) {
  qv_testing::LogCapture logs;
  const auto plain = qv_core::CoreError::dependency_unavailable("storage", "disk I/O error");
  // A copy, so plain keeps no context and covers the branch that writes only the error field.
  auto with_context = plain;
  with_context.add_context("while reading observations");
  with_context.add_context("while building the report");

  log_error("first failed", plain);
  log_error("second failed", with_context);

  const auto first = logs.find("first failed", qv_core::log::Level::Error);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].target, "qv_agentd");
  EXPECT_EQ(first[0].fields,
            (std::map<std::string, std::string>{{"error", "dependency 'storage' unavailable: disk I/O error"}}));
  const auto second = logs.find("second failed", qv_core::log::Level::Error);
  ASSERT_EQ(second.size(), 1u);
  // The context entries appear in the order add_context was called, separated by "; ".
  EXPECT_EQ(second[0].fields,
            (std::map<std::string, std::string>{
                {"error", "dependency 'storage' unavailable: disk I/O error"},
                {"context", "while reading observations; while building the report"}}));
}

}  // namespace
}  // namespace qv_agentd

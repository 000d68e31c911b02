/*
 * Checks that each seam kind reaches its CoreError with the display text callers expect, using
 * local fake seam errors for the Storage and Transport kinds, and that routed() passes values
 * through and routes failures.
 */
#include "qv_core/error_route.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qv_core/json_mapping.hpp"

namespace qv_core::error_route {
namespace {

// A seam error of another library's kind, as a library would declare it.
struct FakeDatabaseError {
  static constexpr Seam kSeam = Seam::Storage;
  std::string message;
  const std::string& seam_text() const { return message; }
};

struct FakeHttpError {
  static constexpr Seam kSeam = Seam::Transport;
  std::string text;
  const std::string& seam_text() const { return text; }
};

json::Decoded<std::uint32_t> read_count(json::Value& v) { return json::read_u32(v); }

TEST(ErrorRoute, EachSeamKindBecomesItsCoreErrorWithTheTextsCallersKnow) {
  // The unclosed array makes the parse fail, so bad.error() is a positioned decode error whose own
  // text ends the display.
  const auto bad = json::from_text<std::uint32_t>("[1", read_count);
  ASSERT_FALSE(bad);
  const CoreError decoded = to_core_error(bad.error(), "failed to decode thing");
  EXPECT_EQ(decoded.kind(), CoreError::Kind::Serialization);
  EXPECT_EQ(decoded.display(), "serialization error: failed to decode thing: " + bad.error().to_string());

  // An empty `what` adds no prefix, so the reason follows the kind's label directly.
  EXPECT_EQ(to_core_error(DecodeFailure{"decrypt failed"}, "").display(), "serialization error: decrypt failed");
  EXPECT_EQ(to_core_error(FakeDatabaseError{"disk I/O error"}, "storage"),
            CoreError::dependency_unavailable("storage", "disk I/O error"));
  EXPECT_EQ(to_core_error(FakeHttpError{"HTTP 502: Bad Gateway"}, "backend"),
            CoreError::dependency_unavailable("backend", "HTTP 502: Bad Gateway"));
}

TEST(ErrorRoute, RoutedResultsKeepValuesAndRouteFailures) {
  using Raw = tl::expected<int, DecodeFailure>;
  EXPECT_EQ(*routed(Raw(7), "reading"), 7);
  const auto failed = routed(Raw(tl::unexpected(DecodeFailure{"bad"})), "reading");
  ASSERT_FALSE(failed);
  // Decode joins `what` and the reason with a colon: "reading" and "bad" give "reading: bad".
  EXPECT_EQ(failed.error(), CoreError::serialization("reading: bad"));
  // A void success stays a success.
  EXPECT_TRUE(routed(tl::expected<void, FakeDatabaseError>(), "storage"));
}

}  // namespace
}  // namespace qv_core::error_route

/*
 * Implements the in-memory secret store and the log capture from the header. The store keeps a
 * mutex-guarded map, and each fail flag is consumed by a single call. LogCapture installs a sink
 * that turns each record into a Line under its own mutex, restores the previous sink when
 * destroyed, and answers queries from a snapshot copy.
 */
#include "qv_testing/testing.hpp"

#include <fmt/format.h>

namespace qv_testing {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::SecretBytes;
using qv_core::Status;

Task<Status> InMemorySecretStore::set(std::string name, SecretBytes value) {
  // exchange(false) reads and clears the flag in one atomic step, so only one call fails even when
  // several race; a failed set leaves entries_ untouched.
  if (fail_set.exchange(false))
    co_return qv_core::fail(CoreError::dependency_unavailable("os secret store", "simulated failure"));
  std::lock_guard lock(mu_);
  // operator[] inserts or overwrites, so setting an existing name replaces its value.
  entries_[name] = std::move(value);
  co_return Status{};
}

Task<Result<std::optional<SecretBytes>>> InMemorySecretStore::get(std::string name) {
  if (fail_get.exchange(false))
    co_return qv_core::fail(CoreError::dependency_unavailable("os secret store", "simulated failure"));
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  // A missing name is success with an empty optional, not an error.
  if (it == entries_.end()) co_return std::optional<SecretBytes>();
  co_return std::optional<SecretBytes>(it->second);
}

// Has no fail flag; erasing a missing name is a no-op that still succeeds.
Task<Status> InMemorySecretStore::remove(std::string name) {
  std::lock_guard lock(mu_);
  entries_.erase(name);
  co_return Status{};
}

std::optional<SecretBytes> InMemorySecretStore::peek(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Writes straight into the map, bypassing the fail flags.
void InMemorySecretStore::put(const std::string& name, std::string_view value) {
  std::lock_guard lock(mu_);
  entries_[name] = SecretBytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
}

class LogCapture::CaptureSink final : public qv_core::log::Sink {
 public:
  // Any exception from building or formatting the line is swallowed by the catch below, so that
  // record is dropped instead of escaping a noexcept function.
  void write(const qv_core::log::Record& r) noexcept override {
    try {
      Line line{r.level, std::string(r.target), std::string(r.message), {}};
      for (const auto& f : r.fields) {
        // Strings are copied, other alternatives go through fmt's default formatting; a repeated
        // key keeps the last value.
        line.fields[std::string(f.key)] = std::visit(
            [](const auto& v) -> std::string {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::string>) {
                return v;
              } else {
                return fmt::format("{}", v);
              }
            },
            f.value);
      }
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    } catch (...) {
    }
  }
  // Reports every level as enabled, so nothing is filtered out before write().
  bool enabled(qv_core::log::Level) const noexcept override { return true; }

  mutable std::mutex mu;
  std::vector<Line> lines;
};

// set_sink returns the sink it replaces; it is kept to put back in the destructor.
LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()) { previous_ = qv_core::log::set_sink(sink_); }

LogCapture::~LogCapture() { qv_core::log::set_sink(previous_); }

// Copies the vector under the sink's mutex, so callers iterate a snapshot while logging goes on.
std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::vector<LogCapture::Line> LogCapture::find(std::string_view message,
                                               std::optional<qv_core::log::Level> level) const {
  std::vector<Line> out;
  for (auto& l : lines())
    if (l.message == message && (!level || l.level == *level)) out.push_back(l);
  return out;
}

// Searches messages and field values only, not targets or keys; an empty needle matches as soon as
// any line exists.
bool LogCapture::contains_text(std::string_view needle) const {
  for (const auto& l : lines()) {
    if (l.message.find(needle) != std::string::npos) return true;
    for (const auto& [k, v] : l.fields)
      if (v.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv_testing

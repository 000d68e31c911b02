/*
 * Keeps one process-wide sink in an atomic shared_ptr that set_sink swaps and current_sink reads.
 * emit drops a record when no sink is set or the sink refuses its level.
 */
#include "qv_core/log.hpp"

#include <atomic>

namespace qv_core::log {
namespace {

std::atomic<std::shared_ptr<Sink>>& sink_slot() {
  static std::atomic<std::shared_ptr<Sink>> slot;
  return slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the five enumerators.
  return "INFO";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) { return sink_slot().exchange(std::move(sink)); }

std::shared_ptr<Sink> current_sink() { return sink_slot().load(); }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  // Holding this copy keeps the sink alive through write even if set_sink replaces it meanwhile.
  auto sink = sink_slot().load();
  if (!sink || !sink->enabled(level)) return;
  // The Record borrows the caller's strings and field list, which stay valid only until emit
  // returns.
  sink->write(Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace qv_core::log

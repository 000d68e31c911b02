#pragma once

// Structured logging front: a level, a target named after the module
// ("qv_bus", "qv_agentd::composition") and named fields. Where the records go
// is decided by the installed sink (the agent's file logger, a test capture);
// with no sink installed nothing is written.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qv_core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view key;
  FieldValue value;

  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; must not block for long and must not throw.
  virtual void write(const Record& record) noexcept = 0;
  virtual bool enabled(Level level) const noexcept { return level >= Level::Info; }
};

// Installs the process-wide sink (nullptr: discard everything); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) noexcept {
  emit(Level::Trace, target, message, f);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) noexcept {
  emit(Level::Debug, target, message, f);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) noexcept {
  emit(Level::Info, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) noexcept {
  emit(Level::Warn, target, message, f);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) noexcept {
  emit(Level::Error, target, message, f);
}

}  // namespace qv_core::log

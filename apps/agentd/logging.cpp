#include "logging.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "qv_core/file_io.hpp"
#include "qv_core/json.hpp"
#include "qv_core/os_error.hpp"
#include "qv_core/error.hpp"
#include "qv_core/text.hpp"
#include "qv_platform/app_dirs.hpp"

namespace qv_agentd::logging {
namespace fs = std::filesystem;
namespace json = qv_core::json;
using qv_core::Timestamp;
using qv_core::log::Level;

namespace {

constexpr std::int64_t kDaySecs = 86'400;
// How long the guard waits for the writer to finish the queued lines.
constexpr std::chrono::milliseconds kFlushWait{1'100};

std::int64_t utc_day(Timestamp t) {
  const std::int64_t s = t.unix_secs();
  return s / kDaySecs - ((s % kDaySecs) < 0 ? 1 : 0);
}

std::optional<Level> level_from_filter(std::string_view filter) {
  const std::string lower = qv_core::text::ascii_lower(filter);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

void write_value(std::string& out, const qv_core::log::FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          json::write_string(out, v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          json::write_int(out, v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          json::write_uint(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          json::write_bool(out, v);
        } else {
          // JSON has no NaN or infinity: those are written as their text.
          const std::string text = fmt::format("{}", v);
          if (std::isfinite(v)) {
            out += text;
          } else {
            json::write_string(out, text);
          }
        }
      },
      value);
}

// Best effort, on standard error: the writer has no other place to say it.
void report_to_stderr(const std::string& text) {
  const std::string line = "quelvara-agentd: " + text + "\n";
  qv_core::ignore_status(qv_core::write_all(STDERR_FILENO, line), "standard error is the last place to report to");
}

// Never waits in open: a FIFO planted at the name fails at once (no reader)
// instead of holding start-up; a regular file ignores the flag.
int open_log_file(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
}

InitError appender_failed(std::string what, int errnum) {
  return InitError{"initializing rolling file appender failed", {std::move(what), qv_core::os_error_text(errnum)}};
}

}  // namespace

// ---- the writer: queue, thread, current file ----

struct LogGuard::Writer {
  struct Line {
    std::string text;
    std::int64_t day;
  };

  fs::path directory;
  std::string prefix;
  std::size_t capacity = kQueueCapacity;
  std::function<void()> before_take;

  std::mutex mu;
  std::condition_variable ready;     // a line was queued, or stop
  std::condition_variable finished;  // the thread is done
  std::condition_variable written;   // a line was written
  std::deque<Line> queue;            // guarded by mu
  bool stopping = false;             // guarded by mu
  bool done = false;                 // guarded by mu
  std::uint64_t lines_queued = 0;    // guarded by mu
  std::uint64_t lines_written = 0;   // guarded by mu; failed writes count too
  std::atomic<std::uint64_t> dropped{0};

  // Touched by the writer thread only (and by init before it starts).
  int fd = -1;
  std::int64_t day = 0;

  std::thread thread;

  ~Writer() {
    if (fd >= 0) ::close(fd);
  }

  // Never waits for room: a full queue drops the line.
  void push(std::string text, std::int64_t line_day) {
    {
      std::lock_guard lock(mu);
      if (stopping || queue.size() >= capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue.push_back(Line{std::move(text), line_day});
      ++lines_queued;
    }
    ready.notify_one();
  }

  std::optional<Line> take() {
    if (before_take) before_take();
    std::unique_lock lock(mu);
    ready.wait(lock, [&] { return !queue.empty() || stopping; });
    if (queue.empty()) return std::nullopt;
    Line line = std::move(queue.front());
    queue.pop_front();
    return line;
  }

  // The date only moves forward: a line stamped just before midnight that
  // reaches the queue after one of the new day still goes into the new file,
  // rather than reopening yesterday's.
  void switch_day(std::int64_t line_day) {
    const auto midnight = Timestamp::from_unix(line_day * kDaySecs, 0);
    day = line_day;
    if (!midnight) return;
    const fs::path path = directory / file_name(prefix, *midnight);
    const int next = open_log_file(path);
    if (next < 0) {
      // Kept on the previous file until the next change of day.
      report_to_stderr(fmt::format("failed to create log file {}: {}", path.string(),
                                   qv_core::os_error_text(errno)));
      return;
    }
    if (fd >= 0) ::close(fd);
    fd = next;
  }

  void write_line(const Line& line) {
    if (line.day > day) switch_day(line.day);
    if (fd < 0) return;
    qv_core::ignore_status(qv_core::write_all(fd, line.text), "a line that fails is lost; the next one is tried");
  }

  static void run(const std::shared_ptr<Writer>& self) {
    while (auto line = self->take()) {
      self->write_line(*line);
      {
        std::lock_guard lock(self->mu);
        ++self->lines_written;
      }
      self->written.notify_all();
    }
    {
      std::lock_guard lock(self->mu);
      self->done = true;
    }
    self->finished.notify_all();
  }

  // Waits until the lines queued so far are written; false when they were
  // not within wait.
  bool drain(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    const std::uint64_t target = lines_queued;
    return written.wait_for(lock, wait, [&] { return lines_written >= target; });
  }

  // Lets the thread finish what is queued; false when it did not within wait.
  bool stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    stopping = true;
    ready.notify_all();
    return finished.wait_for(lock, wait, [&] { return done; });
  }
};

namespace {

class FileSink final : public qv_core::log::Sink {
 public:
  FileSink(std::shared_ptr<LogGuard::Writer> writer, std::shared_ptr<const qv_core::ports::Clock> clock,
           Level min_level)
      : writer_(std::move(writer)), clock_(std::move(clock)), min_level_(min_level) {}

  void write(const qv_core::log::Record& record) noexcept override {
    if (!enabled(record.level)) return;
    try {
      const Timestamp now = clock_->now();
      writer_->push(format_line(now, record), utc_day(now));
    } catch (const std::exception&) {
      // Out of memory while formatting: the line is lost, the caller goes on.
    }
  }
  bool enabled(Level level) const noexcept override { return level >= min_level_; }
  LogGuard::Writer& writer() const { return *writer_; }

 private:
  std::shared_ptr<LogGuard::Writer> writer_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  Level min_level_;
};

// ---- GLib's messages ----

std::string_view glib_field(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

Level glib_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

// Every GLib message (structured, or through g_log and the default handler,
// which GLib routes here too) becomes an event of the process-wide logger,
// target the log domain. GLib's own writer would print to standard output and
// error instead.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view message;
  std::string_view domain;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = glib_field(fields[i]);
    } else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = glib_field(fields[i]);
    }
  }
  qv_core::log::emit(glib_level(flags), domain.empty() ? kGlibTarget : domain, message);
  // GLib ends the process after a fatal message: the queued line may never
  // reach the file, so that one also goes to standard error.
  if (flags & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) g_log_writer_standard_streams(flags, fields, n_fields, nullptr);
  return G_LOG_WRITER_HANDLED;
}

// g_print writes to standard output; a library's print becomes an INFO event.
void glib_print(const gchar* text) {
  std::string_view line = text ? std::string_view(text) : std::string_view();
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  qv_core::log::emit(Level::Info, kGlibTarget, line);
}

void capture_glib_messages() {
  // GLib accepts one writer per process.
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
    g_set_print_handler(glib_print);
  });
}

}  // namespace

// ---- line format ----

std::string line_timestamp(Timestamp t) {
  std::string text = t.to_json_text();  // fraction of 0, 3, 6 or 9 digits, then "Z"
  const auto dot = text.find('.');
  if (dot == std::string::npos) return text;
  std::size_t end = text.size() - 1;  // the "Z"
  while (end > dot + 1 && text[end - 1] == '0') --end;
  text.erase(end, text.size() - 1 - end);
  return text;
}

std::string file_name(std::string_view prefix, Timestamp t) {
  return fmt::format("{}.{}", prefix, t.to_json_text().substr(0, 10));
}

std::string format_line(Timestamp t, const qv_core::log::Record& record) {
  std::string out;
  out.reserve(160 + record.message.size());
  out += "{\"timestamp\":\"";
  out += line_timestamp(t);
  out += "\",\"level\":";
  json::write_string(out, qv_core::log::level_name(record.level));
  out += ",\"fields\":{\"message\":";
  json::write_string(out, record.message);
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const auto& field = record.fields[i];
    // A key given twice (or "message" again) would make a line that strict
    // JSON readers refuse: the first one wins.
    bool repeated = field.key == "message";
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = record.fields[j].key == field.key;
    if (repeated) continue;
    out += ',';
    json::write_string(out, field.key);
    out += ':';
    write_value(out, field.value);
  }
  out += "},\"target\":";
  json::write_string(out, record.target);
  out += "}\n";
  return out;
}

// ---- settings, errors, guard ----

LogSettings LogSettings::create(fs::path logs_dir) {
  LogSettings settings;
  settings.filter = "info";
  settings.directory = std::move(logs_dir);
  settings.file_prefix = std::string(kFilePrefix);
  settings.json = true;
  settings.console = false;
  return settings;
}

std::string InitError::full_text() const {
  std::string text = message;
  for (const auto& cause : causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

LogGuard::LogGuard(std::shared_ptr<Writer> writer, std::shared_ptr<qv_core::log::Sink> sink)
    : writer_(std::move(writer)), sink_(std::move(sink)) {}

LogGuard::LogGuard(LogGuard&&) noexcept = default;

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    LogGuard dropped(std::move(*this));
    writer_ = std::move(other.writer_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  if (!writer_) return;
  // Later events are discarded rather than queued for a writer that is gone.
  if (qv_core::log::current_sink() == sink_) qv_core::log::set_sink(nullptr);
  if (writer_->stop(kFlushWait)) {
    writer_->thread.join();
  } else {
    // A writer stuck in the file system: the process goes on without it; the
    // thread keeps its own reference to the writer.
    writer_->thread.detach();
  }
}

bool flush(std::chrono::milliseconds limit) {
  const auto sink = std::dynamic_pointer_cast<FileSink>(qv_core::log::current_sink());
  return sink != nullptr && sink->writer().drain(limit);
}

std::uint64_t LogGuard::dropped() const { return writer_ ? writer_->dropped.load() : 0; }

tl::expected<LogGuard, InitError> init(LogSettings settings) {
  const auto min_level = level_from_filter(settings.filter);
  if (!min_level) return tl::unexpected(InitError{fmt::format("invalid log filter \"{}\"", settings.filter), {}});
  if (qv_core::log::current_sink()) return tl::unexpected(InitError{"a process-wide logger is already installed", {}});

  auto clock = settings.clock ? settings.clock : std::make_shared<qv_core::ports::SystemClock>();
  auto writer = std::make_shared<LogGuard::Writer>();
  writer->directory = settings.directory;
  writer->prefix = settings.file_prefix;
  writer->capacity = settings.queue_capacity;
  writer->before_take = std::move(settings.before_take);

  if (auto made = qv_platform::app_dirs::create_private_dir(settings.directory); !made) {
    return tl::unexpected(appender_failed("failed to create log directory", made.error().errnum));
  }
  const Timestamp now = clock->now();
  writer->day = utc_day(now);
  writer->fd = open_log_file(settings.directory / file_name(settings.file_prefix, now));
  if (writer->fd < 0) return tl::unexpected(appender_failed("failed to create log file", errno));

  try {
    writer->thread = std::thread([w = writer] { LogGuard::Writer::run(w); });
  } catch (const std::system_error& e) {
    return tl::unexpected(InitError{qv_core::os_error_text(e.code().value()), {}});
  }

  auto sink = std::make_shared<FileSink>(writer, std::move(clock), *min_level);
  capture_glib_messages();
  qv_core::log::set_sink(sink);
  return LogGuard(std::move(writer), std::move(sink));
}

}  // namespace qv_agentd::logging

/*
 * Formats local timestamps and writes reports of a failed start. report_startup_failure writes the
 * message to standard error first, then resolves the application folders and hands them to
 * append_startup_failure. That function stamps the line with local_rfc3339_now and appends it to
 * the log file. Both reporters catch every exception, so reporting never throws.
 */
#include "startup_failure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "qv_core/file_io.hpp"
#include "qv_core/time.hpp"
#include "qv_core/error.hpp"

namespace qv_agentd {

std::string local_rfc3339(const std::tm& local, std::uint32_t nanos, long utc_offset_secs) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  qv_core::append_rfc3339_fraction(out, nanos);
  // The sign is split off and only whole minutes are kept: -75 s gives 1 minute, printed "-00:01";
  // 19800 s gives 330 minutes, printed "+05:30".
  const long minutes = (utc_offset_secs < 0 ? -utc_offset_secs : utc_offset_secs) / 60;
  out += fmt::format("{}{:02}:{:02}", utc_offset_secs < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

std::string local_rfc3339_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  // If the local conversion fails, the UTC breakdown is used with offset 0, which prints "+00:00".
  if (::localtime_r(&now.tv_sec, &local) == nullptr) {
    ::gmtime_r(&now.tv_sec, &local);
    local.tm_gmtoff = 0;
  }
  return local_rfc3339(local, static_cast<std::uint32_t>(now.tv_nsec), local.tm_gmtoff);
}

void append_startup_failure(const qv_platform::app_dirs::AppDirs& dirs, std::string_view message) {
  try {
    qv_core::ignore_status(qv_platform::app_dirs::create_private_dir(dirs.logs_dir),
                           "opening the file below reports the failure that matters");
    const std::filesystem::path path = dirs.logs_dir / kStartupFailureFile;
    // O_NONBLOCK: a FIFO at the name must not keep a failed start from ending.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    // Nothing is written when the file cannot be opened, for example when a regular file sits
    // where the logs folder should be.
    if (fd < 0) return;
    std::string line = "[" + local_rfc3339_now() + "] ";
    line += message;
    line += '\n';
    qv_core::ignore_status(qv_core::write_all(fd, line), "reporting a failure must not become one");
    ::close(fd);
  } catch (...) {
    // Reporting a failure must never become a failure of its own.
  }
}

void report_startup_failure(std::string_view message) {
  try {
    std::string line(message);
    line += '\n';
    qv_core::ignore_status(qv_core::write_all(STDERR_FILENO, line), "the file below is the other copy");
    const auto dirs = qv_platform::app_dirs::AppDirs::resolve();
    if (!dirs) return;
    append_startup_failure(*dirs, message);
  } catch (...) {
  }
}

}  // namespace qv_agentd

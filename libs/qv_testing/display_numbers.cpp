/*
 * Finds which process serves an X display number, and picks numbers that nobody serves. peer_of
 * connects to one of a display's Unix sockets and asks the kernel for the peer's pid through
 * SO_PEERCRED. serving_pid tries the abstract name before the file path, as X clients do. unused
 * adds checks for the lock file and the file socket, unused_display draws random numbers until
 * unused accepts one, and not_served_by turns serving_pid into a failure sentence.
 */
#include "qv_testing/display_numbers.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <random>

namespace qv_testing::display_numbers {
namespace {

std::string socket_path(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

// The peer's pid on a connection to the socket named `path`; abstract when
// the name starts with a NUL byte.
std::optional<pid_t> peer_of(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  // The >= keeps one byte for the leading NUL of an abstract name or the trailing NUL of a file
  // path.
  if (path.size() + offset >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // The file-path length counts the trailing NUL, which was zeroed by address{}; an abstract name
  // has none. For X30000 the path is 21 bytes, so both lengths are the sun_path offset plus 22.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> pid;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // pid stays empty when the connect or the credentials query fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) pid = credentials.pid;
  }
  ::close(fd);
  return pid;
}

}  // namespace

std::optional<pid_t> serving_pid(int number) {
  if (auto pid = peer_of(socket_path(number), true)) return pid;
  return peer_of(socket_path(number), false);
}

bool unused(int number) {
  std::error_code ignored;
  if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock", ignored)) return false;
  if (std::filesystem::exists(socket_path(number), ignored)) return false;
  // Only the abstract name still needs a connect, since the file socket's existence was checked
  // above.
  return !peer_of(socket_path(number), true).has_value();
}

std::string unused_display() {
  std::random_device seed;
  std::mt19937 pick(seed());
  // Numbers are drawn from this range, well above those servers pick for themselves.
  std::uniform_int_distribution<int> numbers(30000, 59999);
  for (;;) {
    const int number = numbers(pick);
    if (unused(number)) return ":" + std::to_string(number);
  }
}

std::string not_served_by(int number, pid_t expected) {
  const auto pid = serving_pid(number);
  if (!pid) return "nobody accepts connections on display :" + std::to_string(number);
  if (*pid != expected) {
    return "display :" + std::to_string(number) + " is served by process " + std::to_string(*pid) +
           ", not by the server the test started (" + std::to_string(expected) + ")";
  }
  return {};
}

}  // namespace qv_testing::display_numbers

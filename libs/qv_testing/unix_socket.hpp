#pragma once

// Raw Unix-socket helpers for tests that speak bytes to a socket path. Every
// function here only copies memory and makes system calls, so it may be used
// in a forked child before _exit.

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qv_testing {

// The address of the socket at path; a path too long for sun_path is cut
// (the call using it then fails to find the socket).
inline sockaddr_un unix_address(std::string_view path) noexcept {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// ::connect / ::bind of fd to the socket at path: 0, or -1 with errno set.
inline int connect_unix(int fd, std::string_view path) noexcept {
  const sockaddr_un addr = unix_address(path);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}
inline int bind_unix(int fd, std::string_view path) noexcept {
  const sockaddr_un addr = unix_address(path);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// Makes the calling process user and group 65534 ("nobody"), with no
// supplementary groups; false when it cannot (only root can). Meant for a
// forked child that must be another user than the test.
inline bool become_nobody() noexcept {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0;
}

}  // namespace qv_testing

#include "qv_ipc/socket.hpp"

#include <cstdlib>
#include <string_view>

namespace qv_ipc::socket {

tl::expected<std::string, std::string> socket_name_in(std::string_view tmpdir) {
  // An empty TMPDIR would give a path relative to each program's working
  // directory, so the two programs could miss each other; it counts as unset.
  std::string path(tmpdir.empty() ? std::string_view("/tmp") : tmpdir);
  if (path.back() != '/') path += '/';
  path += kSocketFileName;
  if (path.find('\0') != std::string::npos) return tl::unexpected(std::string("filesystem paths cannot contain interior nuls"));
  return path;
}

tl::expected<std::string, std::string> socket_name() {
  const char* tmpdir = std::getenv("TMPDIR");
  return socket_name_in(tmpdir ? std::string_view(tmpdir) : std::string_view());
}

}  // namespace qv_ipc::socket

#pragma once

// Where the agent's socket lives: "quelvara-stintdesk-agentd.sock" in the
// temporary directory. Both programs compute it the same way, afresh on each
// call, so they meet at one absolute path.

#include <string>

#include <tl/expected.hpp>

namespace qv_ipc::socket {

inline constexpr const char* kSocketFileName = "quelvara-stintdesk-agentd.sock";

// TMPDIR when it is set and not empty, else "/tmp", joined with the file name
// by exactly one "/". A NUL byte in the result is refused with
// "filesystem paths cannot contain interior nuls".
tl::expected<std::string, std::string> socket_name();

// The same for a given temporary directory (empty: "/tmp").
tl::expected<std::string, std::string> socket_name_in(std::string_view tmpdir);

}  // namespace qv_ipc::socket

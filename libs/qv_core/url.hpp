#pragma once

// The small pieces of URL handling the agent needs: checking a server
// address, comparing addresses, escaping query values and reading the query
// of a browser's callback. Nothing here resolves or fetches anything.

#include <map>
#include <string>
#include <string_view>

namespace qv_core::url {

// Every byte except ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string escape(std::string_view text);

// Form decoding of one key or value: "+" is a blank, "%XX" the byte XX, a
// "%" without two hexadecimal digits stays; invalid UTF-8 becomes U+FFFD.
// The decoded bytes are wiped once the result is made (they may be a key).
std::string percent_decode(std::string_view text);

// Pieces split at "&" (empty ones skipped), each split at its first "="
// (pieces without one skipped), both sides decoded; a later key wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// True for an absolute http or https address of a server: the scheme (any
// case), "://", then a host that is not empty, with an optional user part
// before "@" and an optional port of digits after ":", then an optional path,
// query or fragment. No white space or control character anywhere: such an
// address could not be the one the user meant, and curl or a browser would
// read it differently from us.
bool is_server_url(std::string_view text);

// The address without its trailing "/"s: two spellings of one server compare
// equal, and a path can be appended with one "/".
std::string_view without_trailing_slashes(std::string_view url);

}  // namespace qv_core::url

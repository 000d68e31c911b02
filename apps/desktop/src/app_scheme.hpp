#pragma once

// The page's own address space: the "quelvara" URI scheme that serves the
// embedded front-end, the content policy every file is served with, and
// which addresses the web view may go to. The toolkit's side lies in
// app_scheme_webkit.

#include <optional>
#include <string>
#include <string_view>

namespace quelvara_desktop_lib::app_scheme {

inline constexpr const char* kScheme = "quelvara";
inline constexpr std::string_view kOrigin = "quelvara://app";
inline constexpr const char* kEntryPage = "quelvara://app/index.html";

// Where the build embeds the page's files (the GResource description).
inline constexpr std::string_view kResourceFolder = "/com/quelvara/stintdesk/desktop/web";

// Nothing is loaded from the network: every source is the page's own origin
// (and inline styles, which the views set on elements).
inline constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Whether `uri` lies on the page's origin: the origin itself or a path below
// it, never a look-alike host such as "quelvara://app.example".
bool is_own_page(std::string_view uri);

// Whether the web view may navigate to `uri`: its own pages, and the blank
// page a fresh view shows.
bool may_navigate_to(std::string_view uri);

// The content type a file is served with, by its extension;
// "application/octet-stream" for any other.
const char* content_type(std::string_view path);

struct PageFile {
  std::string resource;      // the embedded file's resource path
  const char* content_type;  // as content_type() gives it
};

// The embedded file a request of the scheme asks for: `path` is the request's
// path ("/" and "" mean the entry page). None for an address off the page's
// origin.
std::optional<PageFile> file_for(std::string_view uri, std::string_view path);

}  // namespace quelvara_desktop_lib::app_scheme

/*
 * Decides which URIs belong to the app's own origin, and turns a request on that origin into an
 * embedded resource path and a content type. file_for checks the URI with is_own_page first. It
 * then swaps an empty or "/" path for the entry page and only then picks the type, so the root is
 * served as HTML.
 */
#include "app_scheme.hpp"

namespace quelvara_desktop_lib::app_scheme {

bool is_own_page(std::string_view uri) {
  // The character after kOrigin must either end the URI or be '/'. A URI that merely continues the
  // host, such as kOrigin followed by ".example" or "lication", fails. The comparison is byte for
  // byte, so an upper-case scheme fails too.
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

bool may_navigate_to(std::string_view uri) { return is_own_page(uri) || uri == "about:blank"; }

const char* content_type(std::string_view path) {
  struct Type {
    std::string_view extension;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
  };
  for (const Type& t : kTypes) {
    // Matching is on the path's end and is case-sensitive: "/style.CSS" and "/app.js.map" both
    // fall through to the default.
    if (path.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

std::optional<PageFile> file_for(std::string_view uri, std::string_view path) {
  if (!is_own_page(uri)) return std::nullopt;
  const std::string_view file = (path.empty() || path == "/") ? std::string_view("/index.html") : path;
  // For example, "/assets/app.js" gives kResourceFolder + "/assets/app.js", typed as JavaScript.
  return PageFile{std::string(kResourceFolder) + std::string(file), content_type(file)};
}

}  // namespace quelvara_desktop_lib::app_scheme

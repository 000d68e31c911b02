#pragma once

// The page's address space in WebKit: the scheme served from the program's
// embedded files, and a view that goes nowhere else and opens no windows.

#include <webkit2/webkit2.h>

namespace quelvara_desktop_lib::app_scheme_webkit {

// Serves the app scheme in `context` from the embedded files, each with the
// content policy; before the context's first view loads anything.
void serve_page_files(WebKitWebContext* context);

// Refuses every navigation of `view` off the page's own origin and every new
// window. The bridge trusts only this view's own page, so this is what keeps
// other pages away from it.
void keep_on_own_page(WebKitWebView* view);

}  // namespace quelvara_desktop_lib::app_scheme_webkit

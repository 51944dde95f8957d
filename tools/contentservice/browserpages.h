#pragma once

// Pages for the in-app browser's tests and the demo, under /browser/ on the media host: a first page whose links
// fill known bands of the screen (a next page, a mail link, a shared link given in the query, a link of a scheme
// no one handles, a page that cannot load, a page that does not answer), and a second page with one link back.
// The same text every time, made without any network.

#include <optional>
#include <string>

namespace lumora::contentservice {

// The path of the page that never answers on its own: tests stall it (ContentService::stall).
inline constexpr const char* kBrowserHangingPagePath = "/browser/hang.html";

// The HTML of a browser page, or none for a path that is not one.
std::optional<std::string> browserTestPage(const std::string& path);

} // namespace lumora::contentservice

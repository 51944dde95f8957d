#pragma once

// Pages for the in-app browser's tests and the demo, under /browser/ on the media host, their links in bands 80
// points high, 85 apart from the top, so that a test knows where to click: a first page with a link on; a second
// page with a third page, a mail link, a shared link, a link of a scheme no one handles, a page that cannot load and
// a page that answers late; a third page back to the first; a page 640 points wide. The same text every time, made without any network.

#include <optional>
#include <string>

namespace lumora::contentservice {

// The path of the page that never answers on its own: tests stall it (ContentService::stall).
inline constexpr const char* kBrowserHangingPagePath = "/browser/hang.html";
inline constexpr int kBrowserBandHeight = 80;
inline constexpr int kBrowserBandPitch = 85;

// The HTML of a browser page, or none for a path that is not one.
std::optional<std::string> browserTestPage(const std::string& path);

} // namespace lumora::contentservice

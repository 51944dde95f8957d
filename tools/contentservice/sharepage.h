#pragma once

// A stand-in for a social network's web share page, for the kit's tests and the demo: "/sharer.php" on the media
// host shows the link it was given in "u" and a button to post it.

#include <optional>
#include <string>

namespace lumora::contentservice {

// The page for path with the shared link, or none for another path.
std::optional<std::string> socialSharePage(const std::string& path, const std::string& sharedLink);

} // namespace lumora::contentservice

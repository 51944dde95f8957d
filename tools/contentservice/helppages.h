#pragma once

// The static help and hint pages the service hands out for the kit's tests and the demo: the user guide the help
// location points at ("/help/index.html", with a second page to walk back from) and the HTML bodies of hint
// bubbles ("/hints/<name>.html", each beginning with "<html>" as a hint's HTML text must).

#include <optional>
#include <string>

namespace lumora::contentservice {

// The page at path, or none.
std::optional<std::string> staticHelpPage(const std::string& path);

} // namespace lumora::contentservice

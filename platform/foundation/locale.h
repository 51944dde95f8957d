#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

class Locale {
public:
    // The user's languages, most preferred first, as language tags ("de-AT", "fr"): from LANGUAGE (a colon-separated
    // list), else LANG; "C" and "POSIX" name none.
    static std::vector<std::string> preferredLanguages();
    // Replaces what the environment says (none: the environment again).
    static void setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages);
};

} // namespace platform

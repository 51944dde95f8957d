#pragma once

#include <string>

// The text a screen shows for an English text: the kit's resource bundle's localised string with the English text as
// key and an empty default, so the English text itself shows where the bundle has no translation (or there is no
// bundle).
std::string LMLocalizedString(const std::string& englishText);

#pragma once

// Named colours as 32-bit ARGB words (alpha in the top byte).

#include <cstdint>
#include <map>
#include <string>

namespace orvanta::imageprocessing {

enum eColour : uint32_t {
    COLOUR_BLACK = 0xFF000000u,
    COLOUR_BLUE = 0xFF0000FFu,
    COLOUR_BROWN = 0xFFA52A2Au,
    COLOUR_CYAN = 0xFF00FFFFu,
    COLOUR_GRAY = 0xFF808080u,
    COLOUR_GREEN = 0xFF008000u,
    COLOUR_MAGENTA = 0xFFFF00FFu,
    COLOUR_ORANGE = 0xFFFFA500u,
    COLOUR_PURPLE = 0xFF800080u,
    COLOUR_RED = 0xFFFF0000u,
    COLOUR_TEAL = 0xFF008080u,
    COLOUR_WHITE = 0xFFFFFFFFu,
    COLOUR_YELLOW = 0xFFFFFF00u,
};

// Lowercase colour names; built once at start-up.
extern const std::map<std::string, eColour> colourNames;

} // namespace orvanta::imageprocessing

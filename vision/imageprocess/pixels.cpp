/*
 * Defines the table that turns colour names into opaque ARGB values.
 */
#include "vision/imageprocess/pixels.h"

namespace orvanta::imageprocessing {

// Matching is exact and case-sensitive; static initialisers in other source files must not rely on
// it being built yet.
const std::map<std::string, eColour> colourNames = {
    {"black", COLOUR_BLACK},   {"blue", COLOUR_BLUE},   {"brown", COLOUR_BROWN},     {"cyan", COLOUR_CYAN},
    {"gray", COLOUR_GRAY},     {"green", COLOUR_GREEN}, {"magenta", COLOUR_MAGENTA}, {"orange", COLOUR_ORANGE},
    {"purple", COLOUR_PURPLE}, {"red", COLOUR_RED},     {"teal", COLOUR_TEAL},       {"white", COLOUR_WHITE},
    {"yellow", COLOUR_YELLOW},
};

} // namespace orvanta::imageprocessing

/*
 * Holds the palette's colour values and picks font faces by what is installed. LKFont's requests
 * go through two flags that are found on first use and then kept: with Gotham Rounded present the
 * faces come from that family, otherwise from Helvetica. The rounded faces also get a vertical
 * correction, which a control adds when it centres text. LMFont takes no part in this and names
 * Trebuchet faces directly.
 */
#include "Kit/LumoraKit/Controls/lkstyle.h"

#include <algorithm>

#include "platform/ui/window.h"

using platform::ui::Color;
using platform::ui::Font;

// Channels run from 0 to 1. The divisor must stay a float, as 75 / 255 in integers would be 0.
Color LKColor::themeColourWithAlpha(float alpha) { return Color::rgba(75 / 255.0f, 0, 130 / 255.0f, alpha); }
Color LKColor::secondaryToolbarColor() { return Color::rgba(160 / 255.0f, 130 / 255.0f, 188 / 255.0f); }
Color LKColor::contrastTextColor() { return Color::rgba(109 / 255.0f, 110 / 255.0f, 112 / 255.0f); }
// With an alpha of 0.3 the shade that is seen depends on what lies behind the cell.
Color LKColor::tableCellLightColour() { return Color::rgba(0.7f, 0.7f, 0.7f, 0.3f); }
Color LKColor::tableCellDarkColour() { return Color::rgba(0.5f, 0.5f, 0.5f, 0.3f); }
Color LKColor::gridCellDarkColour() { return Color::rgba(26 / 255.0f, 26 / 255.0f, 26 / 255.0f, 0.6f); }
Color LKColor::tableViewBackgroundColor() { return Color::rgba(209 / 255.0f, 210 / 255.0f, 208 / 255.0f); }
Color LKColor::segmentedControlGradientTopColor() { return Color::rgba(241 / 255.0f, 240 / 255.0f, 241 / 255.0f); }
Color LKColor::segmentedControlGradientBottomColor() { return Color::rgba(209 / 255.0f, 210 / 255.0f, 208 / 255.0f); }
Color LKColor::sectionSegmentedControlSelectedGradientTopColor() { return Color::rgba(27 / 255.0f, 13 / 255.0f, 51 / 255.0f); }
Color LKColor::sectionSegmentedControlSelectedGradientBottomColor() { return Color::rgba(68 / 255.0f, 43 / 255.0f, 115 / 255.0f); }
Color LKColor::filterSegmentedControlSelectedGradientTopColor() { return Color::rgba(212 / 255.0f, 213 / 255.0f, 214 / 255.0f); }
Color LKColor::filterSegmentedControlSelectedGradientBottomColor() { return Color::rgba(125 / 255.0f, 127 / 255.0f, 128 / 255.0f); }

// ----- LKFont

namespace {

struct FontFlags {
    bool rounded = false;
    bool lightHelvetica = false;
};

// The two flags are never both true: when the rounded family is found, lightHelvetica stays false
// even if the face is listed.
FontFlags computeFlags(const std::vector<std::string>& families, const std::vector<std::string>& helveticaFaces) {
    FontFlags flags;
    flags.rounded = std::find(families.begin(), families.end(), "Gotham Rounded") != families.end();
    if (!flags.rounded)
        flags.lightHelvetica = std::find(helveticaFaces.begin(), helveticaFaces.end(), "Helvetica-Light") != helveticaFaces.end();
    return flags;
}

// Returns a reference to the one shared value, so that initializeFrom can replace it. The
// installed fonts are queried on the first call only.
FontFlags& flags() {
    static FontFlags value = [] {
        const auto families = Font::familyNames();
        // The Helvetica faces are not looked up here because computeFlags would ignore them.
        if (std::find(families.begin(), families.end(), "Gotham Rounded") != families.end())
            return computeFlags(families, {});
        return computeFlags(families, Font::fontNamesForFamilyName("Helvetica"));
    }();
    return value;
}

} // namespace

bool LKFont::roundedFamilyInstalled() { return flags().rounded; }
bool LKFont::lightHelveticaAvailable() { return flags().lightHelvetica; }
void LKFont::initializeFrom(const std::vector<std::string>& families, const std::vector<std::string>& helveticaFaces) {
    // The first call to flags() still queries the installed fonts, even if the result is replaced
    // at once.
    flags() = computeFlags(families, helveticaFaces);
}

Font LKFont::fontWithSize(float size) {
    return Font::fontWithNameSize(roundedFamilyInstalled() ? "GothamRounded-Book" : "Helvetica", size);
}
Font LKFont::lightFontWithSize(float size) {
    // The rounded family must be tested first, since lightHelveticaAvailable is also false when
    // that family is installed.
    if (roundedFamilyInstalled())
        return Font::fontWithNameSize("GothamRounded-Light", size);
    return Font::fontWithNameSize(lightHelveticaAvailable() ? "Helvetica-Light" : "Helvetica", size);
}
Font LKFont::boldFontWithSize(float size) {
    return Font::fontWithNameSize(roundedFamilyInstalled() ? "GothamRounded-Bold" : "Helvetica-Bold", size);
}
Font LKFont::italicFontWithSize(float size) {
    return Font::fontWithNameSize(roundedFamilyInstalled() ? "GothamRounded-BookItalic" : "Helvetica-Oblique", size);
}

Font LKFont::disclosureHintBubbleTitleFont() {
    const auto& device = platform::ui::Device::current();
    // The idiom is read only if the device can answer for it; otherwise the smaller size is used.
    const bool tablet = device.answersUserInterfaceIdiom() && device.userInterfaceIdiom() == 1;
    return fontWithSize(tablet ? 16 : 11);
}

// The correction goes in steps and does not scale: Book at 13 gives 2, Light at 16 gives 3, Bold
// gives 3 at any size, and the italic face gives 0.
float LKFont::yCorrectionForFont(const Font& font) {
    if (font.familyName() != "Gotham Rounded")
        return 0;
    const std::string& face = font.fontName();
    if (face == "GothamRounded-Book" || face == "GothamRounded-Light")
        return font.pointSize() >= 16 ? 3 : 2;
    if (face == "GothamRounded-Bold")
        return 3;
    return 0;
}

float LKFont::textIconButtonYCorrectionForFont(const Font& font) {
    // The extra 2 applies to the whole family, so Book at 13 gives 4 and the italic face gives 2,
    // while other families stay at 0.
    return font.familyName() == "Gotham Rounded" ? yCorrectionForFont(font) + 2 : 0;
}

// ----- LMFont

std::string LMFont::appFontNameWithBoldItalic(bool bold, bool italic) {
    // The combined case comes first; testing bold alone before it would lose the italic.
    if (bold && italic)
        return "TrebuchetMS-BoldItalic";
    if (bold)
        return "TrebuchetMS-Bold";
    if (italic)
        return "TrebuchetMS-Italic";
    return "TrebuchetMS";
}

Font LMFont::appFontWithSizeBoldItalic(float size, bool bold, bool italic) {
    return Font::fontWithNameSize(appFontNameWithBoldItalic(bold, italic), size);
}

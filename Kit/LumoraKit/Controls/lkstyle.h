/*
 * Gives controls their colours, sizes and fonts by role through static functions, so no style
 * object has to be created or passed around. Many roles resolve to a shared base function, and a
 * change to that base reaches the roles built on it. The LKFont roles also depend on which fonts
 * are installed, which is found out on first use, so no set-up call is needed.
 */
#pragma once

// The kit's style holders: the palette, fixed sizes and font roles.

#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/graphics.h"

// Colours are returned by value, so changing a returned one leaves the palette as it is. Roles
// with equal values remain separate functions, so that one can be changed without the others.
class LKColor {
public:
    using Color = platform::ui::Color;
    // Alpha runs from 0 for transparent to 1 for opaque; themeColour and titleColor both come from
    // here, so they share its hue.
    static Color themeColourWithAlpha(float alpha);
    static Color themeColour() { return themeColourWithAlpha(1.0f); }
    static Color titleColor() { return themeColour(); }
    static Color secondaryToolbarColor();
    static Color contrastTextColor();
    static Color tableCellLightColour();
    static Color tableCellDarkColour();
    static Color gridCellDarkColour();
    // Has the same value as segmentedControlGradientBottomColor but is written out separately, so
    // changing one does not change the other.
    static Color tableViewBackgroundColor();
    // Gradient colours come in pairs, and LKSlantedSegmentedControl passes the top one first.
    static Color segmentedControlGradientTopColor();
    static Color segmentedControlGradientBottomColor();
    static Color sectionSegmentedControlSelectedGradientTopColor();
    static Color sectionSegmentedControlSelectedGradientBottomColor();
    static Color filterSegmentedControlSelectedGradientTopColor();
    static Color filterSegmentedControlSelectedGradientBottomColor();
    static Color toolbarColor() { return Color::lightGray(); }
    static Color gridCellBackgroundColour() { return Color::lightGray(); }
    static Color hintBubbleBorderColour() { return Color::lightGray(); }
    static Color gridDetailsViewBorderColour() { return Color::lightGray(); }
    static Color backgroundColour() { return Color::clear(); }
    // White text needs a darker ground. The segmented control uses it for the selected title, and
    // contrastTextColor or themeColour for the others.
    static Color textColour() { return Color::whiteColor(); }
    static Color tableCellBackgroundColor() { return Color::whiteColor(); }
    static Color hintBubbleBackgroundColour() { return Color::whiteColor(); }
    static Color highlightedTextColor() { return Color::black(); }
    static Color errorColour() { return Color::redColor(); }
};

class LKConfig2 {
public:
    // A radius of 0 means square corners.
    static float cornerRadius() { return 0; }
    static float buttonCornerRadius() { return 0; }
    static float tableCellCornerRadius() { return 0; }
    static float hintBubbleCornerRadius() { return 0; }
    // LKSlantedSegmentedControl only reports these two as its recommended height, 22 for the
    // filter style and 36 otherwise; its owner has to set the frame.
    static float sectionSegmentedControlHeight() { return 36; }
    static float filterSegmentedControlHeight() { return 22; }
    static float toolbarHeight() { return 44; }
    static float myNimbosToolbarHeight() { return 30; }
    static float breadCrumbViewHeight() { return 40; }
    static float toolbarIconSize() { return 35; }
    static float followingDotSize() { return 15; }
};

// A role fixes weight and size, while the four WithSize functions choose the face, so a new role
// should go through them to follow the installed fonts. buttonTitleFont leaves the size to the
// caller, and disclosureHintBubbleTitleFont takes it from the device.
class LKFont {
public:
    using Font = platform::ui::Font;
    static Font fontWithSize(float size);
    static Font lightFontWithSize(float size);
    static Font boldFontWithSize(float size);
    static Font italicFontWithSize(float size);

    // This font and the small one below stay under the 16 point limit in yCorrectionForFont, so in
    // the rounded family both get a correction of 2.
    static Font segmentedControlFont() { return fontWithSize(13); }
    static Font smallSegmentedControlFont() { return lightFontWithSize(12); }
    static Font gridViewStatusFont() { return lightFontWithSize(13); }
    static Font textFieldFont() { return boldFontWithSize(18); }
    static Font navigationTitleFont() { return fontWithSize(20); }
    static Font titleFont() { return boldFontWithSize(16); }
    static Font gridCellLabelFont() { return fontWithSize(10); }
    static Font detailsCellTitleFont() { return boldFontWithSize(13); }
    static Font likesLabelFont() { return lightFontWithSize(13); }
    static Font buttonTitleFont(float size) { return fontWithSize(size); }
    static Font textFont() { return fontWithSize(13); }
    static Font byLabelFont() { return italicFontWithSize(13); }
    static Font smallLabelFont() { return fontWithSize(12); }
    static Font disclosureHintBubbleTitleFont();
    static Font hintBubbleTitleFont() { return fontWithSize(16); }
    static Font hintBubbleTextFont() { return fontWithSize(13); }
    // The caller picks between the pad and phone variants; these functions do not ask the device.
    static Font ftgiPadTitleFont() { return fontWithSize(30); }
    static Font ftgiPhoneTitleFont() { return fontWithSize(17); }
    static Font ftgiPadDescriptionFont() { return fontWithSize(25); }
    static Font ftgiPhoneDescriptionFont() { return fontWithSize(15); }
    static Font ftgiPhoneSkipFont() { return fontWithSize(20); }

    // The amount to add to the y of a label's centre, which is 0 outside the Gotham Rounded
    // family.
    static float yCorrectionForFont(const Font& font);
    static float textIconButtonYCorrectionForFont(const Font& font);

    // The two flags, read once from the installed fonts on first use.
    static bool roundedFamilyInstalled();
    // False also means that the rounded family is installed, so it does not prove that
    // Helvetica-Light is missing.
    static bool lightHelveticaAvailable();
    // For tests: read the flags again from these answers instead of the installed fonts.
    static void initializeFrom(const std::vector<std::string>& familyNames, const std::vector<std::string>& helveticaFaces);
};

// The face names are fixed and the installed fonts are not consulted, so LKFont::initializeFrom
// has no effect here.
class LMFont {
public:
    static std::string appFontNameWithBoldItalic(bool bold, bool italic);
    static std::string appFontNameWithBold(bool bold) { return appFontNameWithBoldItalic(bold, false); }
    static platform::ui::Font appFontWithSizeBold(float size, bool bold) { return appFontWithSizeBoldItalic(size, bold, false); }
    static platform::ui::Font appFontWithSizeBoldItalic(float size, bool bold, bool italic);
};

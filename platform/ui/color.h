/*
 * Gives views a small colour value with factories for common shades; components are stored as
 * given, without clamping.
 */
#pragma once

// Colours as red, green, blue and alpha in 0..1, not premultiplied.

namespace platform::ui {

struct Color {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 0;

    static Color rgba(float r, float g, float b, float a = 1) { return {r, g, b, a}; }
    static Color white(float w, float a = 1) { return {w, w, w, a}; }
    static Color clear() { return {0, 0, 0, 0}; }
    static Color black() { return {0, 0, 0, 1}; }
    static Color whiteColor() { return {1, 1, 1, 1}; }
    static Color lightGray() { return {2.0f / 3, 2.0f / 3, 2.0f / 3, 1}; }
    static Color darkGray() { return {1.0f / 3, 1.0f / 3, 1.0f / 3, 1}; }
    static Color redColor() { return {1, 0, 0, 1}; }

    Color withAlpha(float a) const { return {red, green, blue, a}; }
    // Looks at alpha alone, while == compares all four components: {1, 1, 1, 0} is clear but not
    // equal to clear().
    bool isClear() const { return alpha <= 0; }
    bool operator==(const Color&) const = default;
};

} // namespace platform::ui

/*
 * Holds the value types that views and drawing use for positions, areas and coordinate changes. A
 * Rect may carry a negative size: the min and max accessors sort its edges, while x(), width() and
 * the mid points use the stored values as they are. Transforms compose through concat, on which
 * scaledBy, rotatedBy and translatedBy are built.
 */
#pragma once

// Points, sizes, rectangles and affine transforms in floating-point points, the units every view works in.

#include <algorithm>
#include <cmath>

namespace platform::ui {

struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    float width = 0;
    float height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(float x, float y, float w, float h) : origin{x, y}, size{w, h} {}
    Rect(Point o, Size s) : origin(o), size(s) {}

    float x() const { return origin.x; }
    float y() const { return origin.y; }
    float width() const { return size.width; }
    float height() const { return size.height; }
    float minX() const { return std::min(origin.x, origin.x + size.width); }
    float minY() const { return std::min(origin.y, origin.y + size.height); }
    float maxX() const { return std::max(origin.x, origin.x + size.width); }
    float maxY() const { return std::max(origin.y, origin.y + size.height); }
    float midX() const { return origin.x + size.width / 2; }
    float midY() const { return origin.y + size.height / 2; }
    // A negative side counts as empty too, so a rectangle inset past its own middle reports empty.
    bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
    // Half open: the left and top edges belong to the rectangle, the right and bottom ones do not,
    // so a point on the border of two touching rectangles falls in one of them.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    Rect insetBy(float dx, float dy) const { return {origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy}; }
    Rect offsetBy(float dx, float dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }
    bool operator==(const Rect&) const = default;
};

struct EdgeInsets {
    float top = 0;
    float left = 0;
    float bottom = 0;
    float right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

inline Rect insetRect(const Rect& r, const EdgeInsets& e) {
    return {r.x() + e.left, r.y() + e.top, r.width() - e.left - e.right, r.height() - e.top - e.bottom};
}

// x' = a x + c y + tx, y' = b x + d y + ty.
struct AffineTransform {
    float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform identity() { return {}; }
    static AffineTransform scale(float sx, float sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform translation(float x, float y) { return {1, 0, 0, 1, x, y}; }
    static AffineTransform rotation(float angle) {
        const float cs = std::cos(angle), sn = std::sin(angle);
        return {cs, sn, -sn, cs, 0, 0};
    }
    bool isIdentity() const { return *this == AffineTransform{}; }
    // This transform followed by other.
    AffineTransform concat(const AffineTransform& o) const {
        // Points act as row vectors, so this matrix stands on the left. Scaling by 2 and then
        // translating by 5 takes x = 1 to 7; the two swapped take it to 12.
        return {a * o.a + b * o.c, a * o.b + b * o.d, c * o.a + d * o.c, c * o.b + d * o.d,
                tx * o.a + ty * o.c + o.tx, tx * o.b + ty * o.d + o.ty};
    }
    // The transform with a scale applied first (CGAffineTransformScale).
    AffineTransform scaledBy(float sx, float sy) const { return scale(sx, sy).concat(*this); }
    AffineTransform rotatedBy(float angle) const { return rotation(angle).concat(*this); }
    // The move happens in the units before this transform: under a scale of 2, translatedBy(5, 0)
    // gives tx = 10.
    AffineTransform translatedBy(float x, float y) const { return translation(x, y).concat(*this); }
    AffineTransform inverted() const {
        const float det = a * d - b * c;
        // A transform that flattens the plane has no inverse; it comes back unchanged, with no
        // sign to the caller.
        if (det == 0)
            return *this;
        return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
    }
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    bool operator==(const AffineTransform&) const = default;
};

} // namespace platform::ui

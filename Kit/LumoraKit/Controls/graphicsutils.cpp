/*
 * Makes images by drawing into off-screen contexts, and builds the geometry and paths the controls
 * draw with. The image functions share one pattern: open an ImageContext of the wanted size, draw
 * into it, and take its image. The path functions only return a path, leaving fill and stroke to
 * the caller. drawStretchableImage is the one that paints straight into the caller's context, and
 * it restores that context's state after each piece.
 */
#include "Kit/LumoraKit/Controls/graphicsutils.h"

#include <algorithm>
#include <cmath>

using namespace platform::ui;

// The picture is stretched to fill the size without regard to its proportions: 200 by 100 drawn
// into 50 by 50 is squeezed sideways.
std::shared_ptr<Image> UIImageResizing::scaleToSizeOpaqueScale(const Image& image, Size size, bool opaque, float scale) {
    ImageContext context(size, opaque, scale);
    context.context().drawImage(image, {0, 0, size.width, size.height});
    return context.image();
}

std::shared_ptr<Image> UIImageResizing::removeOrientation(const std::shared_ptr<Image>& image) {
    // Null and upright images come back as the same object, so the result is not necessarily a new
    // image.
    if (!image || image->orientation() == ImageOrientation::Up)
        return image;
    ImageContext context(image->size(), false, image->scale());
    context.context().drawImage(*image, {0, 0, image->size().width, image->size().height});
    return context.image();
}

std::shared_ptr<Image> UIImageResizing::getImageFromView(View& view) {
    // Drawn at scale 1, whatever the screen's scale, and not opaque, so uncovered parts can stay
    // transparent.
    ImageContext context(view.bounds().size, false, 1);
    view.renderInContext(context.context());
    return context.image();
}

std::shared_ptr<Image> LMImage::imageWithColorSizeInColor(const Color& color, Size size, bool inColor) {
    ImageContext context(size, true, 1, inColor ? Image::Format::RGBX : Image::Format::Gray);
    context.context().setFillColor(color);
    context.context().fillRect({0, 0, size.width, size.height});
    return context.image();
}

std::shared_ptr<Image> LMImage::clearImageWithSize(Size size) { return ImageContext(size, false, 1).image(); }

float GraphicsUtils::distanceBetweenPointPoint2(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

Rect GraphicsUtils::rectCenteredInRectAspectRatio(const Rect& rect, float aspectRatio) {
    // Protects the division by the height below; an empty rectangle gives an empty result.
    if (rect.width() == 0 || rect.height() == 0)
        return {};
    float width, height;
    // The side that runs out first sets the size. At ratio 1, 200 by 100 gives 100 by 100 moved 50
    // to the right; at ratio 2, 100 by 200 gives 100 by 50 moved 75 down.
    if (rect.width() / rect.height() >= aspectRatio) {
        width = aspectRatio * rect.height();
        height = rect.height();
    } else {
        width = rect.width();
        height = rect.width() / aspectRatio;
    }
    return {rect.x() + (rect.width() - width) / 2, rect.y() + (rect.height() - height) / 2, width, height};
}

float GraphicsUtils::maxFontSizeForFontNamedSizeSampleText(const std::string& fontName, Size size, const std::string& text) {
    // Also the upper limit: the search only goes down, half a point at a time, and an empty text
    // gets 60 straight away.
    float fontSize = 60;
    if (text.empty())
        return fontSize;
    // A text that fits nowhere (a zero size) stops at the smallest size instead of searching for ever.
    while (fontSize > kSmallestFontSize) {
        const Size measured = Font::fontWithNameSize(fontName, fontSize).sizeOfText(text);
        if (measured.width <= size.width && measured.height <= size.height)
            break;
        fontSize -= 0.5f;
    }
    // When the search runs down to the smallest size, that size is returned unmeasured, so the
    // text may still not fit.
    return fontSize;
}

// Goes round from the top edge, each arc joined to the last by a straight side. The radius is not
// limited here, so it should be at most half the shorter side.
Path GraphicsUtils::getRoundedRectangleRadius(const Rect& r, float radius) {
    Path path;
    const float x = r.x(), y = r.y(), w = r.width(), h = r.height();
    path.moveTo({x + radius, y});
    path.addArcToPoint({x + w, y}, {x + w, y + h}, radius);
    path.addArcToPoint({x + w, y + h}, {x, y + h}, radius);
    path.addArcToPoint({x, y + h}, {x, y}, radius);
    path.addArcToPoint({x, y}, {x + w, y}, radius);
    path.closeSubpath();
    return path;
}

Path GraphicsUtils::roundedRectAroundLineWithPointPoint2Radius(Point p1, Point p2, float r, GraphicsContext*) {
    // The angle at which the first end cap starts, a quarter turn from the line. From (0, 0) to
    // (10, 0) it is pi / 2, so one cap passes left of the first point and the other right of the
    // second. Vertical lines are handled apart because the slope would divide by zero; equal
    // points give two halves of one circle.
    float g;
    if (p1.x == p2.x)
        g = p1.y == p2.y ? float(M_PI / 2) : p2.y > p1.y ? float(M_PI) : float(2 * M_PI);
    else
        g = std::atan((p2.y - p1.y) / (p2.x - p1.x)) + float(M_PI / 2);
    Path path;
    path.addArc(p1, r, g, g + float(M_PI), false);
    path.addArc(p2, r, g + float(M_PI), g, false);
    path.closeSubpath();
    return path;
}

Path GraphicsUtils::getPolygonPathNumberOfSides(const Rect& rect, int sides) {
    Path path;
    // Two sides still give a path, a line there and back; fewer give an empty one.
    if (sides < 2)
        return path;
    const Rect square = rectCenteredInRectAspectRatio(rect, 1);
    const float radius = square.width() / 2;
    const Point centre{square.midX(), square.midY()};
    // Starts at the top, as y grows downwards. Four sides in 100 by 100 give (50, 0), (100, 50),
    // (50, 100) and (0, 50).
    float angle = float(-M_PI / 2);
    for (int i = 0; i < sides; ++i, angle += float(2 * M_PI / sides)) {
        const Point p{centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)};
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

Path GraphicsUtils::getXPathAngle(const Rect& rect, float angle, GraphicsContext* context) {
    if (context)
        context->save();
    const float s = std::max(rect.width(), rect.height());
    // Half the thickness of an arm. u is how far from the centre the edges of neighbouring arms
    // meet, and (w, w) is the centre of an arm's round end. In 100 by 100: t 10, u 14.14, w 25, so
    // the unrotated cross reaches 35 from the centre.
    const float t = s * 0.1f;
    const float u = t * 1.4142135f;
    const float d = std::hypot(rect.width(), rect.height());
    const float v = d * 0.25f;
    const float w = v * 0.70710677f;
    Path path;
    // The cross is laid out around (0, 0), turned there and only then moved to the middle of the
    // rectangle. The other order would swing it around the origin.
    path.setTransform(AffineTransform::rotation(angle).concat(AffineTransform::translation(rect.midX(), rect.midY())));
    const float pi = float(M_PI);
    path.moveTo({u, 0});
    path.addArc({w, w}, t, -pi / 4, 3 * pi / 4, false);
    path.lineTo({0, u});
    path.addArc({-w, w}, t, pi / 4, 5 * pi / 4, false);
    path.lineTo({-u, 0});
    path.addArc({-w, -w}, t, 3 * pi / 4, 7 * pi / 4, false);
    path.lineTo({0, -u});
    path.addArc({w, -w}, t, 5 * pi / 4, 9 * pi / 4, false);
    path.closeSubpath();
    if (context)
        context->restore();
    return path;
}

void GraphicsUtils::drawStretchableImage(GraphicsContext& context, const Image& picture, const Rect& b, int leftCap,
                                         int topCap) {
    const Size size = picture.size();
    // Caps larger than the picture are cut to its size, which keeps the remaining right and bottom
    // parts from going negative.
    const float left = std::clamp(float(leftCap), 0.0f, size.width);
    const float top = std::clamp(float(topCap), 0.0f, size.height);
    // One column and one row after the caps stretch; the rest keeps its size.
    const float midW = std::min(1.0f, size.width - left), midH = std::min(1.0f, size.height - top);
    const float right = size.width - left - midW, bottom = size.height - top - midH;
    const float srcX[3] = {0, left, left + midW}, srcW[3] = {left, midW, right};
    const float srcY[3] = {0, top, top + midH}, srcH[3] = {top, midH, bottom};
    // Only the middle takes up the difference. A picture 21 wide with a cap of 10 splits into 10,
    // 1 and 10; drawn 100 wide, it becomes 10, 80 and 10.
    const float dstW[3] = {left, std::max(0.0f, b.width() - left - right), right};
    const float dstH[3] = {top, std::max(0.0f, b.height() - top - bottom), bottom};
    const float dstX[3] = {b.x(), b.x() + left, b.x() + left + dstW[1]};
    const float dstY[3] = {b.y(), b.y() + top, b.y() + top + dstH[1]};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            // Skipping empty pieces also avoids a division by zero in the scales below, for
            // instance with a cap of 0.
            if (srcW[col] <= 0 || srcH[row] <= 0 || dstW[col] <= 0 || dstH[row] <= 0)
                continue;
            const float kx = dstW[col] / srcW[col], ky = dstH[row] / srcH[row];
            context.save();
            // The whole picture is drawn enlarged so that the wanted piece falls on its cell, and
            // the clip hides the rest. In that example the middle has kx 80 and the picture starts
            // at 10 - 10 * 80 = -790, which puts source column 10 at 10 to 90. Clips add up, so
            // each piece needs its own save and restore.
            context.clipToRect({dstX[col], dstY[row], dstW[col], dstH[row]});
            context.drawImage(picture,
                              {dstX[col] - srcX[col] * kx, dstY[row] - srcY[row] * ky, size.width * kx, size.height * ky});
            context.restore();
        }
}

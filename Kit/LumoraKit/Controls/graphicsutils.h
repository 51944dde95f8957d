#pragma once

// Image and drawing utilities: resizing and orientation of pictures, plain and clear pictures, rectangle and point
// arithmetic, and the paths of rounded rectangles, capsules, polygons, crosses and pluses.

#include <memory>
#include <string>

#include "platform/ui/graphics.h"
#include "platform/ui/view.h"

struct UIImageResizing {
    using Image = platform::ui::Image;
    using Size = platform::ui::Size;
    static std::shared_ptr<Image> scaleToSize(const Image& image, Size size) { return scaleToSizeOpaqueScale(image, size, true, 1); }
    static std::shared_ptr<Image> scaleToSizeOpaque(const Image& image, Size size, bool opaque) {
        return scaleToSizeOpaqueScale(image, size, opaque, 1);
    }
    // The picture stretched into size (the aspect ratio is not kept).
    static std::shared_ptr<Image> scaleToSizeOpaqueScale(const Image& image, Size size, bool opaque, float scale);
    // The picture itself when it is upright, else a copy drawn upright at its own size and scale.
    static std::shared_ptr<Image> removeOrientation(const std::shared_ptr<Image>& image);
    // The view drawn into a picture of its bounds' size.
    static std::shared_ptr<Image> getImageFromView(platform::ui::View& view);
};

class LMImage {
public:
    // size in pixels, filled with colour: RGB with an ignored fourth byte when inColor, else 8-bit grey.
    static std::shared_ptr<platform::ui::Image> imageWithColorSizeInColor(const platform::ui::Color& color,
                                                                          platform::ui::Size size, bool inColor);
    static std::shared_ptr<platform::ui::Image> clearImageWithSize(platform::ui::Size size);
};

struct GraphicsUtils {
    using Point = platform::ui::Point;
    using Size = platform::ui::Size;
    using Rect = platform::ui::Rect;
    using Path = platform::ui::Path;

    static Point centerPointForRect(const Rect& r) { return {r.midX(), r.midY()}; }
    static Point midpointBetweenPoint2(Point a, Point b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }
    static float distanceBetweenPointPoint2(Point a, Point b);
    static Rect rectWithCenterSize(Point centre, Size size) {
        return {centre.x - size.width / 2, centre.y - size.height / 2, size.width, size.height};
    }
    // Centred on the point too, not cornered at it.
    static Rect rectWithOriginSize(Point point, Size size) { return rectWithCenterSize(point, size); }
    static Rect rectCenteredInRectAspectRatio(const Rect& rect, float aspectRatio);
    // The largest size, from 60 down in steps of 0.5, at which text fits size on one line; 0.5 at the least.
    static float maxFontSizeForFontNamedSizeSampleText(const std::string& fontName, Size size, const std::string& text);
    static constexpr float kSmallestFontSize = 0.5f;

    static Path getRoundedRectangleRadius(const Rect& rect, float radius);
    static Path roundedRectAroundLineWithPointPoint2Radius(Point p1, Point p2, float radius,
                                                           platform::ui::GraphicsContext* context = nullptr);
    static Path getPolygonPathNumberOfSides(const Rect& rect, int sides);
    static Path getXPathAngle(const Rect& rect, float angle, platform::ui::GraphicsContext* context = nullptr);
    static Path getXPath(const Rect& rect, platform::ui::GraphicsContext* context = nullptr) { return getXPathAngle(rect, 0, context); }
    static Path getPlusPath(const Rect& rect, platform::ui::GraphicsContext* context = nullptr) {
        return getXPathAngle(rect, 0.7853982f, context);
    }
    // The picture stretched over rect the way a stretchable image is: the corners of leftCap x topCap (and the same
    // less one on the right and bottom) keep their size, the one column and row after the caps stretch.
    static void drawStretchableImage(platform::ui::GraphicsContext& context, const platform::ui::Image& image,
                                     const Rect& rect, int leftCap, int topCap);
};

#pragma once

// Fonts, text measuring, images, paths and drawing contexts: the drawing layer under every view, on Cairo and
// Pango with fonts from fontconfig. No Cairo or Pango type appears here beyond opaque pointers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform::ui {

enum class TextAlignment { Left = 0, Center = 1, Right = 2 };
enum class LineBreakMode { WordWrap = 0, CharWrap = 1, Clip = 2, TruncateHead = 3, TruncateTail = 4, TruncateMiddle = 5 };

// A face by its PostScript-style name ("Helvetica-Bold") at a size in points. Faces resolve through fontconfig:
// "Helvetica" is whatever the system substitutes for it (Nimbus Sans with the URW fonts).
class Font {
public:
    Font() = default;
    static Font fontWithNameSize(const std::string& name, float size);
    static Font systemFontOfSize(float size);
    static Font boldSystemFontOfSize(float size);
    // The label default of the platform: the system font at 17 points.
    static Font labelDefault() { return systemFontOfSize(17); }

    const std::string& fontName() const { return m_name; }
    std::string familyName() const;
    float pointSize() const { return m_size; }
    // The height of one line of text: ascent plus descent.
    float lineHeight() const;
    float ascender() const;

    // The size of text laid out in this font: on one line when maxWidth is 0 or less; else wrapped at maxWidth,
    // with at most maxLines lines (0: any number).
    Size sizeOfText(const std::string& text, float maxWidth = 0, int maxLines = 0,
                    LineBreakMode mode = LineBreakMode::WordWrap) const;

    // Installed families, and the faces of one family as PostScript-style names ("Helvetica", "Helvetica-Bold").
    static std::vector<std::string> familyNames();
    static std::vector<std::string> fontNamesForFamilyName(const std::string& family);

    // For the drawing layer: a Pango font description string.
    std::string pangoDescription() const;
    bool operator==(const Font& o) const { return m_name == o.m_name && m_size == o.m_size; }

private:
    Font(std::string name, float size) : m_name(std::move(name)), m_size(size) {}
    std::string m_name = "Helvetica";
    float m_size = 17;
};

enum class ImageOrientation { Up = 0, Down = 1, Left = 2, Right = 3, UpMirrored = 4, DownMirrored = 5, LeftMirrored = 6, RightMirrored = 7 };

// A bitmap with a scale (pixels per point) and an orientation. Pixel formats: 8-bit RGBA premultiplied, RGB with
// an ignored fourth byte, or 8-bit grey.
class Image {
public:
    enum class Format { Premultiplied, RGBX, Gray };

    static std::shared_ptr<Image> create(int pixelWidth, int pixelHeight, Format format, float scale = 1);
    // A copy of premultiplied 8-bit RGBA rows (stride bytes apart); bottomUp takes the last row as the top one,
    // as an OpenGL read-back gives them.
    static std::shared_ptr<Image> fromPremultipliedRGBA(const std::uint8_t* rgba, int pixelWidth, int pixelHeight,
                                                        int stride, bool bottomUp, float scale = 1);
    // A grey image of the luma of every pixel of source (Rec. 601 weights).
    static std::shared_ptr<Image> grayFrom(const Image& source);
    // Null when the file is missing or not a PNG.
    static std::shared_ptr<Image> loadPNG(const std::string& path);
    // The named-image loader: the PNG at name (".png" added when the name has no extension) relative to the main
    // bundle's resource folder; names may climb out of it ("../x") to reach resources kept elsewhere. Each file is
    // loaded once and shared; null when there is none.
    static std::shared_ptr<Image> imageNamed(const std::string& name);
    bool writePNG(const std::string& path) const;

    // The largest image decoded from data, in pixels, checked against the header before any pixel is allocated:
    // image data comes from a content service, and a 4 MB PNG can declare 2^32 pixels. 64 million pixels take
    // 256 MB decoded.
    static constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t(64) << 20;
    // The image that PNG or JPEG bytes encode, or null when they are not an image this decoder reads whole (other
    // formats, damaged or truncated data, more than maxPixels, which is at most kMaxDecodedPixels); *error then
    // says why.
    static std::shared_ptr<Image> imageWithData(const std::vector<std::uint8_t>& data, std::string* error = nullptr,
                                                std::uint64_t maxPixels = kMaxDecodedPixels);
    // The pixels as PNG bytes; empty when they cannot be encoded (an image without pixels).
    std::vector<std::uint8_t> pngRepresentation() const;

    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // The size in points, as drawn: the pixel size over the scale, sides swapped for the sideways orientations.
    Size size() const;
    float scale() const { return m_scale; }
    ImageOrientation orientation() const { return m_orientation; }
    Format format() const { return m_format; }
    int pixelWidth() const;
    int pixelHeight() const;
    // The same pixels with another orientation or scale.
    std::shared_ptr<Image> withOrientation(ImageOrientation orientation, float scale) const;
    // The colour of a pixel of the stored bitmap (not premultiplied).
    Color pixelAt(int x, int y) const;
    int bytesPerPixel() const { return m_format == Format::Gray ? 1 : 4; }

    // For the drawing layer: an RGB24 or ARGB32 surface of the pixels (grey expanded).
    cairo_surface_t* surface() const { return m_surface; }

private:
    Image(cairo_surface_t* surface, Format format, float scale, ImageOrientation orientation);
    cairo_surface_t* m_surface;
    Format m_format;
    float m_scale;
    ImageOrientation m_orientation;
};

// A path of lines and circular arcs. Arcs turn with increasing angle (clockwise on screen, y down) unless
// counterClockwise is set.
class Path {
public:
    struct Element {
        enum Kind { Move, Line, Arc, Close } kind;
        Point point;        // Move, Line: the point; Arc: its centre
        float radius = 0;   // Arc
        float start = 0;    // Arc
        float end = 0;      // Arc
        bool counterClockwise = false;
    };

    void moveTo(Point p);
    void lineTo(Point p);
    // An arc around centre from angle start to end (radians); starts with a line from the current point.
    void addArc(Point centre, float radius, float start, float end, bool counterClockwise);
    // The arc of the given radius tangent to the lines from the current point to p1 and from p1 to p2.
    void addArcToPoint(Point p1, Point p2, float radius);
    void addRect(const Rect& r);
    void closeSubpath();
    // Every point after this call is mapped through t.
    void setTransform(const AffineTransform& t) { m_transform = t; }

    const std::vector<Element>& elements() const { return m_elements; }
    bool isEmpty() const { return m_elements.empty(); }
    std::optional<Point> currentPoint() const { return m_current; }
    // The smallest rectangle holding every point of the path (arcs included).
    Rect boundingBox() const;
    bool containsPoint(Point p) const;
    // Replays the path into a Cairo context.
    void addTo(cairo_t* cr) const;

private:
    std::vector<Element> m_elements;
    std::optional<Point> m_current;
    std::optional<Point> m_subpathStart;
    AffineTransform m_transform;
};

// Drawing into a Cairo context in points, y down.
class GraphicsContext {
public:
    explicit GraphicsContext(cairo_t* cr) : m_cr(cr) {}
    cairo_t* cairo() const { return m_cr; }

    void save();
    void restore();
    void translate(float x, float y);
    void rotate(float angle);
    void scale(float sx, float sy);
    void concat(const AffineTransform& t);
    AffineTransform ctm() const;

    void setFillColor(const Color& c) { m_fill = c; }
    void setStrokeColor(const Color& c) { m_stroke = c; }
    void setLineWidth(float w) { m_lineWidth = w; }
    void fillRect(const Rect& r);
    void fillPath(const Path& p);
    void strokePath(const Path& p);
    void strokeLine(Point a, Point b);
    void clipToPath(const Path& p);
    void clipToRect(const Rect& r);
    void drawImage(const Image& image, const Rect& r, float alpha = 1);
    void drawLinearGradient(const std::vector<Color>& colors, const std::vector<float>& locations, Point start, Point end);
    // Text laid out in rect: wrapped to its width when lines is not 1, at most lines lines (0: any), vertically
    // centred in the rect like a label.
    void drawText(const std::string& text, const Rect& rect, const Font& font, const Color& color,
                  TextAlignment alignment, int lines, LineBreakMode mode = LineBreakMode::TruncateTail,
                  std::optional<std::pair<Color, Size>> shadow = std::nullopt);

private:
    cairo_t* m_cr;
    Color m_fill = Color::black();
    Color m_stroke = Color::black();
    float m_lineWidth = 1;
};

// A fresh bitmap to draw into, like an image context: size in points times scale.
class ImageContext {
public:
    ImageContext(Size size, bool opaque, float scale, Image::Format format = Image::Format::Premultiplied);
    ~ImageContext();
    GraphicsContext& context() { return *m_context; }
    // The picture drawn so far.
    std::shared_ptr<Image> image() const;

private:
    std::shared_ptr<Image> m_image;
    Image::Format m_format;
    cairo_t* m_cr = nullptr;
    std::unique_ptr<GraphicsContext> m_context;
};

} // namespace platform::ui

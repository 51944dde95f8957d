/*
 * Implements fonts, images, paths and drawing on top of Cairo, Pango and Fontconfig. A font's name
 * and size become a Pango description each time text is measured or drawn, and both tasks go
 * through configureLayout so that they break lines alike. An Image holds one reference to a Cairo
 * surface. A Path records its elements already transformed and replays them into a Cairo context
 * for filling, stroking, clipping or hit tests. An ImageContext sets a GraphicsContext over a
 * fresh image and hands out copies of what was drawn.
 */
#include "platform/ui/graphics.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "platform/foundation/application.h"

namespace platform::ui {

namespace {

struct FaceStyle {
    std::string family;
    bool bold = false;
    bool italic = false;
    bool light = false;
};

// Family prefixes of PostScript-style names, and the family each stands for.
const std::map<std::string, std::string>& familyPrefixes() {
    static const std::map<std::string, std::string> table = {
        {"Helvetica", "Helvetica"},
        {"GothamRounded", "Gotham Rounded"},
        {"TrebuchetMS", "Trebuchet MS"},
        {"DejaVuSans", "DejaVu Sans"},
    };
    return table;
}

// Splits the name at its first dash: Helvetica-BoldOblique gives the family Helvetica with bold
// and italic set. A prefix absent from the table serves as the family name itself, and a style
// word not looked for here, such as Medium, leaves the face plain.
FaceStyle parseFace(const std::string& name) {
    FaceStyle style;
    const auto dash = name.find('-');
    const std::string prefix = name.substr(0, dash);
    const std::string suffix = dash == std::string::npos ? "" : name.substr(dash + 1);
    auto it = familyPrefixes().find(prefix);
    style.family = it != familyPrefixes().end() ? it->second : prefix;
    style.bold = suffix.find("Bold") != std::string::npos;
    style.italic = suffix.find("Italic") != std::string::npos || suffix.find("Oblique") != std::string::npos;
    style.light = suffix.find("Light") != std::string::npos;
    return style;
}

// The caller owns the result and must release it with pango_font_description_free. Bold wins when
// a name holds both Bold and Light.
PangoFontDescription* describe(const Font& font) {
    const FaceStyle style = parseFace(font.fontName());
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, style.family.c_str());
    pango_font_description_set_weight(d, style.bold ? PANGO_WEIGHT_BOLD : style.light ? PANGO_WEIGHT_LIGHT : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(d, style.italic ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL);
    // An absolute size is in the context's own units, so Pango's resolution setting does not alter
    // it: 17 points become 17 * 1024 Pango units.
    pango_font_description_set_absolute_size(d, font.pointSize() * PANGO_SCALE);
    return d;
}

// One Pango context for measuring, with unhinted metrics so sizes are the same on every surface.
PangoContext* measuringContext() {
    // Built on first use and kept for the life of the process, so callers must not unref it.
    static PangoContext* context = [] {
        PangoFontMap* map = pango_cairo_font_map_get_default();
        PangoContext* c = pango_font_map_create_context(map);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(c, options);
        cairo_font_options_destroy(options);
        return c;
    }();
    return context;
}

// Measuring and drawing both set their layouts up here; if they differed, text measured to fit
// could break differently when drawn. A maxWidth of zero or less leaves the layout without a
// width, so only line breaks in the text itself start new lines.
void configureLayout(PangoLayout* layout, const Font& font, const std::string& text, float maxWidth, int maxLines,
                     LineBreakMode mode, TextAlignment alignment) {
    PangoFontDescription* d = describe(font);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    // A single line never counts as wrapping, whatever the mode, so word-wrapped text with
    // maxLines of 1 is ellipsized at its end below.
    const bool wraps = maxWidth > 0 && maxLines != 1 && (mode == LineBreakMode::WordWrap || mode == LineBreakMode::CharWrap ||
                                                          mode == LineBreakMode::TruncateTail);
    if (maxWidth > 0) {
        pango_layout_set_width(layout, static_cast<int>(maxWidth * PANGO_SCALE));
        // WORD_CHAR breaks inside a word only when the word alone is wider than the line.
        pango_layout_set_wrap(layout, mode == LineBreakMode::CharWrap ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
        if (!wraps || mode == LineBreakMode::TruncateTail || mode == LineBreakMode::TruncateHead ||
            mode == LineBreakMode::TruncateMiddle)
            pango_layout_set_ellipsize(layout, mode == LineBreakMode::TruncateHead     ? PANGO_ELLIPSIZE_START
                                               : mode == LineBreakMode::TruncateMiddle ? PANGO_ELLIPSIZE_MIDDLE
                                               : mode == LineBreakMode::Clip           ? PANGO_ELLIPSIZE_NONE
                                                                                       : PANGO_ELLIPSIZE_END);
        // Pango reads a negative height as a number of lines per paragraph, so 3 becomes -3. Its
        // default of -1 would cut ellipsized text after one line, hence the large count when
        // maxLines sets no limit.
        if (maxLines > 0)
            pango_layout_set_height(layout, -maxLines);
        else
            pango_layout_set_height(layout, -1000);
    }
    pango_layout_set_alignment(layout, alignment == TextAlignment::Center ? PANGO_ALIGN_CENTER
                                       : alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                           : PANGO_ALIGN_LEFT);
}

// Reads the first value of a property, or gives an empty string when the pattern lacks it. The
// characters belong to the pattern, so they are copied out before the caller destroys it.
std::string fcString(FcPattern* p, const char* key) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(p, key, 0, &value) == FcResultMatch && value)
        return reinterpret_cast<const char*>(value);
    return {};
}

} // namespace

// ----- Font

Font Font::fontWithNameSize(const std::string& name, float size) { return Font(name, size); }
Font Font::systemFontOfSize(float size) { return Font("Helvetica", size); }
Font Font::boldSystemFontOfSize(float size) { return Font("Helvetica-Bold", size); }

std::string Font::familyName() const { return parseFace(m_name).family; }

std::string Font::pangoDescription() const {
    PangoFontDescription* d = describe(*this);
    char* s = pango_font_description_to_string(d);
    // The copy must be taken before g_free releases Pango's string.
    std::string result = s;
    g_free(s);
    pango_font_description_free(d);
    return result;
}

float Font::lineHeight() const {
    PangoFontDescription* d = describe(*this);
    PangoFontMetrics* metrics = pango_context_get_metrics(measuringContext(), d, nullptr);
    // Pango returns integers in its own units; dividing as float keeps the fraction of a point.
    const float h = static_cast<float>(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    pango_font_description_free(d);
    return h;
}

float Font::ascender() const {
    PangoFontDescription* d = describe(*this);
    PangoFontMetrics* metrics = pango_context_get_metrics(measuringContext(), d, nullptr);
    const float a = static_cast<float>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    pango_font_description_free(d);
    return a;
}

Size Font::sizeOfText(const std::string& text, float maxWidth, int maxLines, LineBreakMode mode) const {
    // Pango gives an empty layout the height of one line, so empty text is answered here.
    if (text.empty())
        return {0, 0};
    PangoLayout* layout = pango_layout_new(measuringContext());
    configureLayout(layout, *this, text, maxWidth, maxLines, mode, TextAlignment::Left);
    PangoRectangle logical;
    // Logical extents count full line heights and advance widths instead of the inked pixels, so
    // the height does not depend on which letters of a font the text holds.
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return {static_cast<float>(logical.width) / PANGO_SCALE, static_cast<float>(logical.height) / PANGO_SCALE};
}

std::vector<std::string> Font::familyNames() {
    // Fontconfig lists a family again for its further faces; the set drops the repeats and sorts
    // the names.
    std::set<std::string> names;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    for (int i = 0; set && i < set->nfont; ++i) {
        const std::string family = fcString(set->fonts[i], FC_FAMILY);
        if (!family.empty())
            names.insert(family);
    }
    if (set)
        FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return {names.begin(), names.end()};
}

// The names are built from the family asked for, not from the substitute that matched, in the form
// parseFace splits: Trebuchet MS with the style Bold Italic becomes TrebuchetMS-BoldItalic.
std::vector<std::string> Font::fontNamesForFamilyName(const std::string& family) {
    // The family may be an alias (Helvetica): list the styles of the family fontconfig substitutes for it.
    FcPattern* query = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, query, FcMatchPattern);
    FcDefaultSubstitute(query);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, query, &result);
    FcPatternDestroy(query);
    if (!match)
        return {};
    const std::string actual = fcString(match, FC_FAMILY);
    FcPatternDestroy(match);

    std::string prefix = family;
    prefix.erase(std::remove(prefix.begin(), prefix.end(), ' '), prefix.end());
    std::set<std::string> names;
    FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, actual.c_str(), nullptr);
    FcObjectSet* objects = FcObjectSetBuild(FC_STYLE, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    for (int i = 0; set && i < set->nfont; ++i) {
        std::string style = fcString(set->fonts[i], FC_STYLE);
        style.erase(std::remove(style.begin(), style.end(), ' '), style.end());
        // The plain face goes by the bare family name without a dash. Helvetica's slanted faces
        // are called Oblique, so the Italic styles of a substitute are renamed for it.
        if (style == "Regular" || style == "Book" || style == "Roman")
            names.insert(prefix);
        else if (prefix == "Helvetica" && style == "Italic")
            names.insert(prefix + "-Oblique");
        else if (prefix == "Helvetica" && style == "BoldItalic")
            names.insert(prefix + "-BoldOblique");
        else
            names.insert(prefix + "-" + style);
    }
    if (set)
        FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return {names.begin(), names.end()};
}

// ----- Image

Image::Image(cairo_surface_t* surface, Format format, float scale, ImageOrientation orientation)
    : m_surface(surface), m_format(format), m_scale(scale > 0 ? scale : 1), m_orientation(orientation) {}

// Drops the reference the constructor took over; a surface shared through withOrientation lives
// until its last image goes.
Image::~Image() { cairo_surface_destroy(m_surface); }

std::shared_ptr<Image> Image::create(int pixelWidth, int pixelHeight, Format format, float scale) {
    pixelWidth = std::max(0, pixelWidth);
    pixelHeight = std::max(0, pixelHeight);
    // Only Premultiplied is stored with alpha. The other formats use 32-bit pixels whose top byte
    // Cairo ignores.
    cairo_surface_t* s = cairo_image_surface_create(format == Format::Premultiplied ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                                    pixelWidth, pixelHeight);
    // Cairo reports failure through the status of the surface it returns, never by a null pointer,
    // and a failed surface is still released like any other.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return std::shared_ptr<Image>(new Image(s, format, scale, ImageOrientation::Up));
}

std::shared_ptr<Image> Image::fromPremultipliedRGBA(const std::uint8_t* rgba, int w, int h, int stride, bool bottomUp,
                                                   float scale) {
    auto image = create(w, h, Format::Premultiplied, scale);
    // Null pixels give a blank image of the requested size, since Cairo clears a new surface to
    // zero.
    if (!image || !rgba)
        return image;
    cairo_surface_t* s = image->m_surface;
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int out = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
        // Source rows may be padded, so they are found by stride and not by w * 4. With h = 3 and
        // bottomUp, output row 0 reads source row 2.
        const std::uint8_t* src = rgba + static_cast<std::ptrdiff_t>(bottomUp ? h - 1 - y : y) * stride;
        auto* dst = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * out);
        // Cairo's pixel is one native 32-bit word with alpha on top: the bytes 10, 20, 30, 255
        // pack to 0xff0a141e. Both sides are premultiplied, so the channels are copied unchanged.
        for (int x = 0; x < w; ++x, src += 4)
            dst[x] = std::uint32_t(src[3]) << 24 | std::uint32_t(src[0]) << 16 | std::uint32_t(src[1]) << 8 | src[2];
    }
    // Tells Cairo that the pixels changed behind its back; without it, later drawing could use
    // stale cached content.
    cairo_surface_mark_dirty(s);
    return image;
}

std::shared_ptr<Image> Image::loadPNG(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    // Cairo loads a PNG without transparency as RGB24, and such an image is marked as having no
    // alpha so that pixelAt does not read the unused byte.
    const Format format = cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24 ? Format::RGBX : Format::Premultiplied;
    return std::shared_ptr<Image>(new Image(s, format, 1, ImageOrientation::Up));
}

std::shared_ptr<Image> Image::imageNamed(const std::string& name) {
    if (name.empty())
        return nullptr;
    std::filesystem::path file = std::filesystem::path(Bundle::mainBundle().resourcePath()) / name;
    if (!file.has_extension())
        file += ".png";
    // Normalising lets icons/../star.png and star.png share one entry.
    const std::string key = file.lexically_normal().string();
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<Image>> loaded;
    // Held while loading too, so two threads asking for the same new picture decode it once and
    // share the result.
    std::lock_guard<std::mutex> lock(mutex);
    if (auto found = loaded.find(key); found != loaded.end())
        return found->second;
    std::error_code error;
    if (!std::filesystem::is_regular_file(key, error))
        return nullptr; // not remembered: the file may be unpacked later
    auto image = loadPNG(key);
    if (!image) {
        // A named JPEG (a photograph-like background) goes through the decoder of image data.
        std::ifstream in(key, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        image = imageWithData(bytes);
    }
    // Only successes are kept, and they stay for the life of the process. A file that failed to
    // decode is tried again at the next call.
    if (image)
        loaded[key] = image;
    return image;
}

std::shared_ptr<Image> Image::grayFrom(const Image& source) {
    const int w = source.pixelWidth(), h = source.pixelHeight();
    auto grey = create(w, h, Format::RGBX, source.scale());
    grey->m_format = Format::Gray;
    unsigned char* out = cairo_image_surface_get_data(grey->m_surface);
    const int stride = cairo_image_surface_get_stride(grey->m_surface);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Color c = source.pixelAt(x, y);
            // pixelAt has already divided out the alpha, so the weights apply to the plain colour.
            // Pure red gives 255 * 0.299 = 76.2, stored as 76; the weights add up to 1, so white
            // stays 255.
            const auto v = static_cast<std::uint32_t>(std::lround(255 * (0.299f * c.red + 0.587f * c.green + 0.114f * c.blue)));
            const std::uint32_t px = 0xff000000u | (v << 16) | (v << 8) | v;
            std::memcpy(out + y * stride + x * 4, &px, 4);
        }
    cairo_surface_mark_dirty(grey->m_surface);
    return grey;
}

bool Image::writePNG(const std::string& path) const {
    cairo_surface_flush(m_surface);
    return cairo_surface_write_to_png(m_surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

int Image::pixelWidth() const { return cairo_image_surface_get_width(m_surface); }
int Image::pixelHeight() const { return cairo_image_surface_get_height(m_surface); }

Size Image::size() const {
    const float w = pixelWidth() / m_scale, h = pixelHeight() / m_scale;
    switch (m_orientation) {
    // A quarter turn swaps the sides: 200 by 100 pixels at scale 2 measure 50 by 100 points once
    // upright.
    case ImageOrientation::Left:
    case ImageOrientation::Right:
    case ImageOrientation::LeftMirrored:
    case ImageOrientation::RightMirrored:
        return {h, w};
    default:
        return {w, h};
    }
}

// The new image shares the pixels through an extra surface reference; nothing is copied, so a
// change to the surface shows in both.
std::shared_ptr<Image> Image::withOrientation(ImageOrientation orientation, float scale) const {
    return std::shared_ptr<Image>(new Image(cairo_surface_reference(m_surface), m_format, scale, orientation));
}

Color Image::pixelAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= pixelWidth() || y >= pixelHeight())
        return Color::clear();
    cairo_surface_flush(m_surface);
    const unsigned char* data = cairo_image_surface_get_data(m_surface);
    const int stride = cairo_image_surface_get_stride(m_surface);
    std::uint32_t px;
    std::memcpy(&px, data + y * stride + x * 4, 4);
    const float a = m_format == Format::Premultiplied ? ((px >> 24) & 0xff) / 255.0f : 1.0f;
    auto channel = [&](int shift) {
        const float v = ((px >> shift) & 0xff) / 255.0f;
        // Undoes the premultiplication: alpha 128 with a stored red of 64 gives 0.5. A channel
        // above its alpha is capped at 1, and at zero alpha the division is skipped.
        return a > 0 && m_format == Format::Premultiplied ? std::min(1.0f, v / a) : v;
    };
    return {channel(16), channel(8), channel(0), a};
}

// ----- Path

void Path::moveTo(Point p) {
    // Points are stored transformed, so a later change of m_transform leaves earlier elements
    // where they are.
    p = m_transform.apply(p);
    m_elements.push_back({Element::Move, p});
    m_current = p;
    m_subpathStart = p;
}

void Path::lineTo(Point p) {
    p = m_transform.apply(p);
    // A line needs a start. Without a current point this one only sets it, as a move would.
    if (!m_current) {
        m_elements.push_back({Element::Move, p});
        m_subpathStart = p;
    } else {
        m_elements.push_back({Element::Line, p});
    }
    m_current = p;
}

void Path::addArc(Point centre, float radius, float start, float end, bool counterClockwise) {
    // Angles and radius are taken through the transform's rotation and uniform scale.
    const Point c = m_transform.apply(centre);
    // The image of the x axis, (a, b), gives both values. Scaling by 2 with a quarter turn has a =
    // 0 and b = 2, so the angles grow by 90 degrees and the radius doubles.
    const float rotation = std::atan2(m_transform.b, m_transform.a);
    const float scale = std::hypot(m_transform.a, m_transform.b);
    Element e{Element::Arc, c, radius * scale, start + rotation, end + rotation, counterClockwise};
    const Point first{c.x + e.radius * std::cos(e.start), c.y + e.radius * std::sin(e.start)};
    // Without a current point the arc itself opens the subpath; otherwise Cairo joins the current
    // point to the arc's start with a straight line.
    if (!m_current)
        m_subpathStart = first;
    m_elements.push_back(e);
    m_current = Point{c.x + e.radius * std::cos(e.end), c.y + e.radius * std::sin(e.end)};
}

// Rounds the corner at p1 between the leg back to the current point and the leg towards p2: a line
// to the first tangent point, then an arc to the second. The current point ends on the second leg,
// not at p2.
void Path::addArcToPoint(Point p1, Point p2, float radius) {
    if (!m_current) {
        moveTo(p1);
        return;
    }
    // Work in untransformed coordinates: the current point back through the inverse transform.
    const Point p0 = m_transform.inverted().apply(*m_current);
    const float ax = p0.x - p1.x, ay = p0.y - p1.y, bx = p2.x - p1.x, by = p2.y - p1.y;
    const float la = std::hypot(ax, ay), lb = std::hypot(bx, by);
    const float cross = ax * by - ay * bx;
    // With no radius, a leg of no length or legs on one line there is no corner to round, and the
    // divisions below could hit zero. Scaling the threshold by both lengths makes it a test of the
    // angle's sine, whatever the size of the drawing.
    if (radius <= 0 || la == 0 || lb == 0 || std::fabs(cross) < 1e-6f * la * lb) {
        lineTo(p1);
        return;
    }
    const float cosTheta = (ax * bx + ay * by) / (la * lb);
    const float theta = std::acos(std::clamp(cosTheta, -1.0f, 1.0f)); // angle between the two legs
    // The distance from p1 at which the circle touches each leg. At a right angle tan(45 degrees)
    // is 1, so it equals the radius; a sharper corner moves the touching points further out.
    const float tangent = radius / std::tan(theta / 2);
    const Point t0{p1.x + ax / la * tangent, p1.y + ay / la * tangent};
    const Point t1{p1.x + bx / lb * tangent, p1.y + by / lb * tangent};
    const float bisx = ax / la + bx / lb, bisy = ay / la + by / lb;
    const float bisl = std::hypot(bisx, bisy);
    // The centre lies on the bisector of the legs: a right angle with radius 10 puts it about 14.1
    // from p1.
    const float centreDistance = radius / std::sin(theta / 2);
    const Point centre{p1.x + bisx / bisl * centreDistance, p1.y + bisy / bisl * centreDistance};
    const float a0 = std::atan2(t0.y - centre.y, t0.x - centre.x);
    const float a1 = std::atan2(t1.y - centre.y, t1.x - centre.x);
    // The short way round: increasing angle when the turn from leg a to leg b is clockwise on screen.
    const bool counterClockwise = cross > 0;
    // lineTo and addArc apply m_transform themselves, which is why everything above stays
    // untransformed.
    lineTo(t0);
    addArc(centre, radius, a0, a1, counterClockwise);
}

void Path::addRect(const Rect& r) {
    moveTo(r.origin);
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    closeSubpath();
}

void Path::closeSubpath() {
    if (m_elements.empty())
        return;
    m_elements.push_back({Element::Close, {}});
    // Closing takes the pen back to the subpath's start, as in Cairo, so a following lineTo goes
    // on from there.
    m_current = m_subpathStart;
}

// Appends to whatever path cr already holds, so callers clear it first. The arc angles need no
// normalising: cairo_arc raises the end by full turns until it passes the start, and
// cairo_arc_negative lowers it likewise.
void Path::addTo(cairo_t* cr) const {
    for (const Element& e : m_elements) {
        switch (e.kind) {
        case Element::Move:
            cairo_move_to(cr, e.point.x, e.point.y);
            break;
        case Element::Line:
            cairo_line_to(cr, e.point.x, e.point.y);
            break;
        case Element::Arc:
            if (e.counterClockwise)
                cairo_arc_negative(cr, e.point.x, e.point.y, e.radius, e.start, e.end);
            else
                cairo_arc(cr, e.point.x, e.point.y, e.radius, e.start, e.end);
            break;
        case Element::Close:
            cairo_close_path(cr);
            break;
        }
    }
}

namespace {
// Path queries need a Cairo context but no pixels, so a 1 by 1 surface is enough. The context is
// shared, which is why its users clear the path before and after.
cairo_t* scratchContext() {
    static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    static cairo_t* cr = cairo_create(surface);
    return cr;
}
} // namespace

Rect Path::boundingBox() const {
    if (m_elements.empty())
        return {};
    cairo_t* cr = scratchContext();
    cairo_new_path(cr);
    // Must come before the arcs are added, because Cairo chooses the number of curve pieces for an
    // arc from the tolerance.
    cairo_set_tolerance(cr, 0.001);
    addTo(cr);
    double x1, y1, x2, y2;
    cairo_path_extents(cr, &x1, &y1, &x2, &y2);
    cairo_new_path(cr);
    return {static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2 - x1), static_cast<float>(y2 - y1)};
}

bool Path::containsPoint(Point p) const {
    cairo_t* cr = scratchContext();
    cairo_new_path(cr);
    addTo(cr);
    // The test ignores the surface's size and clip, and open subpaths count as closed, just as in
    // a fill.
    const bool inside = cairo_in_fill(cr, p.x, p.y);
    cairo_new_path(cr);
    return inside;
}

// ----- GraphicsContext

void GraphicsContext::save() { cairo_save(m_cr); }
// Brings back the matrix and clip of the matching save. This is the way to widen a clip again,
// since clipToPath and clipToRect can only shrink it.
void GraphicsContext::restore() { cairo_restore(m_cr); }
void GraphicsContext::translate(float x, float y) { cairo_translate(m_cr, x, y); }
void GraphicsContext::rotate(float angle) { cairo_rotate(m_cr, angle); }
void GraphicsContext::scale(float sx, float sy) { cairo_scale(m_cr, sx, sy); }
void GraphicsContext::concat(const AffineTransform& t) {
    cairo_matrix_t m;
    // Cairo takes the members in the same order, x column first. The new transform acts on
    // coordinates before the matrix already in place.
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    cairo_transform(m_cr, &m);
}
AffineTransform GraphicsContext::ctm() const {
    cairo_matrix_t m;
    cairo_get_matrix(m_cr, &m);
    return {static_cast<float>(m.xx), static_cast<float>(m.yx), static_cast<float>(m.xy), static_cast<float>(m.yy),
            static_cast<float>(m.x0), static_cast<float>(m.y0)};
}

// Cairo has one source for fills, strokes and text alike, so the drawing methods set their colour
// just before they paint.
static void setSource(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

void GraphicsContext::fillRect(const Rect& r) {
    setSource(m_cr, m_fill);
    cairo_rectangle(m_cr, r.x(), r.y(), r.width(), r.height());
    cairo_fill(m_cr);
}

void GraphicsContext::fillPath(const Path& p) {
    cairo_new_path(m_cr);
    p.addTo(m_cr);
    setSource(m_cr, m_fill);
    cairo_fill(m_cr);
}

void GraphicsContext::strokePath(const Path& p) {
    cairo_new_path(m_cr);
    p.addTo(m_cr);
    setSource(m_cr, m_stroke);
    // The width is in units of the current matrix: under a scale of 2, a width of 1 covers two
    // units of the surface.
    cairo_set_line_width(m_cr, m_lineWidth);
    cairo_stroke(m_cr);
}

void GraphicsContext::strokeLine(Point a, Point b) {
    cairo_new_path(m_cr);
    cairo_move_to(m_cr, a.x, a.y);
    cairo_line_to(m_cr, b.x, b.y);
    setSource(m_cr, m_stroke);
    cairo_set_line_width(m_cr, m_lineWidth);
    cairo_stroke(m_cr);
}

void GraphicsContext::clipToPath(const Path& p) {
    cairo_new_path(m_cr);
    p.addTo(m_cr);
    // Intersects with the clip in force and empties the path, so nothing of it leaks into the next
    // fill.
    cairo_clip(m_cr);
}

void GraphicsContext::clipToRect(const Rect& r) {
    cairo_new_path(m_cr);
    cairo_rectangle(m_cr, r.x(), r.y(), r.width(), r.height());
    cairo_clip(m_cr);
}

void GraphicsContext::drawImage(const Image& image, const Rect& r, float alpha) {
    // Also keeps zero sizes out of the divisions below.
    if (image.pixelWidth() == 0 || image.pixelHeight() == 0 || r.isEmpty())
        return;
    cairo_save(m_cr);
    cairo_translate(m_cr, r.x(), r.y());
    // From here one unit is one point of the upright image: a picture 50 points wide drawn into a
    // width of 100 is scaled by 2.
    cairo_scale(m_cr, r.width() / image.size().width, r.height() / image.size().height);
    // Pixels into the image's upright point space.
    const float w = image.pixelWidth() / image.scale(), h = image.pixelHeight() / image.scale();
    // A turn about the origin swings the picture out of its box, and the translation brings it
    // back. Right takes (x, y) to (h - y, x), so the stored top left corner lands at the top
    // right.
    switch (image.orientation()) {
    case ImageOrientation::Down:
        cairo_translate(m_cr, w, h);
        cairo_rotate(m_cr, M_PI);
        break;
    case ImageOrientation::Left:
        cairo_translate(m_cr, 0, w);
        cairo_rotate(m_cr, -M_PI / 2);
        break;
    case ImageOrientation::Right:
        cairo_translate(m_cr, h, 0);
        cairo_rotate(m_cr, M_PI / 2);
        break;
    case ImageOrientation::UpMirrored:
        cairo_translate(m_cr, w, 0);
        cairo_scale(m_cr, -1, 1);
        break;
    default:
        break;
    }
    // The surface is measured in pixels, so a scale 2 image is halved to fit the point space set
    // up above.
    cairo_scale(m_cr, 1 / image.scale(), 1 / image.scale());
    cairo_set_source_surface(m_cr, image.surface(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(m_cr), CAIRO_FILTER_GOOD);
    cairo_paint_with_alpha(m_cr, alpha);
    cairo_restore(m_cr);
}

void GraphicsContext::drawLinearGradient(const std::vector<Color>& colors, const std::vector<float>& locations, Point start,
                                         Point end) {
    if (colors.empty())
        return;
    cairo_pattern_t* pattern = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
    for (std::size_t i = 0; i < colors.size(); ++i) {
        // Colours without a location are spread evenly by index: three of them fall at 0, 0.5 and
        // 1. A single colour is placed at 0, which avoids dividing by zero.
        const double at = i < locations.size() ? locations[i] : colors.size() == 1 ? 0.0 : double(i) / (colors.size() - 1);
        cairo_pattern_add_color_stop_rgba(pattern, at, colors[i].red, colors[i].green, colors[i].blue, colors[i].alpha);
    }
    cairo_set_source(m_cr, pattern);
    // Paints the whole clip region, so a caller limits the gradient by clipping first. Past start
    // and end the outermost colours carry on.
    cairo_paint(m_cr);
    cairo_pattern_destroy(pattern);
}

void GraphicsContext::drawText(const std::string& text, const Rect& rect, const Font& font, const Color& color,
                               TextAlignment alignment, int lines, LineBreakMode mode,
                               std::optional<std::pair<Color, Size>> shadow) {
    // A width of zero must stop here, because configureLayout would take it as no limit at all.
    if (text.empty() || rect.width() <= 0)
        return;
    PangoLayout* layout = pango_cairo_create_layout(m_cr);
    cairo_font_options_t* options = cairo_font_options_create();
    // Matches measuringContext, so that drawn lines keep the spacing sizeOfText reported.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    // The font options were changed on the context behind the layout, which has to be told to drop
    // what it worked out before.
    pango_layout_context_changed(layout);
    configureLayout(layout, font, text, rect.width(), lines, lines == 1 && mode == LineBreakMode::WordWrap ? LineBreakMode::TruncateTail : mode,
                    alignment);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const float h = static_cast<float>(logical.height) / PANGO_SCALE;
    // Centres the block of lines vertically: 20 points of text in a height of 40 start 10 down.
    // Taller text sticks out equally above and below.
    const float y = rect.y() + (rect.height() - h) / 2;
    if (shadow) {
        // The shadow goes first so that the text covers it; its Size is used as an offset.
        cairo_move_to(m_cr, rect.x() + shadow->second.width, y + shadow->second.height);
        setSource(m_cr, shadow->first);
        pango_cairo_show_layout(m_cr, layout);
    }
    cairo_move_to(m_cr, rect.x(), y);
    setSource(m_cr, color);
    pango_cairo_show_layout(m_cr, layout);
    g_object_unref(layout);
}

// ----- ImageContext

ImageContext::ImageContext(Size size, bool opaque, float scale, Image::Format format) : m_format(format) {
    if (scale <= 0)
        scale = 1;
    // Grey and opaque contexts draw on a surface without alpha, which starts out black. The grey
    // conversion waits until image() is called.
    const Image::Format storage = format == Image::Format::Premultiplied && !opaque ? Image::Format::Premultiplied : Image::Format::RGBX;
    // Rounding up keeps a partly covered last pixel: 10.3 points at scale 2 need 21 pixels.
    m_image = Image::create(static_cast<int>(std::ceil(size.width * scale)), static_cast<int>(std::ceil(size.height * scale)),
                            storage, scale);
    // A size Cairo refuses falls back to an empty image, so m_cr has a surface to draw on and the
    // drawing goes nowhere.
    if (!m_image)
        m_image = Image::create(0, 0, storage, scale);
    m_cr = cairo_create(m_image->surface());
    // Lets callers draw in points whatever the pixel density.
    cairo_scale(m_cr, scale, scale);
    m_context = std::make_unique<GraphicsContext>(m_cr);
}

ImageContext::~ImageContext() { cairo_destroy(m_cr); }

// Returns a snapshot: drawing that goes on in this context does not alter an image already handed
// out.
std::shared_ptr<Image> ImageContext::image() const {
    cairo_surface_flush(m_image->surface());
    const int w = m_image->pixelWidth(), h = m_image->pixelHeight();
    auto copy = Image::create(w, h, m_format == Image::Format::Gray ? Image::Format::RGBX : m_image->format(), m_image->scale());
    cairo_t* cr = cairo_create(copy->surface());
    // SOURCE replaces the pixels, alpha included, instead of blending them, so the copy is exact.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, m_image->surface(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    if (m_format != Image::Format::Gray)
        return copy;
    // Grey: each pixel becomes its luma, stored once per byte of the grey image.
    return Image::grayFrom(*copy);
}

} // namespace platform::ui

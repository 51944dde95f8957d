// lumora-uiassets: draws the kit's named images (button icons in their states, text-button backgrounds, the talk
// bubble, tab icons, bread crumbs) into a folder as PNGs, so that no artwork is kept in the repository.
//
//     lumora-uiassets DIR

#include <cstdio>
#include <cstring>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ui/graphics.h"

using namespace platform::ui;

namespace {

// Paints each picture into an in-memory canvas with fixed coordinates and writes it to one folder,
// so the output depends only on the numbers and tables below and on the fonts. main checks its
// argument, creates the folder, then runs through the picture groups one after another; they share
// nothing but the folder, this theme colour and the ok flag. Repeated shapes go through icon() and
// background(), one-off pictures are drawn in place, and both end in save() or, for the guide's
// backgrounds, saveJPEG(). A failed picture clears ok but does not stop the ones after it, and ok
// becomes the exit status. The file names are what users of the folder look up, so renaming an
// entry in a table renames its file.
const Color kTheme = Color::rgba(75 / 255.0f, 0, 130 / 255.0f);

// Traces the outline from the left end of the top edge, through the top right, bottom right,
// bottom left and top left corners. Each arc call gets the corner itself and the next corner to
// aim at, and the straight edges come from joining one arc to the next. The radius is not clamped,
// so callers must keep it at or below half the shorter side; at exactly half, a square becomes a
// circle, as with the 36-point plates of radius 18 in the audio mode's buttons.
Path roundedRect(const Rect& r, float radius) {
    Path p;
    p.moveTo({r.x() + radius, r.y()});
    p.addArcToPoint({r.maxX(), r.y()}, {r.maxX(), r.maxY()}, radius);
    p.addArcToPoint({r.maxX(), r.maxY()}, {r.x(), r.maxY()}, radius);
    p.addArcToPoint({r.x(), r.maxY()}, {r.x(), r.y()}, radius);
    p.addArcToPoint({r.x(), r.y()}, {r.maxX(), r.y()}, radius);
    p.closeSubpath();
    return p;
}

// Takes the name without its extension and adds ".png" itself. The folder must exist already,
// which main sees to before the first picture. The canvas is only read, so one drawing can be
// saved under several names, as the bread crumbs are. On failure the path goes to stderr and false
// is returned for the caller to fold into ok.
bool save(const ImageContext& context, const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name + ".png";
    if (!context.image()->writePNG(path)) {
        std::fprintf(stderr, "lumora-uiassets: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// A square icon: a rounded plate in the state's colour with a white glyph.
bool icon(const std::string& dir, const std::string& name, const std::string& glyph, const Color& plate) {
    // The trailing 1 is the scale, pixels per point, so this canvas is 40 x 40 pixels. All
    // coordinates below are in points with y growing downwards.
    ImageContext context({40, 40}, false, 1);
    auto& g = context.context();
    g.setFillColor(plate);
    g.fillPath(roundedRect({2, 2, 36, 36}, 9));
    g.setStrokeColor(Color::white(1, 0.85f));
    g.setLineWidth(1.5f);
    // The rim is 1.5 wide and centred on its path, so an inset of 0.75 from the plate keeps it
    // wholly on the plate: the path starts at 2.75 and the rim covers 2 to 3.5, its outer side
    // meeting the plate's edge at 2.
    g.strokePath(roundedRect({2.75f, 2.75f, 34.5f, 34.5f}, 8.5f));
    g.drawText(glyph, {0, 0, 40, 40}, Font::fontWithNameSize("DejaVuSans-Bold", 20), Color::whiteColor(), TextAlignment::Center, 1);
    return save(context, dir, name);
}

// A text button's background: 100 x 30, the text's area on the left, a mark on the right.
// A text-and-icon button's background: its icon plate on the right, and room on the left for the longest title
// the buttons put on it ("Password" and "Following" in the title font) between the 10-point inset and the plate.
bool background(const std::string& dir, const std::string& name, const Color& fill, const std::string& mark) {
    // With these widths the icon plate starts at 124 - 24 - 4 = 96 and ends at 120, which leaves
    // 86 points for the title between the inset at 10 and the plate. A longer title needs a larger
    // kWidth; the fill and the plate follow from it.
    constexpr float kWidth = 124, kPlate = 24;
    ImageContext context({kWidth, 30}, false, 1);
    auto& g = context.context();
    g.setFillColor(fill);
    g.fillPath(roundedRect({0.5f, 0.5f, kWidth - 1, 29}, 6));
    // White at a quarter opacity lightens whatever fill lies below, so the plate suits each button
    // colour without a colour of its own.
    g.setFillColor(Color::white(1, 0.25f));
    const Rect plate{kWidth - kPlate - 4, 4, kPlate, 22};
    g.fillPath(roundedRect(plate, 5));
    g.drawText(mark, plate, Font::fontWithNameSize("DejaVuSans-Bold", 13), Color::whiteColor(), TextAlignment::Center, 1);
    return save(context, dir, name);
}

// A JPEG of the picture's colours (the guide's backgrounds are named ".jpg").
bool saveJPEG(const ImageContext& context, const std::string& dir, const std::string& name) {
    // Unlike save(), the name must already carry its extension here.
    const std::string path = dir + "/" + name;
    const auto image = context.image();
    // Binary mode matters: on platforms that translate line ends, text mode would alter bytes of
    // the compressed data.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "lumora-uiassets: cannot write %s\n", path.c_str());
        return false;
    }
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The error handler has to be in place before jpeg_create_compress, because that call can
    // already report an error through it. Both structs live on the stack and must outlast the
    // whole compression.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(image->pixelWidth());
    info.image_height = static_cast<JDIMENSION>(image->pixelHeight());
    // Size, component count and colour space have to be set before jpeg_set_defaults, which
    // derives its settings from the input colour space. Calls that adjust those settings, such as
    // the quality, must come after it, or the defaults would overwrite them.
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // The TRUE limits the quantization tables to baseline range, so that simple decoders can read
    // the file too.
    jpeg_set_quality(&info, 88, TRUE);
    jpeg_start_compress(&info, TRUE);
    // One row of packed RGB, three bytes per pixel, reused for each scanline.
    std::vector<JSAMPLE> row(static_cast<std::size_t>(image->pixelWidth()) * 3);
    for (int y = 0; y < image->pixelHeight(); ++y) {
        for (int x = 0; x < image->pixelWidth(); ++x) {
            const Color c = image->pixelAt(x, y);
            // Adding 0.5 before the cast rounds to the nearest value instead of cutting off: 0.5
            // gives 128 and 1.0 gives 255.5, cut to 255. Channels must lie between 0 and 1, since
            // nothing clamps them. Alpha is dropped because JPEG cannot store it, so pictures sent
            // here should be fully opaque.
            row[x * 3] = static_cast<JSAMPLE>(c.red * 255 + 0.5f);
            row[x * 3 + 1] = static_cast<JSAMPLE>(c.green * 255 + 0.5f);
            row[x * 3 + 2] = static_cast<JSAMPLE>(c.blue * 255 + 0.5f);
        }
        JSAMPROW rows[] = {row.data()};
        // Rows go in from the top down, one per call, and exactly image_height of them must be
        // written before jpeg_finish_compress.
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Finishing still writes the last compressed data through the stdio destination, so the file
    // has to stay open until after this call.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Closing flushes what stdio still buffers, so a full disk may show up only here; that is why
    // the result of fclose decides success.
    return std::fclose(file) == 0;
}

// Scales each channel to 60 percent and keeps alpha. It makes the highlighted look of the text
// buttons and tabs.
Color darker(const Color& c) { return {c.red * 0.6f, c.green * 0.6f, c.blue * 0.6f, c.alpha}; }
Color lighter(const Color& c) { return {c.red + (1 - c.red) * 0.35f, c.green + (1 - c.green) * 0.35f, c.blue + (1 - c.blue) * 0.35f, c.alpha}; }

} // namespace

// Settles the command line first, then the folder, then draws the groups in order. Nothing touches
// the disk before the argument is accepted, so a usage error leaves no trace.
int main(int argc, char** argv) {
    // Help is recognised only as the sole argument; with a second argument the check below reports
    // a usage error instead.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: lumora-uiassets DIR\n"
                    "\n"
                    "Draws the kit's named images (button icons in their states, text-button backgrounds, the talk\n"
                    "bubble, the audio mode's speech bubbles and buttons, tab icons, bread crumbs, the first-time\n"
                    "guide's pictures and page dots) as PNGs (the guide's backgrounds as JPEGs), and the first-launch\n"
                    "help page view_2.html, into DIR,\n"
                    "created when missing; the build writes them into build/uiassets/LumoraKit Resources.bundle.\n"
                    "\n"
                    "Exit status: 0 when every image was written, 1 when one could not be (the message names it),\n"
                    "2 for a usage error.\n");
        return 0;
    }
    // argc is tested first, so argv[1] is read only when it exists. A folder whose name starts
    // with a dash has to be given with a path in front, such as ./-icons.
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        std::fprintf(stderr, "lumora-uiassets: %s\nTry 'lumora-uiassets --help' for the options.\n",
                     argc != 2 ? "expected one argument, DIR" : "DIR is an option, not a folder name");
        return 2;
    }
    const std::string dir = argv[1];
    std::error_code error;
    // The error_code overload reports failure through error instead of throwing. Missing parent
    // folders are created as well, and a folder that already exists is not an error.
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "lumora-uiassets: cannot create %s: %s\n", dir.c_str(), error.message().c_str());
        return 1;
    }
    // Collects the result of each picture. The &= operator does not short-circuit, so the call on
    // its right runs even when ok is already false, and one run reports each PNG that fails.
    bool ok = true;

    // One row per button icon. The name is the file name of the normal state and the stem for the
    // others; selected marks the buttons that also need a picture for their switched-on state.
    struct Icon {
        const char* name;
        const char* glyph;
        bool selected;
    };
    const Icon icons[] = {
        {"tracking_home", "\u2302", false},        {"switch_to_visual", "\u25C9", true},   {"tracking_torch", "\u03DF", true},
        {"tracking_help", "?", false},             {"tracking_capture_share", "\u21EA", false},
        {"tracking_share", "\u2197", false},       {"tracking_like", "\u2665", true},      {"add_nimbo_location", "\u2295", false},
        {"icon_help_header", "i", false},          {"icon_take", "\u25CF", false},         {"icon_back", "\u2039", false},
        {"icon_close", "\u2715", false},           {"icon_filter", "\u2261", false},       {"icon_map_search", "\u2315", true},
        {"icon_forward", "\u203A", false},         {"icon_nextarrow_create", "\u2192", false},
        {"icon_rotate", "\u21BB", false},          {"icon_move", "\u2725", false},         {"icon_add", "+", false},
        {"icon_mynimbos_add", "+", false},        {"noline_add_icon", "+", false},         {"icon_mynimbos_edit", "\u270E", true},
    };
    // The normal plate is a see-through dark grey, while the other two states replace it with a
    // full colour; the glyph and rim stay white in all three.
    const Color normal = Color::white(0.15f, 0.75f), highlighted = kTheme, selected = Color::rgba(0.95f, 0.55f, 0.1f);
    for (const Icon& i : icons) {
        // A row gives two files, or three when selected is set: tracking_like gives
        // tracking_like.png, tracking_like_highlighted.png and tracking_like_selected.png.
        ok &= icon(dir, i.name, i.glyph, normal);
        ok &= icon(dir, std::string(i.name) + "_highlighted", i.glyph, highlighted);
        if (i.selected)
            ok &= icon(dir, std::string(i.name) + "_selected", i.glyph, selected);
    }

    // Only the normal fill is listed; the fills of the other states are computed from it with
    // darker() and lighter(), so changing a colour here changes the whole set.
    struct Background {
        const char* name;
        Color fill;
        const char* mark;
        bool selected;
    };
    const Background backgrounds[] = {
        {"button_background_more", kTheme, "\u2026", false},
        {"button_background_follow", Color::rgba(0.0f, 0.55f, 0.55f), "+", true},
        {"button_background_like", Color::rgba(0.85f, 0.2f, 0.45f), "\u2665", true},
        {"button_background_share", Color::rgba(0.15f, 0.4f, 0.8f), "\u2197", false},
        {"button_background_private", Color::rgba(0.3f, 0.3f, 0.3f), "\u25A0", false},
        {"button_background_public", Color::rgba(0.2f, 0.6f, 0.25f), "\u25CB", false},
        {"button_background_mynimbos_more", Color::rgba(0.45f, 0.35f, 0.55f), "\u2026", false},
        {"button_background_logout", Color::rgba(0.6f, 0.1f, 0.1f), "\u21A9", false},
    };
    for (const Background& b : backgrounds) {
        ok &= background(dir, b.name, b.fill, b.mark);
        ok &= background(dir, std::string(b.name) + "_highlighted", darker(b.fill), b.mark);
        // Buttons that toggle get two more files, because a selected button can be pressed as
        // well. Both show a check mark in place of the row's own mark, and the pressed one darkens
        // the already lightened fill.
        if (b.selected) {
            ok &= background(dir, std::string(b.name) + "_selected", lighter(b.fill), "\u2713");
            ok &= background(dir, std::string(b.name) + "_selected_highlighted", darker(lighter(b.fill)), "\u2713");
        }
    }

    // The talk bubble: a rounded balloon with its tail at the bottom, 2:1 with the tail.
    {
        ImageContext context({240, 120}, false, 1);
        auto& g = context.context();
        // Covers x 4 to 236 and y 4 to 100, leaving the lower 20 points of the canvas for the
        // tail. The path is kept because it is filled now and stroked at the end.
        Path balloon = roundedRect({4, 4, 232, 96}, 18);
        g.setFillColor(Color::rgba(0.2f, 0.05f, 0.35f, 0.92f));
        g.fillPath(balloon);
        Path tail;
        // The tail's base sits at 99, one point inside the balloon's bottom edge at 100, so no gap
        // can show between the two shapes. Its tip at x 120 is the middle of the canvas.
        tail.moveTo({104, 99});
        tail.lineTo({120, 118});
        tail.lineTo({136, 99});
        tail.closeSubpath();
        g.fillPath(tail);
        g.setStrokeColor(Color::white(1, 0.8f));
        g.setLineWidth(2);
        // Only the balloon is stroked, after both fills, so its rim runs on across the base of the
        // tail and the tail itself has none.
        g.strokePath(balloon);
        ok &= save(context, dir, "icon_popup");
    }

    // Tab icons: a plate with a glyph per state.
    const std::pair<const char*, const char*> tabs[] = {{"tab_explore", "\u2609"}, {"tab_search", "\u2315"}, {"tab_me", "\u263A"}};
    for (const auto& [name, glyph] : tabs) {
        // The empty suffix is the normal state, so its file carries the bare tab name.
        const std::pair<const char*, Color> states[] = {{"", Color::white(0.35f)}, {"_highlighted", darker(kTheme)}, {"_selected", kTheme}};
        for (const auto& [suffix, colour] : states) {
            ImageContext context({48, 48}, false, 1);
            auto& g = context.context();
            // The state colours the glyph itself and nothing is painted behind it. The text box is
            // 34 of the 48 points high, which keeps the lower 14 points clear.
            g.drawText(glyph, {0, 0, 48, 34}, Font::fontWithNameSize("DejaVuSans", 24), colour, TextAlignment::Center, 1);
            ok &= save(context, dir, std::string(name) + suffix);
        }
    }

    // The organizer's tab backgrounds ("icon_<tab>", with "_selected" and "_highlighted"): 64 x 43, a glyph over
    // a dark plate, the theme colour when selected.
    const std::pair<const char*, const char*> organizerTabs[] = {
        {"explore", "\u2609"}, {"create", "+"}, {"viewfinder", "\u25CE"}, {"search", "\u2315"}, {"profile", "\u263A"}};
    for (const auto& [name, glyph] : organizerTabs) {
        const std::pair<const char*, Color> states[] = {
            {"", Color::white(0.12f)}, {"_highlighted", darker(kTheme)}, {"_selected", kTheme}};
        for (const auto& [suffix, plate] : states) {
            ImageContext context({64, 43}, false, 1);
            auto& g = context.context();
            g.setFillColor(plate);
            // The plate fills the whole canvas with square corners, so neighbouring tabs can meet
            // without a gap.
            g.fillRect({0, 0, 64, 43});
            g.drawText(glyph, {0, 4, 64, 34}, Font::fontWithNameSize("DejaVuSans", 22), Color::whiteColor(),
                       TextAlignment::Center, 1);
            // These names share the "icon_" prefix with the button icons and with the guide's page
            // icons, and all land in one folder. A new tab must not repeat one of those names, or
            // the later picture would overwrite the earlier.
            ok &= save(context, dir, std::string("icon_") + name + suffix);
        }
    }

    // The launch picture the splash shows under its start video: the screen in the theme colour with the name.
    {
        ImageContext context({320, 568}, true, 1);
        auto& g = context.context();
        g.setFillColor(darker(kTheme));
        g.fillRect({0, 0, 320, 568});
        g.drawText("Lumora", {0, 250, 320, 60}, Font::fontWithNameSize("DejaVuSans-Bold", 40), Color::whiteColor(),
                   TextAlignment::Center, 1);
        ok &= save(context, dir, "Default-568h@2x");
    }

    // The browser's bar icons: a white chevron on nothing, for a dark toolbar.
    const std::pair<const char*, bool> chevrons[] = {{"back_icon", true}, {"forward_icon", false}};
    for (const auto& [name, back] : chevrons) {
        ImageContext context({24, 24}, false, 1);
        auto& g = context.context();
        Path chevron;
        // The two chevrons mirror each other about x = 12, the middle of the canvas: 15 pairs with
        // 9 and 7 with 17. The path is left open, since closing it would draw a triangle.
        chevron.moveTo({back ? 15.0f : 9.0f, 4});
        chevron.lineTo({back ? 7.0f : 17.0f, 12});
        chevron.lineTo({back ? 15.0f : 9.0f, 20});
        g.setStrokeColor(Color::whiteColor());
        g.setLineWidth(2.5f);
        g.strokePath(chevron);
        ok &= save(context, dir, name);
    }

    // Bread crumbs of the create steps: four dots, the step's one filled.
    for (int step = 1; step <= 4; ++step) {
        ImageContext context({100, 20}, false, 1);
        auto& g = context.context();
        for (int i = 1; i <= 4; ++i) {
            Path dot;
            // Four cells of 25 points share the 100-point width, so the centres fall at 12.5,
            // 37.5, 62.5 and 87.5. The end angle is two pi, a full circle; the same value draws
            // the other round shapes below.
            dot.addArc({12.5f + (i - 1) * 25.0f, 10}, 6, 0, 6.2831853f, false);
            dot.closeSubpath();
            if (i == step) {
                g.setFillColor(kTheme);
                g.fillPath(dot);
            } else {
                g.setStrokeColor(kTheme);
                g.setLineWidth(1.5f);
                g.strokePath(dot);
            }
        }
        // The same drawing is written under two names, so the four steps give eight files.
        ok &= save(context, dir, "breadcrumb_step_" + std::to_string(step));
        ok &= save(context, dir, "icon_breadcrumb" + std::to_string(step));
    }

    // Lists and the map: the table's fading strips, the picker's arrow, the channel tile's backdrop and following
    // dots, and the three map pins (own, followed, other) as drops whose point is the bottom middle.
    {
        ImageContext top({320, 24}, false, 1);
        // Both ends are white and only the alpha changes, from 0.9 at the top edge to 0 at the
        // bottom. The second list holds the positions of the colours along the line between the
        // two points.
        top.context().drawLinearGradient({Color::white(1, 0.9f), Color::white(1, 0)}, {0, 1}, {0, 0}, {0, 24});
        ok &= save(top, dir, "GradientOverlay_Top");
        ImageContext bottom({320, 24}, false, 1);
        // The strip above turned over: clear at the top and nearly solid at the bottom edge.
        bottom.context().drawLinearGradient({Color::white(1, 0), Color::white(1, 0.9f)}, {0, 1}, {0, 0}, {0, 24});
        ok &= save(bottom, dir, "GradientOverlay_Bottom");
        // Drawn at 2.8 pixels per point: 8 x 14 points.
        ImageContext arrow({8, 14}, false, 2.8f);
        // Coordinates stay in points whatever the scale is. The triangle points right and keeps
        // one point clear at the left, top and bottom.
        Path a;
        a.moveTo({1, 1});
        a.lineTo({7, 7});
        a.lineTo({1, 13});
        a.closeSubpath();
        arrow.context().setFillColor(kTheme);
        arrow.context().fillPath(a);
        ok &= save(arrow, dir, "channel_picker");
        ImageContext backdrop({100, 100}, false, 1);
        backdrop.context().drawLinearGradient({Color::white(0.85f), Color::white(0.7f)}, {0, 1}, {0, 0}, {0, 100});
        ok &= save(backdrop, dir, "icon_channel_bg");
        // A nimbo without a usable thumbnail: a grey tile with a small landscape mark.
        ImageContext placeholder({100, 100}, true, 1);
        placeholder.context().setFillColor(Color::white(0.78f));
        placeholder.context().fillRect({0, 0, 100, 100});
        Path hills;
        // Two peaks at (42, 44) and (66, 50) with a dip between them, standing on a common ground
        // line at y = 72.
        hills.moveTo({20, 72});
        hills.lineTo({42, 44});
        hills.lineTo({56, 60});
        hills.lineTo({66, 50});
        hills.lineTo({82, 72});
        hills.closeSubpath();
        placeholder.context().setFillColor(Color::white(0.6f));
        placeholder.context().fillPath(hills);
        ok &= save(placeholder, dir, "nimbo_placeholder");
        // The pull-to-refresh header's arrow, pointing down.
        ImageContext pull({30, 55}, false, 1);
        Path shaft;
        // Goes round the arrow from the top left: a shaft 6 points wide down to y = 36, then a
        // head 24 points wide ending in the tip at (15, 53), on the canvas's vertical centre line.
        shaft.moveTo({12, 2});
        shaft.lineTo({18, 2});
        shaft.lineTo({18, 36});
        shaft.lineTo({27, 36});
        shaft.lineTo({15, 53});
        shaft.lineTo({3, 36});
        shaft.lineTo({12, 36});
        shaft.closeSubpath();
        pull.context().setFillColor(Color::white(0.1f));
        pull.context().fillPath(shaft);
        ok &= save(pull, dir, "blackArrow");
        for (bool selected : {false, true}) {
            ImageContext dot({15, 15}, false, 1);
            Path circle;
            // Radius 6 in a 15-point canvas leaves 1.5 points on each side for the white rim. No
            // line width is set here, so the rim has the context's initial width.
            circle.addArc({7.5f, 7.5f}, 6, 0, 6.2831853f, false);
            circle.closeSubpath();
            dot.context().setFillColor(selected ? Color::rgba(0.2f, 0.75f, 0.3f) : Color::white(0.55f));
            dot.context().fillPath(circle);
            dot.context().setStrokeColor(Color::whiteColor());
            dot.context().strokePath(circle);
            ok &= save(dot, dir, selected ? "following_dot_selected" : "following_dot");
        }
        const std::pair<const char*, Color> pins[] = {{"pindrop_mynimbos", kTheme},
                                                      {"pindrop_following", Color::rgba(0.1f, 0.65f, 0.25f)},
                                                      {"pindrop_follow", Color::rgba(0.9f, 0.45f, 0.1f)}};
        for (const auto& [name, colour] : pins) {
            ImageContext pin({24, 36}, false, 1);
            auto& g = pin.context();
            Path drop;
            // The two angles give mirrored ends, near (3.4, 17.2) and (20.6, 17.1), a little below
            // the circle's centre. The line to (12, 35) and the closing line form the sides of the
            // point, so changing one angle alone would make the drop lopsided.
            drop.addArc({12, 12}, 10, 2.6f, 0.54f, false);
            drop.lineTo({12, 35});
            drop.closeSubpath();
            g.setFillColor(colour);
            g.fillPath(drop);
            g.setStrokeColor(Color::white(0.1f, 0.6f));
            g.strokePath(drop);
            Path eye;
            // The eye shares the centre of the round part and is painted last, over the fill and
            // the rim.
            eye.addArc({12, 12}, 4, 0, 6.2831853f, false);
            eye.closeSubpath();
            g.setFillColor(Color::whiteColor());
            g.fillPath(eye);
            ok &= save(pin, dir, name);
        }
    }

    // The first-launch help page (help page 0): a card as wide as a phone's page, closed by its app-scheme link.
    {
        std::ofstream page(dir + "/view_2.html");
        // The button colour #4b0082 is kTheme in hexadecimal (75, 0, 130). It is written out in
        // the page text, so a change of the theme colour has to be made here too.
        page << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Lumora</title></head>\n"
                "<body style=\"margin:0;width:300px;font-family:sans-serif;color:#333\">\n"
                "<div style=\"padding:16px;background:#fff\">\n<h2 style=\"margin:0 0 8px 0\">Welcome to Lumora</h2>\n"
                "<p>Point the camera at a tagged picture, object or place: its Nimbo appears over it.</p>\n"
                "<p>Press the help button at the top right for hints on every control.</p>\n"
                "<p><a id=\"close\" href=\"lumora://guide/close\" style=\"display:block;padding:12px;background:#4b0082;"
                "color:#fff;text-align:center;text-decoration:none\">Got it</a></p>\n</div>\n</body></html>\n";
        // A stream that could not be opened stays in its failed state through all the insertions,
        // so this one test covers opening as well.
        ok &= static_cast<bool>(page);
    }

    {
        // The screenshot watermark: a band in the theme colour with the kit's name, laid across the bottom of a saved
        // picture at the picture's width.
        ImageContext mark({320, 40}, false, 1);
        auto& g = mark.context();
        g.setFillColor(kTheme);
        g.fillRect({0, 0, 320, 40});
        g.drawText("Lumora", {0, 0, 320, 40}, Font::fontWithNameSize("DejaVuSans-Bold", 22), Color::whiteColor(),
                   TextAlignment::Center, 1);
        ok &= save(mark, dir, "watermark");
    }

    // The camera screen's view-target braces: four white corners framing the middle of the screen, on clear.
    for (const auto& [name, size] : {std::pair<const char*, Size>{"tracking_braces_iphone4", {320, 568}},
                                     std::pair<const char*, Size>{"tracking_braces_ipad", {768, 1024}}}) {
        ImageContext braces(size, false, 1);
        auto& g = braces.context();
        const float side = size.width * 0.7f, arm = side * 0.18f;
        const Rect r{(size.width - side) / 2, (size.height - side) / 2, side, side};
        g.setStrokeColor(Color::whiteColor());
        g.setLineWidth(size.width / 80);
        const Point corners[] = {{r.minX(), r.minY()}, {r.maxX(), r.minY()}, {r.maxX(), r.maxY()}, {r.minX(), r.maxY()}};
        for (const Point& c : corners) {
            // Turns both arms inwards: to the right from a left corner and to the left from a
            // right one, and likewise down and up. Comparing floats for equality works because the
            // corners were built from the very same minX and minY values.
            const float dx = c.x == r.minX() ? arm : -arm, dy = c.y == r.minY() ? arm : -arm;
            Path corner;
            // One stroke runs from arm to arm through the corner, so the two arms are joined there
            // instead of being two loose lines.
            corner.moveTo({c.x + dx, c.y});
            corner.lineTo(c);
            corner.lineTo({c.x, c.y + dy});
            g.strokePath(corner);
        }
        ok &= save(braces, dir, name);
    }

    // The first-time guide: per page a background (a dusk gradient in the page's colour), a foreground (a phone
    // showing the page's glyph, 1 : 1.775 like the pages' foreground frames) and an icon; the text container, the
    // log-in boxes' backdrop and the page dots (blip0 unlit, blip1-5 lit with their number).
    {
        // The name goes into the file names of the page's pictures and the colour tints all of
        // them. With icon false, as for the first and last page, no small page icon is written.
        struct GuidePage {
            const char* name;
            Color colour;
            const char* glyph;
            bool icon;
        };
        const GuidePage pages[] = {
            {"welcome", Color::rgba(0.29f, 0.0f, 0.51f), "L", false},
            {"identify", Color::rgba(0.05f, 0.45f, 0.55f), "\u25C9", true},
            {"viewfinder", Color::rgba(0.15f, 0.35f, 0.75f), "\u2316", true},
            {"follow", Color::rgba(0.1f, 0.55f, 0.25f), "+", true},
            {"create", Color::rgba(0.8f, 0.4f, 0.1f), "\u270E", true},
            {"login", Color::rgba(0.35f, 0.1f, 0.4f), "\u263A", false},
        };
        for (const GuidePage& page : pages) {
            // Inside this loop the name background means the canvas and hides the helper function
            // of that name; icon does the same further down.
            ImageContext background({320, 568}, true, 1);
            auto& b = background.context();
            b.drawLinearGradient({page.colour, Color::white(0.05f)}, {0, 1}, {0, 0}, {0, 568});
            b.setStrokeColor(Color::white(1, 0.08f));
            b.setLineWidth(1);
            // Fourteen faint slanted lines, from y = 40 to y = 560 at the left edge, each rising
            // 60 points towards the right. The first one leaves the canvas at the top, ending at y
            // = -20.
            for (float y = 40; y < 568; y += 40) {
                Path line;
                line.moveTo({0, y});
                line.lineTo({320, y - 60});
                b.strokePath(line);
            }
            ok &= saveJPEG(background, dir, std::string("background_") + page.name + ".jpg");

            ImageContext foreground({180, 320}, false, 1);
            auto& f = foreground.context();
            f.setFillColor(Color::white(0.08f, 0.95f));
            f.fillPath(roundedRect({6, 6, 168, 308}, 22));
            f.setFillColor(lighter(page.colour));
            // The lit screen lies 10 points inside the phone at the sides, 30 at the top and 38 at
            // the bottom, which leaves a thicker chin as on a phone with a button.
            f.fillPath(roundedRect({16, 36, 148, 240}, 6));
            f.setStrokeColor(Color::white(1, 0.9f));
            f.setLineWidth(3);
            // Traces the phone's own outline, so half of the 3-point rim falls outside the body;
            // the 6-point margin of the canvas has room for it.
            f.strokePath(roundedRect({6, 6, 168, 308}, 22));
            f.drawText(page.glyph, {16, 36, 148, 240}, Font::fontWithNameSize("DejaVuSans-Bold", 72), Color::whiteColor(),
                       TextAlignment::Center, 1);
            ok &= save(foreground, dir, std::string("foreground_") + page.name);

            if (page.icon) {
                ImageContext icon({32, 32}, false, 1);
                auto& g = icon.context();
                g.setFillColor(page.colour);
                g.fillPath(roundedRect({1, 1, 30, 30}, 7));
                g.drawText(page.glyph, {0, 0, 32, 32}, Font::fontWithNameSize("DejaVuSans-Bold", 17), Color::whiteColor(),
                           TextAlignment::Center, 1);
                // The "_page" ending keeps these apart from the organizer's tabs: icon_create.png
                // and icon_viewfinder.png were written earlier in this run and would otherwise be
                // replaced.
                ok &= save(icon, dir, std::string("icon_") + page.name + "_page");
            }
        }

        ImageContext container({300, 80}, false, 1);
        container.context().setFillColor(Color::white(0.0f, 0.55f));
        // The half-point inset recurs in the boxes here and in the text-button backgrounds; it
        // keeps the shape's edge off the border of the canvas.
        container.context().fillPath(roundedRect({0.5f, 0.5f, 299, 79}, 8));
        ok &= save(container, dir, "text_container");
        ImageContext box({280, 70}, false, 1);
        box.context().setFillColor(Color::white(0.0f, 0.5f));
        box.context().fillPath(roundedRect({0.5f, 0.5f, 279, 69}, 8));
        box.context().setStrokeColor(Color::white(1, 0.3f));
        box.context().strokePath(roundedRect({0.5f, 0.5f, 279, 69}, 8));
        ok &= save(box, dir, "login_textcontainer");

        for (int n = 0; n <= 5; ++n) {
            ImageContext blip({28, 24}, false, 1);
            auto& g = blip.context();
            Path dot;
            dot.addArc({14, 12}, 7, 0, 6.2831853f, false);
            dot.closeSubpath();
            // Only zero is special: it gets a faint fill with a brighter ring, while 1 to 5 share
            // the solid white dot and differ in file name.
            if (n == 0) {
                g.setFillColor(Color::white(1, 0.2f));
                g.fillPath(dot);
                g.setStrokeColor(Color::white(1, 0.7f));
                g.setLineWidth(1.5f);
                g.strokePath(dot);
            } else {
                g.setFillColor(Color::whiteColor());
                g.fillPath(dot);
            }
            ok &= save(blip, dir, "blip" + std::to_string(n));
        }
    }

    // The image cropper and the trigger capture: the crop frame (stretched about its middle pixel), the crop
    // button's camera in its states and glow levels, and the three-level quality gauge.
    {
        ImageContext frame({33, 33}, false, 1);
        auto& g = frame.context();
        g.setStrokeColor(Color::white(1, 0.9f));
        g.setLineWidth(2);
        // The thin frame runs from 7 to 26 on both axes. The middle row and column, pixel 16,
        // cross nothing but this line, so stretching there lengthens the edges and leaves the
        // corners as they are.
        g.strokePath(roundedRect({7, 7, 19, 19}, 1));
        g.setFillColor(Color::whiteColor());
        // Eight bars, two for each corner, 10 long and 4 thick. They end at 13 and start again at
        // 20, which keeps them clear of the middle pixel; moving one across it would smear that
        // bar when the frame is stretched.
        for (const Rect& r : {Rect{3, 3, 10, 4}, Rect{3, 3, 4, 10}, Rect{20, 3, 10, 4}, Rect{26, 3, 4, 10},
                              Rect{3, 26, 10, 4}, Rect{3, 20, 4, 10}, Rect{20, 26, 10, 4}, Rect{26, 20, 4, 10}})
            g.fillRect(r);
        ok &= save(frame, dir, "resizebox");

        struct Camera {
            const char* name;
            Color body;
            float glow; // alpha of the halo, 0 for none
        };
        const Camera cameras[] = {{"camera_normal", Color::white(0.92f), 0},
                                  {"camera_pressed", Color::white(0.6f), 0},
                                  {"camera_pressed_glow", Color::white(0.6f), 0.9f},
                                  {"camera_min_glow", Color::white(0.92f), 0.25f},
                                  {"camera_max_glow", Color::white(0.92f), 0.95f}};
        for (const Camera& camera : cameras) {
            ImageContext context({45, 45}, false, 1);
            auto& c = context.context();
            // The halo has to be painted before the camera so that it shows only around it. Its
            // radius of 21 leaves 1.5 points to the edge of the 45-point canvas.
            if (camera.glow > 0) {
                Path halo;
                halo.addArc({22.5f, 22.5f}, 21, 0, 6.2831853f, false);
                halo.closeSubpath();
                c.setFillColor(Color::rgba(0.3f, 0.95f, 0.4f, camera.glow));
                c.fillPath(halo);
            }
            c.setFillColor(camera.body);
            c.fillPath(roundedRect({8, 14, 29, 20}, 4));
            // The hump on top reaches down to y = 15, one point into the body that starts at 14,
            // so the two fills join without a seam.
            c.fillRect({16, 10, 13, 5});
            Path lens;
            // Centred on the body: 8 + 29 / 2 = 22.5 across and 14 + 20 / 2 = 24 down.
            lens.addArc({22.5f, 24}, 6.5f, 0, 6.2831853f, false);
            lens.closeSubpath();
            c.setFillColor(Color::white(0.15f));
            c.fillPath(lens);
            ok &= save(context, dir, camera.name);
        }

        ImageContext light({200, 24}, false, 1);
        auto& t = light.context();
        const Color lamps[3] = {Color::rgba(0.85f, 0.15f, 0.1f), Color::rgba(0.95f, 0.75f, 0.1f),
                                Color::rgba(0.15f, 0.75f, 0.25f)};
        for (int i = 0; i < 3; ++i) {
            t.setFillColor(lamps[i]);
            // The lamps start at x = 1, 67 and 133, each 64 wide with a gap of 2, and the last
            // ends at 197 of 200. A radius of half the 12-point height gives them round ends. They
            // stand in the order red, yellow, green.
            t.fillPath(roundedRect({1.0f + i * 66.0f, 6, 64, 12}, 6));
        }
        ok &= save(light, dir, "trafficlight");
    }

    // The audio mode's speech bubbles: a white balloon with a grey rim and its tail on one side, the tail kept
    // inside the corners that do not stretch (the caps the bubble uses for each side).
    {
        // The tail lists one base point, the tip, and the other base point. Both base points must
        // lie inside the body, one point in here: for the south bubbles the body ends at y = 64
        // and the base is at 63. In the flipped bubbles the tail is mirrored along its side, for
        // example the tip at x 84 instead of 16 in a 100-point width.
        struct BubbleArt {
            const char* name;
            Size size;
            Rect body;
            Point tail[3];
        };
        const BubbleArt bubbles[] = {
            {"talkbubble_north_flipped", {100, 100}, {2, 16, 96, 82}, {{62, 17}, {84, 1}, {80, 17}}},
            {"talkbubble_north", {100, 90}, {2, 16, 96, 72}, {{20, 17}, {16, 1}, {38, 17}}},
            {"talkbubble_south_flipped", {100, 80}, {2, 2, 96, 62}, {{62, 63}, {84, 79}, {80, 63}}},
            {"talkbubble_south", {100, 80}, {2, 2, 96, 62}, {{20, 63}, {16, 79}, {38, 63}}},
            {"talkbubble_east", {80, 90}, {2, 2, 62, 86}, {{63, 10}, {79, 14}, {63, 28}}},
            {"talkbubble_east_flipped", {80, 90}, {2, 2, 62, 86}, {{63, 62}, {79, 76}, {63, 80}}},
            {"talkbubble_west", {80, 90}, {16, 2, 62, 86}, {{17, 10}, {1, 14}, {17, 28}}},
            {"talkbubble_west_flipped", {80, 90}, {16, 2, 62, 86}, {{17, 62}, {1, 76}, {17, 80}}},
        };
        for (const BubbleArt& b : bubbles) {
            ImageContext context(b.size, false, 1);
            auto& g = context.context();
            Path body = roundedRect(b.body, 14);
            Path tail;
            tail.moveTo(b.tail[0]);
            tail.lineTo(b.tail[1]);
            tail.lineTo(b.tail[2]);
            tail.closeSubpath();
            g.setStrokeColor(Color::white(0.45f));
            g.setLineWidth(3);
            // Both outlines are stroked before either shape is filled. The fills then cover the
            // inner half of the strokes and the lines where tail and body meet, so the two read as
            // one balloon with a rim about 1.5 wide. Filling before stroking would leave a line
            // across the base of the tail.
            g.strokePath(body);
            g.strokePath(tail);
            g.setFillColor(Color::white(1, 0.96f));
            g.fillPath(body);
            g.fillPath(tail);
            ok &= save(context, dir, b.name);
        }
    }

    // The audio mode's image buttons: a plate with a glyph, pressed in the theme colour; the cursor/rotate pair is
    // the one that toggles. Each at 40 points and, for tablets, at twice the pixels ("@2x").
    {
        // The pressed name is written out in full because its ending differs from button to
        // button: "_selected" for some, "_sel" for others.
        struct ButtonArt {
            const char* name;
            const char* pressed;
            const char* glyph;
        };
        const ButtonArt buttons[] = {
            {"add", "add_selected", "+"},
            {"cancel", "cancel_selected", "\u2715"},
            {"map", "map_sel", "\u25CE"},
            {"newhappen", "newhappen_sel", "\u2726"},
            {"channel", "channel_sel", "\u2261"},
            {"info", "info_sel", "i"},
            {"facebooktwitter", "facebooktwitter_sel", "\u2197"},
            {"trash", "trash_sel", "\u2717"},
            {"rating", "rating_sel", "\u2605"},
            {"direction", "direction_sel", "\u27A4"},
            {"minus", "minus_sel", "\u2212"},
            {"cursor", "cursor_selected", "\u2196"},
            {"rotate", "rotate_selected", "\u21BB"},
            {"happening", "happening_sel", "\u25C9"},
            {"screenshot", "screenshot_selected", "\u25A3"},
        };
        // Draws the same design as icon(), but with a round plate and a chosen scale. The drawing
        // stays in 40-point coordinates, so scale 2 gives the same picture at 80 x 80 pixels. The
        // folder is captured by reference from main.
        auto plate = [&](const std::string& name, const char* glyph, const Color& colour, float scale) {
            ImageContext context({40, 40}, false, scale);
            auto& g = context.context();
            g.setFillColor(colour);
            g.fillPath(roundedRect({2, 2, 36, 36}, 18));
            g.setStrokeColor(Color::white(1, 0.85f));
            g.setLineWidth(1.5f);
            // The radius is again half the side, 34.5 / 2 = 17.25, so the rim is a circle that
            // stays within the plate's edge.
            g.strokePath(roundedRect({2.75f, 2.75f, 34.5f, 34.5f}, 17.25f));
            g.drawText(glyph, {0, 0, 40, 40}, Font::fontWithNameSize("DejaVuSans-Bold", 20), Color::whiteColor(),
                       TextAlignment::Center, 1);
            return save(context, dir, name);
        };
        const Color normal = Color::white(0.15f, 0.75f);
        for (const ButtonArt& b : buttons)
            for (const auto& [suffix, scale] : {std::pair<const char*, float>{"", 1}, {"@2x", 2}}) {
                ok &= plate(std::string(b.name) + suffix, b.glyph, normal, scale);
                ok &= plate(std::string(b.pressed) + suffix, b.glyph, kTheme, scale);
            }
    }

    // Comes after the last picture. The unnamed stream is closed at the end of this statement, so
    // the stamp is finished before main returns.
    std::ofstream(dir + "/stamp") << "drawn\n";
    return ok ? 0 : 1;
}

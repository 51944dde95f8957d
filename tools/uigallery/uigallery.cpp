// lumora-ui-gallery: the toolkit's sheet (buttons in their states, HUDs, bubble, rounded view, ticker title,
// toolbar), or the page of lists, forms and the map, in a window a person can look at, or drawn headless into a PNG.
//
//     lumora-ui-gallery [--page sheet|lists]             a window on $DISPLAY; closing it ends the program
//     lumora-ui-gallery [--page sheet|lists] --png FILE  the page as a PNG, no display needed

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Kit/LumoraKit/Controls/testsupport/gallerysheet.h"
#include "Kit/LumoraKit/Controls/testsupport/listsgallery.h"
#include "platform/ui/window.h"
#include "tools/modelbuilder/toolfiles.h"

using namespace platform::ui;

namespace {

void printHelp() {
    std::printf("usage: lumora-ui-gallery [--page sheet|lists] [--png FILE]\n"
                "\n"
                "Shows the toolkit's sheet (the buttons in their states, HUDs, the talk bubble, a rounded view, the\n"
                "ticker-tape title and the my-nimbos toolbar) in a window on $DISPLAY; closing it ends the program.\n"
                "  --page lists  shows the lists, forms and map page instead of the sheet.\n"
                "  --png FILE  draws the page into the PNG file FILE instead, with no display needed.\n"
                "  --help      this text.\n"
                "\n"
                "Exit status: 0 when the window was closed or the PNG written, 1 when there is no display or the\n"
                "file could not be written (the message names it and why), 2 for a usage error.\n");
}

} // namespace

int main(int argc, char** argv) {
    using namespace lumora::tools;
    if (askedForHelp(argc, argv)) {
        printHelp();
        return kExitHandled;
    }
    std::string png, page = "sheet";
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--png") {
                png = optionValue(argc, argv, i);
                refuseOptionAsName("--png", png);
            } else if (arg == "--page") {
                page = optionValue(argc, argv, i);
                if (page != "sheet" && page != "lists")
                    throw UsageError("--page: '" + page + "' is not a page (the pages are sheet and lists)");
            } else {
                throw UsageError("unknown argument '" + arg + "'");
            }
        }
    } catch (const UsageError& e) {
        return reportUsageError("lumora-ui-gallery", e.what());
    }
    if (!png.empty()) {
        try {
            checkOutputFile(png); // the reason a file cannot be written, before drawing
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lumora-ui-gallery: %s\n", e.what());
            return kExitFailed;
        }
    }
    GallerySheet sheet;
    ListsGallery lists;
    if (page == "lists")
        lists = buildListsGallery();
    else
        sheet = buildGallerySheet();
    const std::shared_ptr<View> view = page == "lists" ? lists.view : sheet.view;
    if (!png.empty()) {
        if (!view->snapshotToPng(png)) {
            std::fprintf(stderr, "lumora-ui-gallery: cannot write %s\n", png.c_str());
            return kExitFailed;
        }
        std::printf("%s\n", png.c_str());
        return kExitHandled;
    }
    if (!Toolkit::initialize()) {
        std::fprintf(stderr, "lumora-ui-gallery: no display (set DISPLAY, or use --png FILE)\n");
        return kExitFailed;
    }
    auto window = std::make_shared<Window>(view->frame());
    window->addSubview(view);
    window->onClose = [] { Toolkit::stop(); };
    window->makeKeyAndVisible();
    Toolkit::run();
    return kExitHandled;
}

// lumora-ui-gallery: the toolkit's sheet (buttons in their states, HUDs, bubble, rounded view, ticker title,
// toolbar) in a window a person can look at, or drawn headless into a PNG.
//
//     lumora-ui-gallery             a window on $DISPLAY; closing it ends the program
//     lumora-ui-gallery --png FILE  the sheet as a PNG, no display needed

#include <cstdio>
#include <cstring>
#include <string>

#include "Kit/LumoraKit/Controls/testsupport/gallerysheet.h"
#include "platform/ui/window.h"

using namespace platform::ui;

int main(int argc, char** argv) {
    std::string png;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
            png = argv[++i];
        } else {
            std::fprintf(stderr, "usage: lumora-ui-gallery [--png FILE]\n");
            return 2;
        }
    }
    GallerySheet sheet = buildGallerySheet();
    if (!png.empty()) {
        if (!sheet.view->snapshotToPng(png)) {
            std::fprintf(stderr, "lumora-ui-gallery: cannot write %s\n", png.c_str());
            return 1;
        }
        std::printf("%s\n", png.c_str());
        return 0;
    }
    if (!Toolkit::initialize()) {
        std::fprintf(stderr, "lumora-ui-gallery: no display (set DISPLAY, or use --png FILE)\n");
        return 1;
    }
    auto window = std::make_shared<Window>(sheet.view->frame());
    window->addSubview(sheet.view);
    window->onClose = [] { Toolkit::stop(); };
    window->makeKeyAndVisible();
    Toolkit::run();
    return 0;
}

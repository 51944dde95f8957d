// lumora-ui-gallery: the toolkit's sheet (buttons in their states, HUDs, bubble, rounded view, ticker title,
// toolbar), or the page of lists, forms and the map, in a window a person can look at, or drawn headless into a PNG.
//
//     lumora-ui-gallery [--page sheet|lists]             a window on $DISPLAY; closing it ends the program
//     lumora-ui-gallery [--page sheet|lists] --png FILE  the page as a PNG, no display needed

#include <cstdio>
#include <cstring>
#include <string>

#include "Kit/LumoraKit/Controls/testsupport/gallerysheet.h"
#include "Kit/LumoraKit/Controls/testsupport/listsgallery.h"
#include "platform/ui/window.h"

using namespace platform::ui;

int main(int argc, char** argv) {
    std::string png, page = "sheet";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
            png = argv[++i];
        } else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "sheet") == 0 || std::strcmp(argv[i + 1], "lists") == 0)) {
            page = argv[++i];
        } else {
            std::fprintf(stderr, "usage: lumora-ui-gallery [--page sheet|lists] [--png FILE]\n");
            return 2;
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
            return 1;
        }
        std::printf("%s\n", png.c_str());
        return 0;
    }
    if (!Toolkit::initialize()) {
        std::fprintf(stderr, "lumora-ui-gallery: no display (set DISPLAY, or use --png FILE)\n");
        return 1;
    }
    auto window = std::make_shared<Window>(view->frame());
    window->addSubview(view);
    window->onClose = [] { Toolkit::stop(); };
    window->makeKeyAndVisible();
    Toolkit::run();
    return 0;
}

// The picker's default chooser on a display of the test's own: the desktop's file chooser opens over the kit's
// window; a path typed into it with real key presses comes back to the picker as the chosen picture; Escape gives a
// cancel.
#include "platform/ui/imagepicker.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/ui/graphics.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace platform::ui {
namespace {

namespace fs = std::filesystem;

class Recorder : public ImagePickerControllerDelegate {
public:
    void imagePickerControllerDidFinishPickingMediaWithInfo(ImagePickerController&, const MediaInfo& info) override {
        picked.push_back(info);
    }
    void imagePickerControllerDidCancel(ImagePickerController&) override { ++cancels; }
    std::vector<MediaInfo> picked;
    int cancels = 0;
};

// Whether the desktop's file chooser is up and has the keyboard.
bool chooserIsActive() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
        const bool active = GTK_IS_FILE_CHOOSER(window) && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
                            gtk_window_is_active(window);
        g_object_unref(window);
        if (active)
            return true;
    }
    return false;
}

TEST(ImagePickerUiTest, TheDesktopsFileChooserHandsOverTheTypedPictureOrACancel) {
    // The chooser keeps its settings in memory, not in the user's settings.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    std::string error;
    auto* display = testing::VirtualDisplay::sharedWithToolkit(&error);
    ASSERT_NE(display, nullptr) << error;
    MediaChooser::setShared(nullptr); // the desktop's own
    const fs::path folder = fs::temp_directory_path() / ("lumora-chooser-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path picture = folder / "poster.png";
    {
        auto png = Image::create(32, 24, Image::Format::RGBX)->pngRepresentation();
        std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    }

    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    int x = 0, y = 0;
    ASSERT_TRUE(waitUntil([&] { return window->screenOrigin(x, y); }, 10));
    auto recorder = std::make_shared<Recorder>();

    struct Case {
        const char* label;
        bool choose;
    };
    for (const Case& c : {Case{"a typed path", true}, Case{"escape", false}}) {
        SCOPED_TRACE(c.label);
        recorder->picked.clear();
        recorder->cancels = 0;
        auto picker = std::make_shared<ImagePickerController>();
        picker->setMediaTypes({kUTTypeImage, kUTTypeMovie});
        picker->setDelegate(recorder);
        root->presentViewController(picker, false);
        // The chooser's window comes up and takes the keyboard.
        ASSERT_TRUE(waitUntil(chooserIsActive, 20));
        Toolkit::pump(0.3);
        if (c.choose) {
            ASSERT_TRUE(display->typeText(picture.string()));
            Toolkit::pump(0.5);
            ASSERT_TRUE(display->pressKey("Return"));
        } else {
            ASSERT_TRUE(display->pressKey("Escape"));
        }
        ASSERT_TRUE(waitUntil([&] { return !recorder->picked.empty() || recorder->cancels > 0; }, 20));
        if (c.choose) {
            ASSERT_EQ(recorder->picked.size(), 1u);
            auto image = std::any_cast<std::shared_ptr<Image>>(recorder->picked[0].at(kImagePickerControllerOriginalImage));
            ASSERT_TRUE(image);
            EXPECT_EQ(image->pixelWidth(), 32);
        } else {
            EXPECT_EQ(recorder->cancels, 1);
        }
        root->dismissViewController(false);
    }
    window->setVisible(false);
    fs::remove_all(folder);
}

} // namespace
} // namespace platform::ui

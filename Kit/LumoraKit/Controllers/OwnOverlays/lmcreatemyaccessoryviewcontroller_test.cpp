// The own-overlay upload screen against the local content service: a picture goes up at once, a video of at most
// 20 MiB becomes a local-only placeholder with its data kept on the phone; a video one byte larger, a file that is
// gone or that is no video is refused with a message and nothing reaches the service; a dropped connection leaves
// the screen ready for another try; an overlay the service made whose creation then failed on the phone is taken
// back again.
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmcreatemyaccessoryviewcontroller.h"

#include <filesystem>
#include <fstream>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "tools/contentservice/seed.h"

namespace {

namespace fs = std::filesystem;
using lmactionstest::DataActionsTest;
using platform::testing::pumpUntil;
using platform::ui::Image;

constexpr std::uintmax_t kLimit = LMCreateMyAccessoryViewController::kMaxVideoBytes;

class Reports : public LMCreateMyAccessoryViewControllerDelegate {
public:
    void createMyAccessoryViewControllerDidfinishFinishedWithOverlay(LMCreateMyAccessoryViewController&, bool finished,
                                                                     const std::shared_ptr<LKOverlay>& overlay) override {
        calls.push_back({finished, overlay});
    }
    struct Call {
        bool finished;
        std::shared_ptr<LKOverlay> overlay;
    };
    std::vector<Call> calls;
};

// A real video padded to exactly `bytes` with a trailing free box whose body is a hole in the file: the container
// stays valid and the padding takes no disk.
void writePaddedVideo(const fs::path& target, std::uintmax_t bytes) {
    const fs::path source = fs::path(LUMORA_MEDIA_FIXTURES) / "rgb.mp4";
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    const std::uintmax_t size = fs::file_size(target);
    ASSERT_GT(bytes, size + 8);
    const std::uint32_t box = static_cast<std::uint32_t>(bytes - size);
    const unsigned char header[8] = {static_cast<unsigned char>(box >> 24), static_cast<unsigned char>(box >> 16),
                                     static_cast<unsigned char>(box >> 8), static_cast<unsigned char>(box), 'f', 'r',
                                     'e', 'e'};
    {
        std::ofstream out(target, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(header), 8);
    }
    fs::resize_file(target, bytes);
    ASSERT_EQ(fs::file_size(target), bytes);
}

class LMCreateMyAccessoryViewControllerTest : public DataActionsTest {
protected:
    void SetUp() override {
        DataActionsTest::SetUp();
        m_folder = fs::path(m_dataManager->storagePath()) / "picked-by-test";
        fs::create_directories(m_folder);
    }

    std::shared_ptr<LMCreateMyAccessoryViewController> open(std::shared_ptr<LMCreateMyAccessoryViewController> screen) {
        screen->setDataManagerForTesting([this] { return m_dataManager; });
        screen->setDelegate(m_reports);
        screen->view();
        screen->viewWillAppear(false);
        return screen;
    }
    static std::shared_ptr<Image> picture() {
        auto grey = lumora::contentservice::triggerPicture(11, 160, 120);
        return Image::imageWithData(lumora::contentservice::encodePng(160, 120, 1, grey.pixels));
    }
    void finish(LMCreateMyAccessoryViewController& screen) {
        screen.finishButton()->sendActionsForControlEvents(platform::ui::ControlEventTouchUpInside);
    }
    // Finish, then wait for the upload's end (or for the refusal, which starts nothing).
    void finishAndWait(LMCreateMyAccessoryViewController& screen) {
        finish(screen);
        ASSERT_TRUE(pumpUntil([&] { return !screen.addOverlayAction(); }));
    }
    std::size_t requestsToAdd() const {
        return requestsTo("/augmentation/add") + requestsTo("/augmentation/addPlaceholder");
    }
    // The user's overlays as the service lists them.
    std::vector<std::shared_ptr<LKOverlay>> serviceOverlays() {
        auto download = LMActionDownloadMyOverlays::create(m_outcomes);
        EXPECT_TRUE(run(download)) << errorText();
        const auto* list = resultAs<std::vector<std::shared_ptr<LKOverlay>>>();
        return list ? *list : std::vector<std::shared_ptr<LKOverlay>>{};
    }

    std::shared_ptr<Reports> m_reports = std::make_shared<Reports>();
    fs::path m_folder;
};

TEST_F(LMCreateMyAccessoryViewControllerTest, APictureWithNoNameIsUploadedAtOnceAndTheReturnKeyActsAsFinish) {
    auto screen = open(LMCreateMyAccessoryViewController::createWithImage(picture()));
    EXPECT_EQ(screen->nameTextView()->placeholder, "Name (optional)");
    EXPECT_EQ(screen->title(), "Create Overlay");
    // The name field under a 10-point padding (2 more at the top), Finish 40 high, right-aligned, 30 below it.
    EXPECT_EQ(screen->nameTextView()->frame(), (platform::ui::Rect{10, 12, 300, 45}));
    const float ratio = screen->finishButton()->recommendedAspectRatio();
    ASSERT_GT(ratio, 0);
    EXPECT_EQ(screen->finishButton()->frame(), (platform::ui::Rect{310 - 40 / ratio, 87, 40 / ratio, 40}));
    const std::size_t before = requestsTo("/augmentation/add");
    ASSERT_TRUE(screen->nameTextView()->shouldReturn);
    EXPECT_TRUE(screen->textFieldShouldReturn(*screen->nameTextView()));
    ASSERT_TRUE(screen->addOverlayAction());
    // A second Finish while the upload runs changes nothing.
    finish(*screen);
    ASSERT_TRUE(pumpUntil([&] { return !screen->addOverlayAction(); }));
    EXPECT_EQ(requestsTo("/augmentation/add"), before + 1);
    ASSERT_EQ(m_reports->calls.size(), 1u) << screen->lastMessage();
    EXPECT_TRUE(m_reports->calls[0].finished);
    ASSERT_TRUE(m_reports->calls[0].overlay && m_reports->calls[0].overlay->uuid);
    EXPECT_FALSE(m_reports->calls[0].overlay->localOnly);
    EXPECT_EQ(m_reports->calls[0].overlay->name.value_or("?"), "");
    EXPECT_TRUE(m_dataManager->database()->selectOverlayWithId(*m_reports->calls[0].overlay->uuid));
    EXPECT_TRUE(screen->lastMessage().empty());
}

TEST_F(LMCreateMyAccessoryViewControllerTest, PickedFilesAreRefusedWithAMessageAndNothingReachesTheServiceUnlessSound) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make; // writes the picked file (or leaves it away)
        bool accepted;
        const char* message; // when refused
    };
    const Case cases[] = {
        {"a video of exactly 20,971,520 bytes", [](const fs::path& p) { writePaddedVideo(p, kLimit); }, true, ""},
        {"a video of 20,971,521 bytes", [](const fs::path& p) { writePaddedVideo(p, kLimit + 1); }, false,
         "Sorry, this video is too large to use to add an Overlay"},
        {"a video that was removed before Finish",
         [](const fs::path& p) {
             writePaddedVideo(p, kLimit);
             fs::remove(p);
         },
         false, "The picked video is no longer there"},
        {"a text file picked as a video",
         [](const fs::path& p) { std::ofstream(p) << "not a video at all\n"; }, false, "This video cannot be read"},
        {"a folder picked as a video", [](const fs::path& p) { fs::create_directories(p); }, false,
         "This video cannot be read"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path picked = m_folder / ("picked-" + std::to_string(++n) + ".mp4");
        c.make(picked);
        m_reports->calls.clear();
        const std::size_t before = requestsToAdd();
        const std::size_t placeholdersBefore = requestsTo("/augmentation/addPlaceholder");
        const std::size_t overlaysBefore = serviceOverlays().size();
        auto screen = open(LMCreateMyAccessoryViewController::createWithVideoURL(picked.string()));
        finishAndWait(*screen);
        if (c.accepted) {
            ASSERT_EQ(m_reports->calls.size(), 1u);
            const auto& overlay = m_reports->calls[0].overlay;
            ASSERT_TRUE(overlay && overlay->uuid);
            EXPECT_TRUE(overlay->localOnly);
            EXPECT_EQ(overlay->name.value_or(""), "Phone placeholder video");
            EXPECT_EQ(requestsTo("/augmentation/addPlaceholder"), placeholdersBefore + 1);
            const auto kept = m_dataManager->placeheldAugDataPathForAugId(*overlay->uuid);
            ASSERT_TRUE(kept);
            EXPECT_EQ(fs::file_size(*kept), kLimit) << "the whole video is kept for its later upload";
            EXPECT_EQ(serviceOverlays().size(), overlaysBefore + 1);
        } else {
            EXPECT_TRUE(m_reports->calls.empty());
            EXPECT_EQ(screen->lastMessage(), c.message);
            EXPECT_EQ(requestsToAdd(), before) << "nothing was sent";
            EXPECT_EQ(serviceOverlays().size(), overlaysBefore);
        }
        // No private copy outlives the attempt.
        std::error_code ec;
        const fs::path staging = fs::path(m_dataManager->storagePath()) / "staging";
        EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging, ec));
    }
}

TEST_F(LMCreateMyAccessoryViewControllerTest, ADroppedConnectionKeepsTheScreenForAnotherTry) {
    struct Case {
        const char* label;
        bool video;
        const char* path; // the request whose reply is cut
    };
    const Case cases[] = {
        {"a picture", false, "/augmentation/add"},
        {"a video", true, "/augmentation/addPlaceholder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_reports->calls.clear();
        const std::string name = std::string("Dropped ") + c.label;
        std::shared_ptr<LMCreateMyAccessoryViewController> screen;
        if (c.video) {
            const fs::path picked = m_folder / "dropped.mp4";
            writePaddedVideo(picked, 1 << 20);
            screen = open(LMCreateMyAccessoryViewController::createWithVideoURL(picked.string()));
        } else {
            screen = open(LMCreateMyAccessoryViewController::createWithImage(picture()));
        }
        screen->nameTextView()->setText(name);
        content().cutReplyAfter(c.path, 10);
        finishAndWait(*screen);
        EXPECT_TRUE(m_reports->calls.empty());
        EXPECT_EQ(screen->lastMessage(), "Upload failed");
        EXPECT_EQ(screen->nameTextView()->text(), name);
        EXPECT_TRUE(screen->image() || screen->videoUrl());
        // Finish again: this time it goes through.
        finishAndWait(*screen);
        ASSERT_EQ(m_reports->calls.size(), 1u);
        EXPECT_TRUE(m_reports->calls[0].finished);
        EXPECT_EQ(m_reports->calls[0].overlay->name.value_or(""), name);
        // What the service holds for the user: the overlay of the second try, and whatever the first made before
        // its reply was cut (the phone never heard of that one).
        std::size_t made = 0;
        for (const auto& overlay : serviceOverlays())
            made += overlay->name.value_or("") == name;
        RecordProperty(c.video ? "videoPlaceholdersOnTheService" : "picturesOnTheService", static_cast<int>(made));
        EXPECT_GE(made, 1u);
    }
}

TEST_F(LMCreateMyAccessoryViewControllerTest, APlaceholderWhoseDataCouldNotBeKeptIsTakenBackFromTheService) {
    const fs::path picked = m_folder / "clip.mp4";
    writePaddedVideo(picked, 4 << 20);
    auto screen = open(LMCreateMyAccessoryViewController::createWithVideoURL(picked.string()));
    // The placeholder's data cannot be stored: its folder name is taken by a file.
    const fs::path placeheld = fs::path(m_dataManager->storagePath()) / "placeheldaugdata";
    fs::remove_all(placeheld);
    std::ofstream(placeheld) << "in the way";
    const std::size_t overlaysBefore = serviceOverlays().size();
    finishAndWait(*screen);
    EXPECT_TRUE(m_reports->calls.empty());
    EXPECT_EQ(screen->lastMessage(), "Upload failed");
    EXPECT_EQ(requestsTo("/augmentation/addPlaceholder"), 1u);
    // The service made a placeholder; it goes again, and so does its row.
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("/augmentation/remove") == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return serviceOverlays().size() == overlaysBefore; }));
    ASSERT_TRUE(run(LMActionGetLocalOverlayIds::create(m_outcomes)));
    const auto* localIds = resultAs<std::vector<std::string>>();
    ASSERT_TRUE(localIds);
    EXPECT_TRUE(localIds->empty());
    fs::remove(placeheld);
}

TEST_F(LMCreateMyAccessoryViewControllerTest, BackDuringAnUploadReportsAtOnceAndReleasingTheScreenCancelsIt) {
    auto screen = open(LMCreateMyAccessoryViewController::createWithImage(picture()));
    content().stall("/augmentation/add", 1500);
    finish(*screen);
    auto running = screen->addOverlayAction();
    ASSERT_TRUE(running);
    screen->backButton()->sendActionsForControlEvents(platform::ui::ControlEventTouchUpInside);
    ASSERT_EQ(m_reports->calls.size(), 1u);
    EXPECT_FALSE(m_reports->calls[0].finished);
    EXPECT_FALSE(m_reports->calls[0].overlay);
    EXPECT_FALSE(running->isCancelled()) << "back alone does not cancel";
    screen.reset();
    EXPECT_TRUE(running->isCancelled());
    EXPECT_EQ(m_reports->calls.size(), 1u);
}

} // namespace

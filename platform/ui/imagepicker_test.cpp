// The image picker on a scripted chooser: a chosen file is read as the phone's picker hands it over (a picture
// decoded, a video as its path); a file that is neither, unreadable, too large, of the wrong kind or gone is refused
// with its message and the delegate hears a cancel only once the message is dismissed; the chooser's answer comes
// a turn later; a picker that goes away closes its chooser.
#include "platform/ui/imagepicker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/graphics.h"
#include "platform/ui/testsupport/imagebytes.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ui;

// The picker keeps its delegate weakly, so a test must hold this recorder in a shared_ptr of its
// own for as long as it expects calls.
class Recorder : public ImagePickerControllerDelegate {
public:
    void imagePickerControllerDidFinishPickingMediaWithInfo(ImagePickerController&, const MediaInfo& info) override {
        picked.push_back(info);
    }
    void imagePickerControllerDidCancel(ImagePickerController&) override { ++cancels; }
    std::vector<MediaInfo> picked;
    int cancels = 0;
};

// Answers in one of two ways: inside chooseMedia with the prepared answer, or, with answerAtOnce
// off, whenever the test calls the stored pending callback.
class ScriptedChooser : public MediaChooser {
public:
    // In the immediate mode done runs before this returns, the hardest case for a picker that must
    // not call its delegate during the presentation.
    void chooseMedia(const MediaChoiceRequest&, std::function<void(std::optional<std::string>)> done) override {
        ++asked;
        if (answerAtOnce)
            done(answer);
        else
            pending = std::move(done);
    }
    // Counts the call and leaves pending in place, so a test can still fire a late answer after
    // the picker has gone.
    void cancelChoice() override { ++cancelled; }
    bool answerAtOnce = true;
    std::optional<std::string> answer;
    std::function<void(std::optional<std::string>)> pending;
    int asked = 0;
    int cancelled = 0;
};

// Puts the scripted chooser in the shared slot around each test. GoogleTest builds a new fixture
// per test, so the counters of m_chooser start at zero every time.
class ImagePickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folder.
        m_dir = fs::temp_directory_path() / ("lumora-picker-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        MediaChooser::setShared(m_chooser);
    }
    void TearDown() override {
        // Null brings back the default chooser, so that tests run later in this process do not
        // meet the scripted one.
        MediaChooser::setShared(nullptr);
        fs::remove_all(m_dir);
    }
    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path path = m_dir / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the path is handed to anyone who reads the file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    static std::vector<std::uint8_t> png() {
        auto image = Image::create(40, 30, Image::Format::RGBX);
        return image->pngRepresentation();
    }
    // The box length 0x18 is 24, exactly the number of bytes here. No video data follows, so the
    // cases below that expect a movie rest on the head of the file alone.
    static std::vector<std::uint8_t> mp4Head() {
        // The start of an MP4 file: a file-type box.
        return {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
    }

    fs::path m_dir;
    std::shared_ptr<ScriptedChooser> m_chooser = std::make_shared<ScriptedChooser>();
};

// Calls mediaInfoForFile directly, without a chooser or a delegate. Names and contents disagree on
// purpose in several cases: c.mp4 holds a PNG and is a picture, g.png holds text and is refused.
TEST_F(ImagePickerTest, ChosenFilesAreReadAsThePickerHandsThemOverOrRefusedWithTheirMessage) {
    const std::vector<std::string> both{kUTTypeImage, kUTTypeMovie};
    const std::vector<std::string> pictures{kUTTypeImage};
    const std::vector<std::string> videos{kUTTypeMovie};
    auto truncated = png();
    // Half the bytes still begin with the PNG signature, so the file counts as a picture and fails
    // in decoding, which has a message of its own.
    truncated.resize(truncated.size() / 2);
    const fs::path hugePicture = m_dir / "huge.png";
    {
        // A genuine PNG stands at the front, so that the size is the one reason to refuse it: 64
        // MiB plus one byte, 67108865 in all.
        auto head = png();
        std::ofstream(hugePicture, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), head.size());
        fs::resize_file(hugePicture, ImagePickerController::kMaxPictureFileBytes + 1); // sparse
    }
    // A folder with a picture's extension shows that the name does not make it a picture.
    fs::create_directories(m_dir / "folder.png");
    struct Case {
        const char* label;
        fs::path path;
        std::vector<std::string> types;
        const char* kind;    // the media type handed over, or null when refused
        const char* refusal; // when refused
    };
    const Case cases[] = {
        {"a PNG picture", write("a.png", png()), both, kUTTypeImage, ""},
        {"a JPEG picture", write("b.jpg", platform::ui::testing::jpegBytes(*Image::create(16, 16, Image::Format::RGBX))),
         pictures, kUTTypeImage, ""},
        {"a PNG under another name", write("c.mp4", png()), both, kUTTypeImage, ""},
        {"an MP4 video", write("d.mp4", mp4Head()), both, kUTTypeMovie, ""},
        {"a video where only pictures are asked for", write("e.mp4", mp4Head()), pictures, nullptr,
         "Please choose a picture"},
        {"a picture where only videos are asked for", write("f.png", png()), videos, nullptr, "Please choose a video"},
        {"a text file", write("g.png", {'h', 'e', 'l', 'l', 'o'}), both, nullptr, "This file is not a picture or a video"},
        {"an empty file", write("h.mp4", {}), both, nullptr, "This file is not a picture or a video"},
        {"a truncated PNG", write("i.png", truncated), both, nullptr, "This picture cannot be read"},
        {"a PNG one byte over the limit", hugePicture, both, nullptr, "This picture is too large"},
        {"a folder", m_dir / "folder.png", both, nullptr, "This file is not a picture or a video"},
        {"a file that is gone", m_dir / "gone.png", both, nullptr, "The chosen file is no longer there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string refusal;
        auto info = ImagePickerController::mediaInfoForFile(c.path.string(), c.types, &refusal);
        // A refused file gives no information at all, so there is nothing further to look into.
        if (!c.kind) {
            EXPECT_FALSE(info);
            EXPECT_EQ(refusal, c.refusal);
            continue;
        }
        ASSERT_TRUE(info) << refusal;
        EXPECT_EQ(std::any_cast<std::string>(info->at(kImagePickerControllerMediaType)), c.kind);
        // any_cast throws unless the type named is exactly the stored one, so these casts also pin
        // down the value types promised for each key.
        if (std::string(c.kind) == kUTTypeImage) {
            auto image = std::any_cast<std::shared_ptr<Image>>(info->at(kImagePickerControllerOriginalImage));
            ASSERT_TRUE(image);
            EXPECT_GT(image->pixelWidth(), 0);
        } else {
            EXPECT_EQ(std::any_cast<std::string>(info->at(kImagePickerControllerMediaURL)), c.path.string());
        }
    }
}

// Runs the whole path from presentation to delegate, with a chooser that answers at once. Each
// case expects one outcome: a picked file or a single cancel.
TEST_F(ImagePickerTest, TheChoiceReachesTheDelegateATurnLaterAndARefusalOnlyOnceItsMessageIsDismissed) {
    auto host = std::make_shared<ViewController>();
    host->view()->setFrame({0, 0, 320, 568});
    auto recorder = std::make_shared<Recorder>();
    struct Case {
        const char* label;
        std::optional<fs::path> answer;
        int picked;
        int cancels;
        bool alert;
    };
    const Case cases[] = {
        {"a picture", write("ok.png", png()), 1, 0, false},
        {"the person gave up", std::nullopt, 0, 1, false},
        {"a text file", write("no.txt", {'n', 'o'}), 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // One recorder serves all the cases, so what the previous one left is cleared first.
        recorder->picked.clear();
        recorder->cancels = 0;
        m_chooser->answer = c.answer ? std::optional<std::string>(c.answer->string()) : std::nullopt;
        auto picker = std::make_shared<ImagePickerController>();
        picker->setMediaTypes({kUTTypeImage, kUTTypeMovie});
        picker->setDelegate(recorder);
        host->presentViewController(picker, false);
        // The chooser has already answered by now, so an empty recorder shows that the picker held
        // the answer back.
        EXPECT_TRUE(recorder->picked.empty() && recorder->cancels == 0) << "nothing inside the presentation";
        // Stops at the first sign of an outcome: the message is up, or the delegate has heard
        // something.
        platform::testing::pumpUntil([&] { return picker->presentedViewController() || !recorder->picked.empty() ||
                                                  recorder->cancels > 0; });
        if (c.alert) {
            auto alert = std::dynamic_pointer_cast<AlertController>(picker->presentedViewController());
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->message(), "This file is not a picture or a video");
            EXPECT_EQ(picker->lastRefusal(), alert->message());
            // While the message is still up the cancel is withheld; it is expected only after the
            // button is pressed.
            EXPECT_EQ(recorder->cancels, 0);
            alert->view();
            ASSERT_EQ(alert->actionButtons().size(), 1u);
            // No run loop turn follows before the checks, so the cancel has to come from the
            // button press itself.
            alert->actionButtons()[0]->sendActionsForControlEvents(ControlEventTouchUpInside);
        }
        EXPECT_EQ(static_cast<int>(recorder->picked.size()), c.picked);
        EXPECT_EQ(recorder->cancels, c.cancels);
        // Clears the host, so that the next case can present a picker of its own.
        host->dismissViewController(false);
    }
    // Three pickers were shown and each asked the chooser exactly once.
    EXPECT_EQ(m_chooser->asked, 3);
}

// The picker is dismissed between the question and the answer, the one order the immediate mode
// cannot produce.
TEST_F(ImagePickerTest, APickerThatGoesAwayWhileTheChooserIsOpenClosesIt) {
    m_chooser->answerAtOnce = false;
    auto host = std::make_shared<ViewController>();
    auto recorder = std::make_shared<Recorder>();
    auto picker = std::make_shared<ImagePickerController>();
    picker->setDelegate(recorder);
    host->presentViewController(picker, false);
    // Stops the test here if nothing was stored, because calling an empty std::function below
    // would throw.
    ASSERT_TRUE(m_chooser->pending);
    host->dismissViewController(false);
    EXPECT_EQ(m_chooser->cancelled, 1);
    // A late answer after that reaches nobody.
    m_chooser->pending(write("late.png", png()).string());
    // An ordinary answer needs a later turn to reach the delegate, so several turns pass before
    // the silence is taken as proof.
    for (int i = 0; i < 10; ++i)
        platform::RunLoop::current()->runOnce(0.005);
    EXPECT_TRUE(recorder->picked.empty());
    EXPECT_EQ(recorder->cancels, 0);
    // The camera is there only with a recorder.
    EXPECT_FALSE(MediaChooser().isSourceTypeAvailable(ImagePickerSourceTypeCamera));
    // A plain chooser is built here because no camera recorder has been set on it.
    EXPECT_TRUE(MediaChooser().isSourceTypeAvailable(ImagePickerSourceTypePhotoLibrary));
}

} // namespace

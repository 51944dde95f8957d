// The picker's camera: a video file played as the camera is recorded into an MP4 that FFmpeg reads back at 640 x 480
// and that the picker hands over as a movie; photo mode gives a PNG picture; a second recording while one runs gets
// nothing; without a recorder the camera is not there.
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmcameraclip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Kit/LumoraKit/Controllers/Capture/lmavcapture.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "platform/media/capturesession.h"
#include "platform/media/serialqueue.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ui;

// Both modes go through the same chooser and recorder, so the second case also shows that a
// recorder can be used again once a recording has ended.
TEST(LMCameraClipRecorderTest, TheCameraRecordsAClipOrAPictureThatThePickerHandsOver) {
    // The process id in the name keeps test runs going on side by side out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("lumora-camera-" + std::to_string(::getpid()));
    auto capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithPath(
        std::string(LUMORA_MEDIA_FIXTURES) + "/rgb.mp4", platform::media::MediaType::Video));
    // 0.4 seconds in place of the default 5 keep the test short: at 15 frames a second that is
    // about 6 frames.
    auto recorder = LMCameraClipRecorder::create(capture, folder.string(), 0.4);
    auto chooser = std::make_shared<MediaChooser>();
    EXPECT_FALSE(chooser->isSourceTypeAvailable(ImagePickerSourceTypeCamera));
    recorder->installOn(*chooser);
    EXPECT_TRUE(chooser->isSourceTypeAvailable(ImagePickerSourceTypeCamera));

    struct Case {
        const char* label;
        int mode;
        const char* kind;
    };
    const Case cases[] = {
        {"video", ImagePickerCameraCaptureModeVideo, kUTTypeMovie},
        {"photo", ImagePickerCameraCaptureModePhoto, kUTTypeImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MediaChoiceRequest request;
        request.sourceType = ImagePickerSourceTypeCamera;
        request.mediaTypes = {kUTTypeImage, kUTTypeMovie};
        request.cameraCaptureMode = c.mode;
        request.videoQuality = ImagePickerQualityType640x480;
        // The outer optional says whether the callback ran, the inner one whether it brought a
        // file, so an answer of none differs from no answer yet.
        std::optional<std::optional<std::string>> result, second;
        chooser->chooseMedia(request, [&](std::optional<std::string> path) { result = path; });
        chooser->chooseMedia(request, [&](std::optional<std::string> path) { second = path; });
        // The callbacks write to locals of this pass by reference, so both must have run before
        // the pass ends.
        ASSERT_TRUE(platform::testing::pumpUntil([&] { return result.has_value() && second.has_value(); }));
        EXPECT_FALSE(*second) << "one recording at a time";
        ASSERT_TRUE(*result);
        std::string refusal;
        auto info = ImagePickerController::mediaInfoForFile(**result, request.mediaTypes, &refusal);
        ASSERT_TRUE(info) << refusal;
        EXPECT_EQ(std::any_cast<std::string>(info->at(kImagePickerControllerMediaType)), c.kind);
        if (c.mode == ImagePickerCameraCaptureModeVideo) {
            auto thumbnail = LMVideoThumbnailAtHalfDuration(**result);
            ASSERT_TRUE(thumbnail);
            EXPECT_EQ(thumbnail->image->pixelWidth(), 640);
            EXPECT_EQ(thumbnail->image->pixelHeight(), 480);
        } else {
            auto image = std::any_cast<std::shared_ptr<Image>>(info->at(kImagePickerControllerOriginalImage));
            EXPECT_EQ(image->pixelWidth(), 640);
        }
        // Stopping goes through this queue: an empty block run synchronously waits for what was
        // queued before it, so isRunning is not read too early.
        capture->startStopQueue().sync([] {});
        EXPECT_FALSE(capture->isRunning()) << "the capture the recorder started is stopped again";
    }
    // The recorder is released before its folder goes; with the error code a failed removal does
    // not throw.
    recorder.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
}

} // namespace

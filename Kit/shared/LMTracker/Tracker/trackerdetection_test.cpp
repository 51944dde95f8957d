// Server-side matching through the real engine: while nothing is tracked, searched frames reach the data source as
// match requests (grey JPEGs at half size) on the main thread, at most one a second of frame time; none while
// matching is off.

#include "Kit/shared/LMTracker/Tracker/tracker.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdlib>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "platform/foundation/runloop.h"
#include "tools/modelbuilder/trainer.h"

namespace {

// The initialiser runs before main, so the variable is set before a test can open the audio
// device. The 0 keeps a value already in the environment, and the comma expression only gives the
// constant something to hold.
const bool kDetectionSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

// Keeps each request for the test to inspect. The vector has no lock: the test reads it on the
// main thread, so delivery there is what keeps the reads and writes apart.
struct MatchingSource : TrackerDataSource {
    void getDataForOverlayPriority(const std::shared_ptr<LKOverlay>&, int) override {}
    void getDataForIdPriority(const std::string&, int) override {}
    bool hasLocalDataForOverlay(const LKOverlay&) override { return false; }
    void sendMatchRequest(const std::shared_ptr<LMMatchRequest>& request) override {
        // Latches: one delivery off the main thread leaves it true for the rest of the test.
        offMain = offMain || !platform::RunLoop::isMainThread();
        requests.push_back(request);
    }
    std::vector<std::shared_ptr<LMMatchRequest>> requests;
    bool offMain = false;
};

// Width and height of a JPEG, or zeros.
std::pair<int, int> jpegSize(const std::vector<std::uint8_t>& data) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    std::pair<int, int> size{0, 0};
    if (!data.empty() && jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK)
        size = {int(info.image_width), int(info.image_height)};
    jpeg_destroy_decompress(&info);
    return size;
}

TEST(TrackerServerMatching, SearchedFramesGoToTheDataSourceAtMostOnceASecond) {
    orvanta::lumora::testsupport::TempDirectory disk;
    Tracker tracker(disk.path(), false);
    MatchingSource source;
    tracker.setDataSource(&source);
    tracker.startTracking();
    const auto scene = ::lumora::tools::makeTestPicture(640, 480, 31);
    std::vector<std::uint8_t> chroma(640 * 240, 128);
    // Feeds the same picture at 30 frames a second of frame time, not wall time. The 1e-9 keeps
    // rounding in the repeated addition from adding a frame at the very end: feed(0, 2) sends 60
    // frames, not 61.
    auto feed = [&](double from, double seconds) {
        for (double t = from; t < from + seconds - 1e-9; t += 1.0 / 30)
            tracker.useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, 640, 480, scene.pixels.data(), 640,
                                      chroma.data(), 640, t},
                                     nullptr);
        // What the frames sent is on its way to the main thread.
        while (platform::RunLoop::main()->runOnce(0.05)) {
        }
    };

    feed(0, 2);
    EXPECT_TRUE(source.requests.empty()) << "matching is off";

    tracker.setServerSideMatching(true);
    // Frame time runs from 10 to just under 15, so one request a second allows five at most, for
    // example at 10, 11, 12, 13 and 14.
    feed(10, 5);
    RecordProperty("requests_in_5_seconds", int(source.requests.size()));
    EXPECT_GE(source.requests.size(), 1u);
    EXPECT_LE(source.requests.size(), 5u) << "at most one a second of frame time";
    EXPECT_FALSE(source.offMain);
    for (const auto& request : source.requests)
        EXPECT_EQ(jpegSize(request->jpegData()), (std::pair<int, int>{320, 240})) << "half-size grey JPEG";

    tracker.setServerSideMatching(false);
    const auto before = source.requests.size();
    // Three seconds would leave room for further requests, so an unchanged count shows that the
    // switch took effect.
    feed(20, 3);
    EXPECT_EQ(source.requests.size(), before);
    tracker.stopTracking();
    // The source is declared after the tracker and so is destroyed before it; the pointer must be
    // cleared first.
    tracker.setDataSource(nullptr);
}

TEST(TrackerServerMatching, GreyRowsBecomeAJPEGAndBadRowsNone) {
    // The arguments of greyJPEG are data, width, height and bytes per row. A 30 by 40 picture with
    // 30-byte rows takes 1200 of these 1208 bytes; at width 28 each row ends in 2 bytes of
    // padding.
    std::vector<std::uint8_t> rows(40 * 30 + 8, 90);
    EXPECT_EQ(jpegSize(Tracker::greyJPEG(rows.data(), 30, 40, 30)), (std::pair<int, int>{30, 40}));
    EXPECT_EQ(jpegSize(Tracker::greyJPEG(rows.data(), 28, 40, 30)), (std::pair<int, int>{28, 40})) << "rows with padding";
    EXPECT_TRUE(Tracker::greyJPEG(rows.data(), 30, 40, 29).empty()) << "rows shorter than the width";
    EXPECT_TRUE(Tracker::greyJPEG(nullptr, 30, 40, 30).empty());
    EXPECT_TRUE(Tracker::greyJPEG(rows.data(), 0, 40, 30).empty());
}

} // namespace

// Training a picture seen by the camera and placing content on it, through the bridge with the real core: the
// crop in whole pixels, the orientation codes, the snapped region of a picture seen at a slant, grey pictures of
// four bytes a pixel, bad pixels, and the movable augmentation's anchors.

#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/testsupport/onelinknimbo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "core/lumora/coretracker/tracker.h"
#include "core/lumora/coretracker/trainingmanager.h"
#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "platform/foundation/error.h"
#include "platform/gl/glthread.h"
#include "core/lumora/worldmodel/contentrecords.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/graphics/render/rendertestsupport.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/rectscenes.h"

namespace {

namespace vt = orvanta::vision::tracking;

const bool kTrainingSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

// An image overlay of one magenta whose data the tracker holds.
void installMagentaOverlay(Tracker& tracker, const std::string& id) {
    LKOverlay overlay;
    overlay.uuid = id;
    overlay.revisionId = "1";
    overlay.augType = orvanta::lumora::AugmentationTypeImage;
    overlay.noPreload = true;
    tracker.addOverlay(overlay);
    std::vector<std::uint8_t> magenta(64 * 48 * 3);
    for (std::size_t i = 0; i < magenta.size(); i += 3)
        magenta[i] = magenta[i + 2] = 255;
    tracker.insertDataForOverlayWithRevisionTarred(::lumora::tools::encodePng(64, 48, 3, magenta), id, "1", false);
}

TEST(TrackerTraining, CropAndOrientationCodes) {
    EXPECT_EQ(Tracker::integerTrainingCrop({10.4f, 20.6f, 100.2f, 50.5f}), (TrackerRect{10, 21, 101, 50}));
    EXPECT_EQ(Tracker::integerTrainingCrop({0, 0, 640, 480}), (TrackerRect{0, 0, 640, 480}));
    const std::pair<int, int> codes[] = {{1, 0}, {2, 2}, {3, 3}, {4, 1}, {5, 3}, {0, 3}, {6, 3}};
    for (const auto& [device, code] : codes)
        EXPECT_EQ(Tracker::fixedPoseOrientationCode(device), code) << "device orientation " << device;
}

struct SlantedPicture {
    ::lumora::tools::GreyPicture picture = ::lumora::tools::makeTestPicture(320, 240, 7);
    ::lumora::tools::GreyPicture background = ::lumora::tools::makeTestPicture(640, 480, 99);
    vt::testsupport::RenderedFrame rendered = vt::testsupport::renderFrame(picture, background, 1.1, 0.0, 0.3, 1);

    TrackerImage grey() const { return {640, 480, 8, 640, false, rendered.image.pixels}; }
    TrackerImage colour(bool alphaFirst = false) const {
        TrackerImage image{640, 480, 32, 640 * 4, alphaFirst, std::vector<std::uint8_t>(640 * 480 * 4, 255)};
        for (std::size_t i = 0; i < 640 * 480; ++i)
            for (int c = 0; c < 3; ++c)
                image.pixels[i * 4 + std::size_t(alphaFirst ? c + 1 : c)] = rendered.image.pixels[i];
        return image;
    }
    // The picture's bounding box in the frame, a little larger.
    TrackerRect box() const {
        double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
        for (const auto& c : rendered.corners)
            x0 = std::min(x0, c[0]), y0 = std::min(y0, c[1]), x1 = std::max(x1, c[0]), y1 = std::max(y1, c[1]);
        return {float(x0 - 10), float(y0 - 10), float(x1 - x0 + 20), float(y1 - y0 + 20)};
    }
};

TEST(TrackerTraining, APictureSeenAtASlantIsTrainedAndContentPlacedOnIt) {
    orvanta::lumora::testsupport::TempDirectory disk;
    Tracker tracker(disk.path(), false);
    EXPECT_TRUE(tracker.setupImageForFixedPoseWithBackground().pixels.empty()) << "nothing trained yet";

    SlantedPicture scene;
    tracker.setTrainingCropRect(scene.box());
    const TrackerImage snapped =
        tracker.setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(scene.colour(), scene.grey(), 3, false, false);
    EXPECT_EQ(tracker.trackerMode(), 1);
    ASSERT_FALSE(snapped.pixels.empty());
    EXPECT_EQ(snapped.bitsPerPixel, 32);
    RecordProperty("snapped_region", std::to_string(snapped.width) + "x" + std::to_string(snapped.height));
    // Snapped to the picture's rectangle, or the framed box where none was found.
    const bool wasSnapped = tracker.coreTracker().trainingManager().snapped();
    RecordProperty("snapped", wasSnapped ? 1 : 0);
    std::cout << "snap-to: " << (wasSnapped ? "snapped " : "framed box ") << snapped.width << " x " << snapped.height
              << " (box " << scene.box().width << " x " << scene.box().height << ")" << std::endl;
    ASSERT_TRUE(tracker.trainingPose().has_value());
    EXPECT_GT((*tracker.trainingPose())[11], 0) << "the picture lies in front of the camera";

    // The same picture from a grey image of four bytes a pixel (made grey first) and a colour one stored blue
    // first: the same region.
    const TrackerImage again =
        tracker.setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(scene.colour(true), scene.colour(), 3, false, false);
    EXPECT_EQ(again.width, snapped.width);
    EXPECT_EQ(again.height, snapped.height);

    // Content on it (an image overlay whose data the tracker holds): the anchors come back as corners 0, 1 and 3,
    // in world and server units, once the placement's augmentation is active.
    installMagentaOverlay(tracker, "overlay-1");
    tracker.setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(
        "overlay-1", orvanta::lumora::AugmentationTypeImage, "", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, true);
    tracker.startTracking();
    tracker.setScreenBufferSize(640, 480);
    tracker.setupGlCameraWithScreenSizeWithCameraSize(640, 480, 640, 480);
    auto waitActive = [&] {
        bool active = false;
        for (int i = 0; i < 200 && !active; ++i) {
            tracker.updateState();
            tracker.drawWithViewNumber(0);
            try {
                tracker.getFixedAugmentationAnchorPointsWorldPositions();
                active = true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the augmentation loads on a thread of its own
            }
        }
        return active;
    };
    ASSERT_TRUE(waitActive());
    const auto world = tracker.getFixedAugmentationAnchorPointsWorldPositions();
    const auto server = tracker.getFixedAugmentationAnchorPointsServerUnits();
    ASSERT_EQ(world.size(), 3u);
    ASSERT_EQ(server.size(), 3u);
    // A unit of the anchors is the trained region's shorter side, centred on it.
    EXPECT_NEAR(server[0].x + server[1].x, 1, 1e-6);
    EXPECT_NEAR(server[1].x - server[0].x, double(snapped.height) / snapped.width, 0.01);
    EXPECT_NEAR(std::abs(server[2].y - server[0].y), 1, 0.01) << "corner 3: the other side";
    tracker.setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        "overlay-1", orvanta::lumora::AugmentationTypeImage, 0.5f, "", false, 1.0f, 0, true);
    ASSERT_TRUE(waitActive());
    EXPECT_EQ(tracker.getFixedAugmentationAnchorPointsWorldPositions().size(), 3u);
    tracker.removeFixedAugmentation();

    // The default box: the crop itself, turned by the device orientation.
    const TrackerImage framed =
        tracker.setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(scene.colour(), scene.grey(), 3, true, false);
    EXPECT_FALSE(framed.pixels.empty());
}

TEST(TrackerTraining, PixelsThatDoNotMakeThePictureAreRefused) {
    orvanta::lumora::testsupport::TempDirectory disk;
    Tracker tracker(disk.path(), false);
    SlantedPicture scene;
    TrackerImage shortGrey = scene.grey();
    shortGrey.pixels.resize(shortGrey.pixels.size() / 2);
    TrackerImage sixteen = scene.grey();
    sixteen.bitsPerPixel = 16;
    for (const TrackerImage& bad : {shortGrey, sixteen, TrackerImage{}}) {
        try {
            tracker.setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(scene.colour(), bad, 3, true, false);
            ADD_FAILURE() << "accepted";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "Invalid Image format");
        }
    }
    EXPECT_TRUE(tracker.setupImageForFixedPoseWithBackground().pixels.empty()) << "nothing trained";
}


struct RatingDelegate : TrackerDelegate {
    void didAssessTrainingWithStatus(int status) override { statuses.push_back(status); }
    std::vector<int> statuses;
};

TEST(TrackerTraining, TriggerPicturesThatAreTooSmallTooLargeTooFlatOrTooDarkAreUnsuitable) {
    orvanta::lumora::testsupport::TempDirectory disk;
    Tracker tracker(disk.path(), false);
    // Four bytes a pixel of a grey picture: textured, or one grey, darkened by a factor.
    auto rgba = [](unsigned w, unsigned h, bool textured, double light) {
        const auto grey = ::lumora::tools::makeTestPicture(w, h, 5);
        std::vector<std::uint8_t> out(std::size_t(w) * h * 4, 255);
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
            for (int c = 0; c < 3; ++c)
                out[i * 4 + std::size_t(c)] = std::uint8_t((textured ? grey.pixels[i] : 128) * light);
        return out;
    };
    struct Case {
        const char* what;
        unsigned width, height;
        bool textured;
        double light;
        bool usable;
    };
    const Case cases[] = {
        {"textured, 400 x 300", 400, 300, true, 1.0, true},
        {"too small: 150 x 100, under 30,000 pixels", 150, 100, true, 1.0, false},
        {"too large: 1000 x 1000, over 500,000 pixels", 1000, 1000, true, 1.0, false},
        {"too flat: one grey", 400, 300, false, 1.0, false},
        {"too dark", 400, 300, true, 0.1, false},
    };
    for (const Case& c : cases) {
        const auto rating = tracker.assessImage(rgba(c.width, c.height, c.textured, c.light), int(c.width), int(c.height));
        ASSERT_TRUE(rating.has_value()) << c.what;
        std::cout << "| " << c.what << " | " << *rating << " |" << std::endl;
        if (c.usable) {
            EXPECT_GE(*rating, 1) << c.what;
        } else {
            EXPECT_EQ(*rating, 0) << c.what;
        }
    }

    // Camera frames in training mode are rated in the crop the screen frames: a crop too small to train is
    // unsuitable whatever it shows.
    RatingDelegate delegate;
    tracker.setDelegate(&delegate);
    tracker.setTrackerMode(2);
    const auto frame = ::lumora::tools::makeTestPicture(640, 480, 99);
    const std::vector<std::uint8_t> chroma(640 * 240, 128);
    for (const TrackerRect& crop : {TrackerRect{100, 80, 400, 300}, TrackerRect{100, 80, 150, 100}}) {
        tracker.setTrainingCropRect(crop);
        tracker.useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, 640, 480, frame.pixels.data(), 640, chroma.data(), 640, 0}, nullptr);
    }
    ASSERT_EQ(delegate.statuses.size(), 2u);
    EXPECT_GE(delegate.statuses[0], 1);
    EXPECT_EQ(delegate.statuses[1], 0) << "150 x 100: too small";
    tracker.setDelegate(nullptr);
}

// ---- a picture trained from a rendered frame, recognised in the next frames, its content followed

using Vec3 = orvanta::numerics::Vector<3, double>;
using PixelQuad = std::array<std::array<double, 2>, 4>;

bool isContentPixel(const std::uint8_t* rgba) { return rgba[0] > 200 && rgba[1] < 80 && rgba[2] > 200; }

// One camera frame of a printed picture (a light margin round it) on a darker wall, with its true pose.
struct PrintedPictureFrame {
    vt::testsupport::RectScene scene;
    std::vector<std::uint8_t> chroma = std::vector<std::uint8_t>(640 * 240, 128);

    explicit PrintedPictureFrame(const vt::testsupport::RectSceneSpec& spec)
        : scene(vt::testsupport::renderRectScene(spec)) {}
    TrackerImage grey() const { return {640, 480, 8, 640, false, scene.grey}; }
    TrackerImage colour() const { return {640, 480, 32, 640 * 4, false, scene.rgba}; }
    TrackerCameraFrame frame(double time) const {
        return {TrackerCameraFrame::kPixelFormat420v, 640, 480, scene.grey.data(), 640, chroma.data(), 640, time};
    }
    // The pixel showing a point of the picture's plane (the picture one unit wide, centred, y down).
    std::array<double, 2> pixelOf(const Vec3& p) const { return project(scene.pose.transform(p)); }
    std::array<double, 2> project(const Vec3& c) const {
        return {scene.camera.fx * c[0] / c[2] + scene.camera.cx, scene.camera.fy * c[1] / c[2] + scene.camera.cy};
    }
    // The point of the picture's plane seen at a pixel.
    Vec3 pictureAt(double u, double v) const {
        const auto inverse = scene.pose.inverse();
        const Vec3 eye = inverse.transform(Vec3(0, 0, 0));
        const Vec3 through = inverse.transform(Vec3((u - scene.camera.cx) / scene.camera.fx,
                                                    (v - scene.camera.cy) / scene.camera.fy, 1));
        const double t = -eye[2] / (through[2] - eye[2]);
        return Vec3(eye[0] + t * (through[0] - eye[0]), eye[1] + t * (through[1] - eye[1]), 0);
    }
};

// The corners of the content's quad as drawn (upright 640 x 480 RGBA): each side is fitted to the points halfway
// between the quad's edge pixels and their outside neighbours near the side expected, the corners are where the
// sides meet. None when a side is not found within 6 px of where it is expected.
std::optional<PixelQuad> measureDrawnQuad(const std::vector<std::uint8_t>& rgba, const PixelQuad& expected) {
    auto inside = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < 640 && y < 480 && isContentPixel(&rgba[(std::size_t(y) * 640 + std::size_t(x)) * 4]);
    };
    std::array<std::vector<std::array<double, 2>>, 4> samples;
    const int steps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            if (!inside(x, y))
                continue;
            for (const auto& step : steps) {
                // The frame's own border is no side of the quad.
                const int nx = x + step[0], ny = y + step[1];
                if (nx < 0 || ny < 0 || nx >= 640 || ny >= 480 || inside(nx, ny))
                    continue;
                const double sx = x + 0.5 * step[0], sy = y + 0.5 * step[1];
                int side = -1;
                double nearest = 6;
                for (int k = 0; k < 4; ++k) {
                    const auto& a = expected[std::size_t(k)];
                    const auto& b = expected[std::size_t((k + 1) % 4)];
                    const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
                    const double tx = (b[0] - a[0]) / length, ty = (b[1] - a[1]) / length;
                    const double along = (sx - a[0]) * tx + (sy - a[1]) * ty;
                    const double across = std::abs((sx - a[0]) * ty - (sy - a[1]) * tx);
                    // Away from the corners, where a sample could belong to either side.
                    if (along > 8 && along < length - 8 && across < nearest)
                        side = k, nearest = across;
                }
                if (side >= 0)
                    samples[std::size_t(side)].push_back({sx, sy});
            }
        }
    // Each side as a point and a direction (total least squares).
    std::array<std::array<double, 4>, 4> lines;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& points = samples[k];
        if (points.size() < 20)
            return std::nullopt;
        double mx = 0, my = 0;
        for (const auto& p : points)
            mx += p[0] / double(points.size()), my += p[1] / double(points.size());
        double sxx = 0, sxy = 0, syy = 0;
        for (const auto& p : points)
            sxx += (p[0] - mx) * (p[0] - mx), sxy += (p[0] - mx) * (p[1] - my), syy += (p[1] - my) * (p[1] - my);
        const double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);
        lines[k] = {mx, my, std::cos(angle), std::sin(angle)};
    }
    PixelQuad corners;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& a = lines[(k + 3) % 4]; // the side ending at corner k
        const auto& b = lines[k];           // the side starting there
        const double denominator = a[2] * b[3] - a[3] * b[2];
        const double t = ((b[0] - a[0]) * b[3] - (b[1] - a[1]) * b[2]) / denominator;
        corners[k] = {a[0] + t * a[2], a[1] + t * a[3]};
    }
    return corners;
}

double worstCornerDistance(const PixelQuad& a, const PixelQuad& b) {
    double worst = 0;
    for (std::size_t k = 0; k < 4; ++k)
        worst = std::max(worst, std::hypot(a[k][0] - b[k][0], a[k][1] - b[k][1]));
    return worst;
}

TEST(TrackerTraining, APictureTrainedFromAFrameIsRecognisedAndItsContentStaysOnItsAnchor) {
    orvanta::lumora::testsupport::TempDirectory disk;
    Tracker tracker(disk.path(), false);
    platform::gl::GLThread* gl = tracker.graphicsContext();
    if (!gl) {
        const char* required = std::getenv("LUMORA_REQUIRE_GL");
        if (required && std::string(required) == "1")
            FAIL() << "no GL context";
        GTEST_SKIP() << "no GL context";
    }
    tracker.setScreenBufferSize(640, 480);
    tracker.setupGlCameraWithScreenSizeWithCameraSize(640, 480, 640, 480);

    // The training frame: the printed picture seen at a slant, the user's box roughly round it.
    vt::testsupport::RectSceneSpec spec;
    spec.seed = 31;
    spec.tiltDegrees = 20;
    spec.rotationDegrees = -4;
    spec.blurSigma = 0.8;
    const PrintedPictureFrame training(spec);
    const auto& box = training.scene.box;
    tracker.setTrainingCropRect({float(box.x), float(box.y), float(box.width), float(box.height)});
    const TrackerImage trained =
        tracker.setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(training.colour(), training.grey(), 3, false, false);
    ASSERT_TRUE(tracker.coreTracker().trainingManager().snapped()) << "snapped to the picture's border";
    ASSERT_FALSE(trained.pixels.empty());
    EXPECT_NEAR(double(trained.width) / trained.height, training.scene.aspect, 0.04 * training.scene.aspect);
    const auto trainingPose = tracker.coreTracker().getTrainingPose();
    const double rotationError =
        vt::testsupport::rotationAngleDegrees(trainingPose.rotation(), training.scene.pose.rotation());

    // Content placed on it as the placement screen does: a square turned by nothing, centred on the picture.
    installMagentaOverlay(tracker, "o1");
    tracker.setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        "o1", orvanta::lumora::AugmentationTypeImage, 0.0f, "", false, 1.0f, 0, true);
    std::vector<TrackerPoint3D> world;
    for (int i = 0; i < 500 && world.empty(); ++i) {
        tracker.updateState();
        tracker.drawWithViewNumber(0);
        try {
            world = tracker.getFixedAugmentationAnchorPointsWorldPositions();
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the augmentation loads on a thread of its own
        }
    }
    ASSERT_EQ(world.size(), 3u) << "the placed content became active";
    const std::vector<TrackerPoint3D> server = tracker.getFixedAugmentationAnchorPointsServerUnits();
    ASSERT_EQ(server.size(), 3u);
    // Its anchor: the points of the picture on which the user saw the content's corners in the training frame.
    auto v = [](const TrackerPoint3D& p) { return Vec3(p.x, p.y, p.z); };
    const Vec3 placedCorners[4] = {v(world[0]), v(world[1]),
                                   Vec3(world[1].x + world[2].x - world[0].x, world[1].y + world[2].y - world[0].y,
                                        world[1].z + world[2].z - world[0].z),
                                   v(world[2])};
    std::array<Vec3, 4> anchor;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto seen = training.project(trainingPose.transform(placedCorners[k]));
        anchor[k] = training.pictureAt(seen[0], seen[1]);
    }
    // In the placement itself the content is drawn where the training pose puts it.
    std::unique_ptr<orvanta::graphics::render::testing::OffscreenTarget> target;
    std::vector<std::uint8_t> rgba;
    auto drawFrame = [&] {
        bool drew = false;
        gl->run(
            [&] {
                target->bind();
                target->clear();
                tracker.updateState();
                drew = tracker.drawWithViewNumber(0);
                rgba = target->read();
            },
            true);
        // GL reads rows from the bottom; the camera's first row is at the top.
        for (unsigned y = 0; y < 240; ++y)
            std::swap_ranges(rgba.begin() + y * 640 * 4, rgba.begin() + (y + 1) * 640 * 4, rgba.begin() + (479 - y) * 640 * 4);
        return drew;
    };
    gl->run([&] { target = std::make_unique<orvanta::graphics::render::testing::OffscreenTarget>(640, 480); }, true);
    {
        PixelQuad seen;
        for (std::size_t k = 0; k < 4; ++k)
            seen[k] = training.project(trainingPose.transform(placedCorners[k]));
        // The placed content fades in.
        auto visible = [&] {
            for (std::size_t p = 0; p < rgba.size(); p += 4)
                if (isContentPixel(&rgba[p]))
                    return true;
            return false;
        };
        for (int i = 0; i < 300 && !(drawFrame() && visible()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto drawn = measureDrawnQuad(rgba, seen);
        ASSERT_TRUE(drawn.has_value());
        EXPECT_LE(worstCornerDistance(*drawn, seen), 1.0);
    }
    tracker.removeFixedAugmentation();
    tracker.setTrackerMode(0);

    // The service's part: a model of the trained region, and a nimbo whose link carries the anchors in server
    // units (corners of the trained region at 0 and 1).
    ::lumora::tools::GreyPicture picture;
    picture.width = unsigned(trained.width);
    picture.height = unsigned(trained.height);
    for (int y = 0; y < trained.height; ++y)
        for (int x = 0; x < trained.width; ++x) {
            const std::uint8_t* p = &trained.pixels[std::size_t(y) * std::size_t(trained.stride) + std::size_t(x) * 4];
            picture.pixels.push_back(std::uint8_t(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2])));
        }
    const auto model = vt::testsupport::trainPictureModel(picture, true, 1.0 / 2000);
    LKTrigger trigger;
    trigger.uuid = "trained";
    trigger.revisionId = "1";
    trigger.serialization = model;
    trigger.serializationSignature = orvanta::lumora::testsupport::installTestContentKey().signBase64(model);
    tracker.addModel(trigger);
    std::vector<LKPoint3D> anchors;
    for (const auto& p : server)
        anchors.push_back({p.x, p.y, p.z});
    tracker.addNimbo(lmtest::oneLinkNimbo("n-trained", "trained", "o1", anchors));
    tracker.startTracking();

    // The next frames: the camera moves on, turning and sliding, while the tracker follows the picture and draws
    // the content over it.
    const std::filesystem::path out = std::filesystem::path(LUMORA_TRACKER_FRAMES_DIR) / "trained";
    std::filesystem::create_directories(out);
    const int frames = 60;
    int recognisedFrom = -1, drawnFrom = -1, measured = 0;
    double worst = 0, sum = 0, worstAgainstRegion = 0;
    std::string perFrame;
    for (int i = 1; i <= frames; ++i) {
        vt::testsupport::RectSceneSpec next = spec;
        next.tiltDegrees = spec.tiltDegrees + 0.4 * i;
        next.tiltXDegrees = 0.15 * i;
        next.rotationDegrees = spec.rotationDegrees + 0.1 * i;
        next.shift = spec.shift + 1.2 * i;
        const PrintedPictureFrame frame(next);
        tracker.useImageWithGyro(frame.frame(i / 30.0), nullptr);
        const bool drew = drawFrame();
        const auto tracked = tracker.getTrackedNimboIds();
        const bool recognised = std::find(tracked.begin(), tracked.end(), "n-trained") != tracked.end();
        if (recognisedFrom < 0 && recognised)
            recognisedFrom = i;
        if (recognisedFrom > 0) {
            EXPECT_TRUE(recognised) << "lost in frame " << i;
        }
        PixelQuad expected, byRegion;
        for (std::size_t k = 0; k < 4; ++k) {
            expected[k] = frame.pixelOf(anchor[k]);
            // The same anchor read as the server units say, over the picture's true outline.
            const double u = k == 1 || k == 2 ? server[1].x + (k == 2 ? server[2].x - server[0].x : 0)
                                              : server[0].x + (k == 3 ? server[2].x - server[0].x : 0);
            const double w = k == 1 || k == 2 ? server[1].y + (k == 2 ? server[2].y - server[0].y : 0)
                                              : server[0].y + (k == 3 ? server[2].y - server[0].y : 0);
            byRegion[k] = frame.pixelOf(Vec3(u - 0.5, (w - 0.5) / frame.scene.aspect, 0));
        }
        bool anyContent = false;
        for (std::size_t p = 0; p < rgba.size() && !anyContent; p += 4)
            anyContent = isContentPixel(&rgba[p]);
        if (drawnFrom < 0 && drew && anyContent)
            drawnFrom = i;
        if (drawnFrom < 0)
            continue;
        const auto drawn = measureDrawnQuad(rgba, expected);
        ASSERT_TRUE(drawn.has_value()) << "frame " << i << ": the content's sides are not within 6 px of its anchor";
        const double error = worstCornerDistance(*drawn, expected);
        EXPECT_LE(error, 2.0) << "frame " << i;
        worst = std::max(worst, error);
        worstAgainstRegion = std::max(worstAgainstRegion, worstCornerDistance(*drawn, byRegion));
        sum += error;
        ++measured;
        char figure[16];
        std::snprintf(figure, sizeof figure, "%s%.2f", perFrame.empty() ? "" : " ", error);
        perFrame += figure;
        if (measured == 1 || i == frames) {
            std::vector<std::uint8_t> rgb(640 * 480 * 3);
            for (std::size_t p = 0; p < 640 * 480; ++p)
                for (int c = 0; c < 3; ++c)
                    rgb[3 * p + std::size_t(c)] = rgba[4 * p + std::size_t(c)];
            ::lumora::tools::writePng((out / ("frame-" + std::to_string(i) + ".png")).string(), 640, 480, 3, rgb);
        }
    }
    std::printf("trained %dx%d (snapped, rotation error %.2f degrees); recognised from frame %d, content drawn from "
                "frame %d; %d frames measured: corner error worst %.2f px, mean of the worst per frame %.2f px; "
                "against the anchor read over the picture's true outline worst %.2f px\nper frame: %s\n",
                trained.width, trained.height, rotationError, recognisedFrom, drawnFrom, measured, worst,
                measured ? sum / measured : 0.0, worstAgainstRegion, perFrame.c_str());
    RecordProperty("worst_corner_error_px", std::to_string(worst));
    EXPECT_GE(recognisedFrom, 1);
    EXPECT_LE(recognisedFrom, 10);
    EXPECT_GE(measured, 30) << "the content followed over at least 30 frames";
    tracker.stopTracking();
    gl->run([&] { target.reset(); }, true);
}

} // namespace

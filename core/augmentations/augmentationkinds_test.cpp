// The flat kinds, the 3-D model with its sound, the application wrappers and the loading placeholder: drawn
// headless on the test GL thread, heard through the loopback device, driven on a manual clock.

#include "core/augmentations/augmentationapplication.h"
#include "core/augmentations/augmentationfactory.h"
#include "core/augmentations/augmentationloadingplaceholder.h"
#include "core/augmentations/augmentationmodellgf.h"
#include "core/augmentations/augmentationtag.h"
#include "core/augmentations/augmentationweb.h"

#include "core/augmentations/base64/base64.h"
#include "core/graphics/shadercache.h"
#include "core/graphics/testsupport/scenewriter.h"
#include "platform/audio/audiodevice.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "tools/detect/pngwrite.h"
#include "vision/graphics/render/rendertestsupport.h"
#include "vision/imagelibs/imageload.h"

#include <AL/al.h>
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

namespace orvanta::augmentations {
namespace {

namespace fs = std::filesystem;
using namespace AugmentationEvents;
using graphics::render::testing::OffscreenTarget;

std::string kindsFixture(const std::string& name) { return std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/" + name; }

// A deadline 60 seconds after construction for loops that wait on another thread. When it passes,
// the loop ends and the checks after it fail, where the test would otherwise hang. The steady
// clock is not moved by changes to the system time.
struct KindsHangGuard {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ok() const { return std::chrono::steady_clock::now() < end; }
};

// A camera 2 units in front of the trigger that sees exactly the square (-1, -1) .. (1, 1).
SE3d kindsCameraPose() { return SE3d(numerics::SO3<double>(), Vector3d(0, 0, -2)); }
// Matches the camera above. A point at x = 1 on the trigger is 2 units away: clip x is 2 * 1 = 2
// and w is 2, so it lands at 1, the edge of the view.
Matrix4d kindsProjection() {
    const double n = 0.1, f = 10.0;
    Matrix4d p = Matrix4d::identity();
    p(0, 0) = 2.0;
    p(1, 1) = 2.0;
    // The two depth terms map the near plane to -1 and the far plane to 1. The trigger at z = -2
    // gets about 1.84 / 2 = 0.92, well inside the range.
    p(2, 2) = (f + n) / (n - f);
    p(2, 3) = 2 * f * n / (n - f);
    // Makes w the distance in front of the camera, since the camera looks along negative z.
    p(3, 2) = -1.0;
    p(3, 3) = 0.0;
    return p;
}
// Bottom left, bottom right and top left corner. The square has side 2 and so fills the view of
// the test camera exactly.
const std::vector<Vector3d> kKindsSquare = {{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}};

// Counts the actions and selections that reach the core.
class Collector : public AugmentationCallback {
public:
    // Keeps a shared pointer to the action and not the event, so the action can still be examined
    // once the event is gone.
    void processEvent(AugmentationEvent* event) override {
        if (auto* action = dynamic_cast<AugmentationAction*>(event))
            actions.push_back(action->m_action);
        if (dynamic_cast<AugmentationSelected*>(event))
            ++selected;
    }
    std::vector<CallToActionPtr> actions;
    int selected = 0;
};

// Removes its folder in the destructor, so an assertion that leaves a test early cleans up too.
// The name depends on the process id alone: a second object alive in the same process would wipe
// the first one's files.
class ScratchFolder {
public:
    ScratchFolder() : path(fs::temp_directory_path() / ("lumora-kinds-" + std::to_string(getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchFolder() { fs::remove_all(path); }
    fs::path path;
};

// ---- image

// Texel (x, y) of the test picture: every row and column differs, so a skew or an offset shows.
std::array<int, 3> texel(int x, int y) { return {x * 255 / 299, y * 255 / 199, (x * 7 + y * 13) % 256}; }

class FlatKindsTest : public platform::gl::testing::GLTest {};

TEST_F(FlatKindsTest, APaddedPictureDrawsTexelForTexelAndAgainAfterItsGLStateIsMadeAgain) {
    ScratchFolder folder;
    const std::string path = (folder.path / "picture.png").string();
    std::vector<uint8_t> pixels;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x)
            for (int c : texel(x, y))
                pixels.push_back(static_cast<uint8_t>(c));
    ASSERT_NO_THROW(lumora::tools::writePng(path, 300, 200, 3, pixels));
    // Loaded with rows aligned to 16 bytes the rows are padded (900 bytes of pixels in 912): the case a packed
    // upload would skew. The padding gets bright garbage, which must never show.
    imageprocessing::ImageLoadOptions aligned;
    aligned.rowAlignment = 16;
    auto padded = imageprocessing::loadImage(path, aligned, imageprocessing::FILETYPE_NONE,
                                             imageprocessing::LOAD_NATIVE);
    ASSERT_EQ(padded.format(), 24);
    // Makes sure that the rows really are padded. Without padding the test would pass without
    // trying the case it is about.
    ASSERT_GT(padded.stride(), 900);
    for (unsigned y = 0; y < padded.height(); ++y)
        std::fill(padded.data() + size_t(padded.stride()) * y + 900, padded.data() + size_t(padded.stride()) * (y + 1),
                  uint8_t(255));

    AugmentationTag fromFile(path);
    // The image is moved into the tag, so padded must not be used from here on.
    AugmentationTag fromImage(std::move(padded));
    for (AugmentationTag* tag : {&fromFile, &fromImage}) {
        SCOPED_TRACE(tag == &fromFile ? "from the file" : "from padded rows");
        // With no transition the picture is at full opacity after the first update, which the
        // check for an alpha of 255 needs.
        tag->setTransitionDuration(0);
        tag->setAnchorPoints(kKindsSquare);
        tag->start();
        tag->update(1.0);
        std::vector<uint8_t> first, second;
        // An assertion inside this lambda leaves just the lambda. The buffers then stay empty, and
        // the size check after it stops the test before the pixels are indexed.
        onGL([&] {
            OffscreenTarget target(300, 200);
            ASSERT_TRUE(target.complete());
            tag->ensureGLInitialised();
            tag->draw(kindsCameraPose(), kindsProjection(), false);
            first = target.read();
            // Gives up the texture, so the next initialisation has to build it again from what the
            // tag still holds.
            tag->releaseGLIfInitialised();
            EXPECT_FALSE(tag->hasTexture());
            tag->ensureGLInitialised();
            // Without clearing, the second reading could show what the first drawing left behind.
            target.clear();
            tag->draw(kindsCameraPose(), kindsProjection(), false);
            second = target.read();
            tag->releaseGLIfInitialised();
        });
        ASSERT_EQ(first.size(), size_t(300 * 200 * 4));
        int worst = 0, opaque = 255;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 300; ++x) {
                // Four bytes a pixel, rows one after another. The last pixel (299, 199) starts at
                // (199 * 300 + 299) * 4 = 239996.
                const uint8_t* p = &first[(size_t(y) * 300 + x) * 4];
                // For the last pixel this gives 255, 255 and (299 * 7 + 199 * 13) % 256 = 4680 %
                // 256 = 72.
                const auto want = texel(x, y);
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int(p[c]) - want[c]));
                opaque = std::min(opaque, int(p[3]));
            }
        std::printf("image (%s): worst texel difference %d levels, least alpha %d\n",
                    tag == &fromFile ? "file" : "padded rows", worst, opaque);
        EXPECT_LE(worst, 2);      // the last column and row included: no padding or skew shows
        EXPECT_EQ(opaque, 255);   // the whole viewport is the picture
        EXPECT_EQ(first, second); // identical after its GL state was released and made again
    }
}

TEST_F(FlatKindsTest, ConvertedAndEmptyPicturesDrawWithTheirColours) {
    // Grey is converted to RGB; an empty image draws the plain colour quad at the opacity it is given.
    imageprocessing::SharedImage<0, 0> grey(4, 4, 8);
    // Rows are addressed through the stride and not the width, so the fill is right whether or not
    // they are padded.
    for (unsigned y = 0; y < 4; ++y)
        std::fill_n(grey.data() + grey.stride() * y, 4, uint8_t(100));
    AugmentationTag greyTag(std::move(grey));
    // The braces are needed: with round brackets the line would declare a function and not an
    // object.
    AugmentationTag plain{imageprocessing::SharedImage<0, 0>()};
    for (AugmentationTag* t : {&greyTag, &plain}) {
        t->setTransitionDuration(0);
        t->setAnchorPoints(kKindsSquare);
        t->start();
        t->update(1.0);
    }
    onGL([&] {
        OffscreenTarget target(64, 64);
        greyTag.ensureGLInitialised();
        greyTag.draw(kindsCameraPose(), kindsProjection(), false);
        const auto g = target.pixel(32, 32);
        // The grey level has to appear unchanged in red, green and blue alike, hence no tolerance.
        EXPECT_EQ(g[0], 100);
        EXPECT_EQ(g[1], 100);
        EXPECT_EQ(g[2], 100);
        target.clear();
        plain.ensureGLInitialised();
        // An empty image makes no texture even after initialisation; the drawing below has to work
        // without one.
        EXPECT_FALSE(plain.hasTexture());
        plain.draw(kindsCameraPose(), kindsProjection(), false);
        EXPECT_EQ(target.pixel(32, 32)[0], 255);
        greyTag.releaseGLIfInitialised();
        plain.releaseGLIfInitialised();
    });
}

// ---- hit tests

TEST(FlatKindsHits, TheQuadIsHitOnlyInFrontOfTheRayAndInsideIt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Ray {
        const char* name;
        // Directions need not have unit length. The slanted ray meets the plane after two steps of
        // (0.25, 0, -1), at (0.5, 0, 0), and the expected distance is the true length, the root of
        // 4.25, not the step count 2.
        Vector3d origin, direction;
        bool hit;
        double distance;
    } rays[] = {
        {"straight on, inside", {0.5, 0.5, 2}, {0, 0, -1}, true, 2.0},
        {"slanted, inside", {0, 0, 2}, {0.25, 0, -1}, true, std::sqrt(2.0 * 2.0 + 0.5 * 0.5)},
        {"from behind the trigger, towards it", {0.5, 0.5, -3}, {0, 0, 1}, true, 3.0},
        {"outside the quad", {1.5, 0.5, 2}, {0, 0, -1}, false, nan},
        {"on the far side of a corner", {-1.01, -1.01, 2}, {0, 0, -1}, false, nan},
        {"plane behind the ray's origin", {0.5, 0.5, 2}, {0, 0, 1}, false, nan},
        {"plane behind, ray from the back", {0.5, 0.5, -3}, {0, 0, -1}, false, nan},
        {"parallel to the plane", {0.5, 0.5, 2}, {1, 0, 0}, false, nan},
    };
    AugmentationClickArea area;
    AugmentationWeb web("https://a.test/page");
    AugmentationTag tag{imageprocessing::SharedImage<0, 0>()};
    Augmentation* kinds[] = {&area, &web, &tag};
    for (Augmentation* kind : kinds) {
        double distance = -1;
        // Never before the anchor points are set, nor before the first start.
        kind->start();
        // This ray hits the square once the anchor points are set, so here the miss is due to the
        // missing anchor points.
        EXPECT_FALSE(kind->hitTest(TouchEventTap(rays[0].origin, rays[0].direction), &distance));
        kind->setAnchorPoints(kKindsSquare);
        // Another count keeps the quad (and reads nothing past the points given).
        kind->setAnchorPoints({{5, 5, 0}});
        // If either the single point or the empty list had replaced the quad, the rays aimed at
        // (0.5, 0.5) would no longer hit.
        kind->setAnchorPoints({});
        for (const Ray& ray : rays) {
            // Reset for each ray so that a distance left by the previous one cannot pass the
            // check. Misses have NaN as their distance, which compares equal to nothing, so it is
            // not compared.
            distance = -1;
            const bool hit = kind->hitTest(TouchEventTap(ray.origin, ray.direction), &distance);
            EXPECT_EQ(hit, ray.hit) << typeid(*kind).name() << ": " << ray.name;
            if (ray.hit) {
                EXPECT_NEAR(distance, ray.distance, 1e-12) << ray.name;
            }
        }
    }
}

TEST(FlatKindsHits, ATappedClickAreaFiresItsActions) {
    AugmentationEventQueue queue;
    Collector collector;
    queue.callbacks().add(&collector);
    AugmentationClickArea area;
    area.m_eventQueue = &queue;
    area.setAnchorPoints(kKindsSquare);
    const auto onTap = std::make_shared<CTA::ActionLoadURL>("https://a.test/tapped");
    area.addCallToAction(onTap, CTATriggerOnSelect);
    area.start();
    const TouchEventTap tap(Vector3d(0, 0, 2), Vector3d(0, 0, -1));
    double distance = 0;
    // Fatal on purpose: the touch below is handled with the distance that this hit test fills in.
    ASSERT_TRUE(area.hitTest(tap, &distance));
    area.handleTouch(tap, distance);
    // Events wait in the queue; the collector hears of the tap only when they are dispatched.
    queue.dispatchEvents();
    EXPECT_EQ(collector.selected, 1);
    ASSERT_EQ(collector.actions.size(), 1u);
    // Compares pointers: the very action that was added must arrive, not an equal copy.
    EXPECT_EQ(collector.actions[0], onTap);
}

TEST(FlatKindsHits, TheWebActionRefersToItsAugmentationOnlyWhileItLives) {
    AugmentationEventQueue queue;
    Collector collector;
    queue.callbacks().add(&collector);
    auto web = std::make_unique<AugmentationWeb>("https://a.test/page");
    EXPECT_DOUBLE_EQ(web->getTransitionDuration(), 0.0);
    web->m_eventQueue = &queue;
    web->activate();
    web->activate(); // each activation asks again
    queue.dispatchEvents();
    ASSERT_EQ(collector.actions.size(), 2u);
    // The collector's list keeps the action alive, so this pointer can still be used after the
    // augmentation has been destroyed.
    auto* show = dynamic_cast<CTA::ActionShowAugmentationWeb*>(collector.actions[0].get());
    ASSERT_NE(show, nullptr);
    {
        // Locked inside its own block so that the strong pointer is gone before the augmentation
        // is reset. Held any longer, it would keep the weak one from expiring.
        auto alive = show->m_web.lock();
        ASSERT_EQ(alive.get(), web.get());
        EXPECT_EQ(static_cast<AugmentationWeb*>(alive.get())->url(), "https://a.test/page");
    }
    web.reset();
    EXPECT_TRUE(show->m_web.expired()); // a handler running after the augmentation went finds nothing

    // A page of another scheme is never offered to the host's web view.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)"}) {
        AugmentationWeb refused(url);
        // The queue is connected so that an action, if one were sent, would reach the collector
        // and be counted.
        refused.m_eventQueue = &queue;
        refused.activate();
    }
    queue.dispatchEvents();
    // The list is not cleared in between, so the two actions of the accepted page are all it may
    // hold.
    EXPECT_EQ(collector.actions.size(), 2u);
}

// ---- 3-D model with sound

class ModelTest : public platform::gl::testing::GLTest {
protected:
    static constexpr int kRate = 48000;
    // A member of the fixture, so it is opened before the test body and closed after the sound
    // players in it are destroyed.
    std::unique_ptr<platform::audio::AudioDevice> device = platform::audio::AudioDevice::openLoopback(kRate, 2);
};

// Counts zero crossings of the left channel upwards: the tone's frequency over the samples.
double toneFrequency(const std::vector<int16_t>& samples, int rate) {
    int crossings = 0, first = -1, last = -1;
    // Samples alternate left and right, so steps of two stay on the left channel. Starting at 2
    // leaves a previous sample to compare with.
    for (size_t i = 2; i < samples.size(); i += 2)
        if (samples[i - 2] < 0 && samples[i] >= 0) {
            if (first < 0)
                first = int(i / 2);
            last = int(i / 2);
            ++crossings;
        }
    // A number of crossings encloses one period fewer. Crossings at frames 0, 100 and 200 give 2 *
    // 48000 / 200 = 480 Hz. With fewer than two there is no span to divide by, so the answer is 0.
    return crossings > 1 ? (crossings - 1) * double(rate) / (last - first) : 0.0;
}

// Runs the model beside a bare renderer of the same scene on one manual clock. Pictures are
// compared between the two, the sound is gathered over all frames and measured at the end, and the
// end action is counted from the collector.
TEST_F(ModelTest, AWriterMadeSceneWithAnMp3PlaysDrawsAsTheRendererAndEndsOnce) {
    ScratchFolder folder;
    const std::string scene = (folder.path / "lgffile.lgf").string();
    {
        const auto bytes = graphics::testsupport::writeSceneFile(graphics::testsupport::animatedMorphScene());
        std::ofstream(scene, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     std::streamsize(bytes.size()));
    }
    AugmentationEventQueue queue;
    Collector collector;
    queue.callbacks().add(&collector);
    // Both are destroyed on the GL thread, where their GL objects live.
    auto modelOwner = std::make_unique<AugmentationModelLGF>(scene, false, kindsFixture("tone-stereo.mp3"));
    auto referenceOwner = std::make_unique<graphics::AnimatedModel>(scene, false);
    AugmentationModelLGF& model = *modelOwner;
    graphics::AnimatedModel& reference = *referenceOwner;
    model.m_eventQueue = &queue;
    model.setId("model-link");
    model.setTransitionDuration(0);
    const auto onEnd = std::make_shared<CTA::ActionStartLink>("next");
    model.addCallToAction(onEnd, CTATriggerOnEnd);
    model.setAnchorPoints({{-1, -1, 0}, {1, -1, 0}});
    // Exact equality is right here, as the placement must not have been touched at all.
    EXPECT_EQ(model.placement(), Matrix4d::identity()); // two points keep the placement
    model.setAnchorPoints({{-0.5, -0.5, 0}, {0.5, -0.5, 0}, {-0.5, 0.5, 0}});
    // A square of side 1 centred on the origin: scale 1, the model's y and z against the quad's.
    Matrix4d expected = Matrix4d::identity();
    expected(1, 1) = -1;
    expected(2, 2) = -1;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(model.placement()(r, c), expected(r, c), 1e-12);

    onGL([&] {
        graphics::ShaderCache::init(); // the core makes the cache the scenes' programs come from
        model.ensureGLInitialised();
        reference.initGL();
    });
    for (KindsHangGuard guard; guard.ok() && !model.isReady();)
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the reader primes its buffers
    // Stops the test if the wait ran into its deadline; nothing below makes sense for a model that
    // is not ready.
    ASSERT_TRUE(model.isReady());

    double now = 10.0;
    model.start();
    reference.play();
    std::vector<int16_t> heard;
    int worstPixel = 0, drawn = 0;
    // 180 frames at 60 a second make 3 seconds. A fatal assertion inside a lambda does not end the
    // loop, so the condition asks for it as well.
    for (int frame = 0; frame < 3 * 60 && !::testing::Test::HasFatalFailure(); ++frame, now += 1.0 / 60) {
        // Both get the same time, as any difference in it would put the animation in different
        // poses and spoil the pixel comparison.
        model.update(now);
        reference.update(now);
        queue.dispatchEvents();
        // Let the reader refill what has played, as it would between frames.
        for (KindsHangGuard guard; guard.ok() && model.sound()->isThreadRunning();) {
            ALint processed = 0;
            // Asks for the buffers that have been played but not yet taken back. The loop goes on
            // until there are none, because the test renders sound faster than real time and the
            // source could otherwise run dry and break the tone.
            alGetSourcei(model.sound()->source(), AL_BUFFERS_PROCESSED, &processed);
            if (processed == 0)
                break;
            model.sound()->update();
            std::this_thread::yield();
        }
        // One video frame's worth of sound: 48000 / 60 = 800 frames, which are 1600 samples in
        // stereo.
        const auto samples = device->renderFrames(kRate / 60);
        heard.insert(heard.end(), samples.begin(), samples.end());
        // Drawing is slower than updating, so one frame in 15 is compared: 12 pictures over the
        // run.
        if (frame % 15 == 0) {
            onGL([&] {
                OffscreenTarget target(128, 128);
                model.draw(kindsCameraPose(), kindsProjection(), false);
                const auto mine = target.read();
                target.clear();
                // The renderer's own drawing with the placement the anchors call for.
                const Matrix4d mv = kindsCameraPose().toMatrix4d();
                double modelView[16], proj[16];
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) {
                        // Multiplies the view by the expected placement, written row by row at 4 *
                        // r + c. The placement is the one computed in the test and not the
                        // model's, so an error there would show in the picture.
                        double sum = 0;
                        for (int k = 0; k < 4; ++k)
                            sum += mv(r, k) * expected(k, c);
                        modelView[4 * r + c] = sum;
                        proj[4 * r + c] = kindsProjection()(r, c);
                    }
                reference.draw(modelView, proj, 1.0f, 1);
                const auto theirs = target.read();
                int covered = 0;
                for (size_t i = 0; i < mine.size(); ++i) {
                    worstPixel = std::max(worstPixel, std::abs(int(mine[i]) - int(theirs[i])));
                    // Counts the pixels whose alpha, the last of four bytes, is not zero. Without
                    // this check two empty pictures would pass as equal.
                    covered += (i % 4 == 3 && mine[i] > 0);
                }
                EXPECT_GT(covered, 1000) << "the model covers part of the view";
            });
            ++drawn;
        }
    }
    int ends = 0;
    for (const auto& a : collector.actions)
        ends += a == onEnd;
    int16_t loudest = 0;
    for (int16_t s : heard)
        loudest = std::max<int16_t>(loudest, static_cast<int16_t>(std::abs(int(s))));
    // The 3 s track from 0.5 s to 2.5 s, clear of its start and end.
    const std::vector<int16_t> middle(heard.begin() + kRate, heard.begin() + 5 * kRate);
    // Samples are interleaved, so kRate of them last half a second. The slice holds 5 * 48000 -
    // 48000 = 192000 samples, or 2 seconds, which is about 880 periods of the tone.
    const double frequency = toneFrequency(middle, kRate);
    std::printf("model: %d draws, worst pixel difference %d, %d OnEnd, loudest sample %d, tone %.2f Hz\n", drawn,
                worstPixel, ends, loudest, frequency);
    // No tolerance: the same scene at the same time and place has to give identical bytes.
    EXPECT_EQ(worstPixel, 0);
    EXPECT_TRUE(model.hasFinished()); // the 1 s clip ended, the sound played on
    // Many updates follow the end of the clip, so a model that fired on each of them would be
    // caught here.
    EXPECT_EQ(ends, 1);
    EXPECT_GT(loudest, 1000);
    // One percent either side of 440 Hz. Gaps or repeated buffers would shift the measured value.
    EXPECT_NEAR(frequency, 440.0, 4.4);

    // A rewind allows one more end.
    model.reset();
    model.start();
    // Five updates one second apart take the clip past its end again, with further updates to show
    // that it fires just once more.
    for (int i = 0; i < 5; ++i)
        model.update(now + i);
    queue.dispatchEvents();
    // Counts the whole list anew. It still holds the action from the first run, so the expected
    // total is 2.
    ends = 0;
    for (const auto& a : collector.actions)
        ends += a == onEnd;
    EXPECT_EQ(ends, 2);
    // A ray parallel to the trigger plane never hits; one towards it does.
    double distance = 0;
    EXPECT_FALSE(model.hitTest(TouchEventTap(Vector3d(0, 0, 2), Vector3d(1, 0, 0)), &distance));
    EXPECT_TRUE(model.hitTest(TouchEventTap(Vector3d(0, 0, 2), Vector3d(0, 0, -1)), &distance));
    // GL state is released first, then both objects go, and the shader cache last, since the
    // scenes' programs come from it. The references to the two objects must not be used after
    // this.
    onGL([&] {
        model.releaseGLIfInitialised();
        modelOwner.reset();
        referenceOwner.reset();
        graphics::ShaderCache::shutdown();
    });
}

TEST_F(ModelTest, SoundFilesThatCannotPlayAreRefusedOrEndTheReaderQuietly) {
    ScratchFolder folder;
    const fs::path text = folder.path / "text.mp3";
    std::ofstream(text) << "not a sound";
    // Files that cannot be opened as sound are refused in the constructor, so no object is left
    // that would have to be stopped.
    EXPECT_THROW(AudioWrapper(text.string(), false), std::runtime_error);
    EXPECT_THROW(AudioWrapper((folder.path / "absent.mp3").string(), false), std::runtime_error);
    // More than two channels: the reader ends, the player stays silent and can be destroyed.
    const fs::path threeChannels = folder.path / "three.wav";
    {
        // Three channels of two bytes each: 4800 * 3 * 2 = 28800 bytes, which is a tenth of a
        // second.
        const uint32_t frames = 4800, dataBytes = frames * 3 * 2;
        // Closed at the end of the block, so the file is complete before the player opens it.
        std::ofstream out(threeChannels, std::ios::binary);
        // Writes the value as it lies in memory. WAV numbers are little-endian, so the header is
        // right on a little-endian machine.
        auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        // The size field covers everything after the first 8 bytes: 36 bytes of header and the
        // data, here 28836.
        u32(36 + dataBytes);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(3);
        u32(48000);
        // Bytes a second: 48000 frames of 6 bytes. The block size in the following field has to
        // agree with it.
        u32(48000 * 6);
        u16(6);
        u16(16);
        out.write("data", 4);
        u32(dataBytes);
        // Swings between 8000 and -8000, so any of it that played would stand far above the two
        // levels allowed below.
        for (uint32_t i = 0; i < frames * 3; ++i)
            u16(static_cast<uint16_t>(i % 2 ? 8000 : -8000));
    }
    AudioWrapper surround(threeChannels.string(), false);
    // The channel count is refused on the reader's thread and not by the constructor, so the test
    // has to wait for that thread to end.
    for (KindsHangGuard guard; guard.ok() && surround.isThreadRunning();)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(surround.isLoaded());
    // Asking an unloaded player to play has to be harmless; the samples rendered next must still
    // be silent.
    surround.play();
    const auto samples = device->renderFrames(4800);
    // Silent but for the mixer's dither.
    EXPECT_LE(*std::max_element(samples.begin(), samples.end()), 2);
    EXPECT_GE(*std::min_element(samples.begin(), samples.end()), -2);
}

// ---- application wrappers

class ScriptedApplication : public Application {
public:
    void anchorPointsChanged(const std::vector<Vector3f>& p) override { points = p; }
    bool isReady() override { return true; }
    bool hasFinished() override { return finished; }
    void onPlay() override {}
    void onRewind() override {}
    void onPause() override {}
    void onStart() override {}
    void onReset() override {}
    void onUpdate(double) override {}
    void initGL() override {}
    // Copies the 16 values so that the test can look at them after the drawing has returned.
    void onDraw(const float* mv, const float*, double) override { std::copy(mv, mv + 16, modelView); }
    void onDrawOffscreen(const float*, const float*, double) override {}
    void releaseGL() override {}
    // Records what the wrapper's conversion produced and reports a hit for any touch. The scale is
    // written for pinches alone, so another touch leaves the previous one standing.
    bool intersect(const TouchEvent* touch, double*) override {
        phase = touch->m_phase;
        if (auto* pinch = dynamic_cast<const Pinch*>(touch))
            scale = pinch->m_scale;
        return true;
    }
    void onTouch(const TouchEvent*, double) override {}
    bool finished = false;
    std::vector<Vector3f> points;
    float modelView[16] = {};
    // Starts at a value that none of the checks expects, so a touch that never arrived cannot
    // pass.
    int phase = -1;
    double scale = 0;
};

// Just counts releases. The test gives the application straight to the wrapper, so nothing is ever
// fetched from here.
class ReleasingLoader : public ApplicationLoader {
public:
    ApplicationObject* getApplication(const std::string&, const std::string&) override { return nullptr; }
    void releaseApplication(Application*) override { ++releases; }
    int releases = 0;
};

TEST(ApplicationAugmentation, EndsOncePerRunAndConvertsWhatItPassesOn) {
    AugmentationEventQueue queue;
    Collector collector;
    queue.callbacks().add(&collector);
    ScriptedApplication application;
    ReleasingLoader loader;
    {
        // Lives in its own block so that its destructor has run when the releases are checked
        // after it.
        AugmentationApplication wrapper(&application, &loader);
        wrapper.m_eventQueue = &queue;
        const auto onEnd = std::make_shared<CTA::ActionStartLink>("after");
        wrapper.addCallToAction(onEnd, CTATriggerOnEnd);
        wrapper.setAnchorPoints({{0.1, 0.2, 0.3}, {1, 0, 0}, {0, 1, 0}});
        ASSERT_EQ(application.points.size(), 3u);
        // The anchor points go in as doubles and come out as floats, so the comparison is with
        // 0.1f and not 0.1.
        EXPECT_EQ(application.points[0][0], 0.1f);
        EXPECT_EQ(application.points[0][2], 0.3f);
        wrapper.start();
        application.finished = true;
        EXPECT_FALSE(wrapper.hasFinished()); // only after the next update
        wrapper.update(1.0);
        // The application still says that it has finished. This second update must not fire the
        // end action again.
        wrapper.update(2.0);
        EXPECT_TRUE(wrapper.hasFinished());
        // The application's own flag stays true, so the next start and update end at once. With
        // the first run that makes the two end actions counted below.
        wrapper.reset();
        EXPECT_FALSE(wrapper.hasFinished());
        wrapper.start();
        wrapper.update(3.0);
        queue.dispatchEvents();
        EXPECT_EQ(std::count(collector.actions.begin(), collector.actions.end(), onEnd), 2);

        // The matrix is passed row by row: row 2, column 3 is element 2 * 4 + 3 = 11 and holds the
        // camera's z translation of -2.
        wrapper.draw(kindsCameraPose(), kindsProjection(), false);
        EXPECT_EQ(application.modelView[11], -2.0f); // rows: the translation in the last column
        double distance = 0;
        EXPECT_TRUE(wrapper.hitTest(TouchEventPinch(Vector3d(0, 0, 1), Vector3d(0, 0, -1), 7, 1.5, 0.2), &distance));
        EXPECT_EQ(application.phase, 0);
        EXPECT_EQ(application.scale, 1.5);
        EXPECT_TRUE(wrapper.hitTest(TouchEventTouch(Vector3d(0, 0, 1), Vector3d(0, 0, -1), 3), &distance));
        EXPECT_EQ(application.phase, 3);
        // The bare base class is neither a pinch nor a plain touch, so the wrapper has nothing to
        // convert it to and throws.
        EXPECT_THROW(wrapper.hitTest(TouchEventBase(Vector3d(0, 0, 1), Vector3d(0, 0, -1)), &distance),
                     std::runtime_error);
        // Nothing is handed back while the wrapper is alive, not even by its reset.
        EXPECT_EQ(loader.releases, 0);
    }
    EXPECT_EQ(loader.releases, 1); // handed back exactly once
}

// ---- loading placeholder

TEST(LoadingPlaceholder, PulsesAtTheScalesOfItsMotions) {
    AugmentationLoadingPlaceholder placeholder;
    // The size used before any anchor points are given.
    EXPECT_NEAR(placeholder.size(), 0.1, 1e-15);
    placeholder.setAnchorPoints({{-1, -0.5, 0}, {1, -0.5, 0}, {-1, 0.5, 0}});
    // The quad is 2 wide and 1 high, and the size is a third of the shorter side.
    EXPECT_NEAR(placeholder.size(), 1.0 / 3.0, 1e-15);
    // The scale about the centre, read off the transformed pose of a point one unit from it.
    auto scale = [](const MotionPath& path, double t) {
        const SE3d pose = path.evaluate(t, SE3d());
        // Taking the difference of two transformed points cancels any translation, so just the
        // scale is left.
        return pose.transform(Vector3d(1, 0, 0))[0] - pose.transform(Vector3d(0, 0, 0))[0];
    };
    // Disc and ring pulse against each other: at half a second the disc is at its smaller value
    // and the ring at its larger. After a full second both are back where they began.
    const struct {
        double t, disc, ring;
    } expected[] = {{0.0, 0.46, 0.74}, {0.5, 0.22, 0.98}, {1.0, 0.46, 0.74}};
    for (const auto& e : expected) {
        EXPECT_NEAR(scale(placeholder.discMotion(), e.t), e.disc, 1e-6) << "disc at " << e.t;
        EXPECT_NEAR(scale(placeholder.ringMotion(), e.t), e.ring, 1e-6) << "ring at " << e.t;
    }
    // Centred elsewhere, the scale leaves the centre where it is.
    placeholder.setAnchorPoints({{1, -1, 0}, {3, -1, 0}, {1, 1, 0}});
    // The corners run from 1 to 3 and from -1 to 1, so the centre is (2, 0, 0). A scale about the
    // origin would move that point.
    const SE3d pose = placeholder.discMotion().evaluate(0.3, SE3d());
    const Vector3d centre = pose.transform(Vector3d(2, 0, 0));
    EXPECT_NEAR(centre[0], 2.0, 1e-12);
    EXPECT_NEAR(centre[1], 0.0, 1e-12);
}

TEST(LoadingPlaceholder, MotionPathsPlayInOrderAndRefuseWhatCannotFollow) {
    // Shifts the pose along x by the time it is given, so the final x tells how many seconds of
    // motion were applied.
    class Step : public MotionComponents::MotionBase {
    public:
        explicit Step(double duration) { m_duration = duration; }
        SE3d apply(double t, const SE3d& pose) override {
            return SE3d(pose.m_rotation, pose.m_translation + Vector3d(t, 0, 0));
        }
    };
    MotionPath path;
    path.add(new Step(1.0));
    path.add(new Step(2.0));
    // The steps last 3 seconds together, so 4.5 falls 1.5 seconds into the second round: 1 from
    // the first step and 0.5 from the second.
    EXPECT_NEAR(path.evaluate(4.5, SE3d()).m_translation[0], 1.5, 1e-12); // loops: 1 s whole, then 0.5 s
    path.m_loop = false;
    EXPECT_NEAR(path.evaluate(4.5, SE3d()).m_translation[0], 3.0, 1e-12); // both whole
    try {
        path.add(nullptr);
        // Reached only if nothing was thrown, which would otherwise go unnoticed.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot add null motion");
    }
    // This motion has no end, so it may be the last of a path but nothing can come after it.
    path.add(new MotionComponents::SinusoidalScale(0.1, 1, 0, 1, Vector3d(0, 0, 0)));
    try {
        path.add(new Step(1.0));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MotionPath already finished with an infinite motion");
    }
    imageprocessing::SharedImage<0, 0> image;
    try {
        // The pictures numbered 0 and 1 load further down; 2 stands for a number without a
        // picture.
        AugmentationLoadingPlaceholder::loadPlaceholderImage(image, 2);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not implemented.");
    }
    // No data at all and a character outside the base64 alphabet must give the same error.
    for (const char* bad : {"", "not*base64"}) {
        try {
            AugmentationLoadingPlaceholder::decodePlaceholderImage(image, bad, unsigned(std::strlen(bad)));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid placeholder image data");
        }
    }
    AugmentationLoadingPlaceholder::loadPlaceholderImage(image, 0);
    EXPECT_EQ(image.width(), 196u);
    EXPECT_EQ(image.height(), 197u);
    // Loads into the image that already holds the first picture, so the new size shows that the
    // old content was replaced.
    AugmentationLoadingPlaceholder::loadPlaceholderImage(image, 1);
    EXPECT_EQ(image.width(), 295u);
    EXPECT_EQ(image.height(), 295u);
}

class PlaceholderDrawTest : public platform::gl::testing::GLTest {};

TEST_F(PlaceholderDrawTest, BothPicturesDrawCentredOnTheQuad) {
    AugmentationLoadingPlaceholder placeholder;
    placeholder.setAnchorPoints(kKindsSquare); // squares of half side 2/3, centred
    placeholder.start();
    placeholder.update(0.0); // disc at 0.46, ring at 0.74
    onGL([&] {
        OffscreenTarget target(300, 300);
        placeholder.ensureGLInitialised();
        placeholder.draw(kindsCameraPose(), kindsProjection(), false);
        // 150 px per unit: the ring's middle lies about 0.74 * 2/3 * 0.946 * 150 = 70 px from the centre, the
        // disc's edge about 0.46 * 2/3 * 0.98 * 150 = 45 px.
        const auto centre = target.pixel(150, 150);
        // 153 of 255 is an opacity of 0.6.
        EXPECT_NEAR(centre[3], 153, 2) << "the disc, translucent";
        // Over a target cleared to zero, white leaves the same value in red as in alpha.
        EXPECT_EQ(centre[0], centre[3]) << "white over the cleared target";
        // Four points 70 pixels from the centre, such as 150 + 70 = 220. Checking all four sides
        // shows that the ring is centred.
        for (auto [x, y] : {std::pair{220, 150}, {80, 150}, {150, 220}, {150, 80}})
            EXPECT_GT(target.pixel(x, y)[3], 150) << "the ring at " << x << ", " << y;
        // The first two points lie 55 pixels out, in the gap between the disc's edge at about 45
        // and the ring at about 70. The other two are well outside the ring.
        for (auto [x, y] : {std::pair{205, 150}, {95, 150}, {150, 10}, {10, 10}})
            EXPECT_EQ(target.pixel(x, y)[3], 0) << "clear at " << x << ", " << y;
        placeholder.releaseGLIfInitialised();
    });
}

} // namespace
} // namespace orvanta::augmentations

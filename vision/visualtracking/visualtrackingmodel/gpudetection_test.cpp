// Detection with verification rectified on the GL thread against the same
// detection rectified on the processor.

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <thread>

#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/rendertestsupport.h"
#include "vision/imageprocess/imageconvert.h"
#include "vision/visualtracking/building/glscheduler.h"
#include "vision/visualtracking/building/gpubackgroundsubtract.h"
#include "vision/visualtracking/matching/modeldetectioncore.h"
#include "vision/visualtracking/matching/posevisitors.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/verification/cornerrefinement.h"
#include "vision/visualtracking/verification/gradientcorrelation.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"

namespace orvanta::vision::tracking {
namespace {

using graphics::render::testing::LogCapture;
using imageprocessing::SharedImage;
using imageprocessing::ViewF;
using lumora::tools::GreyPicture;
using namespace testsupport;

const Camera kCamera{600, 600, 319.5, 239.5};

// Counts the tasks it passes on.
class CountingScheduler : public Scheduler {
public:
    explicit CountingScheduler(Scheduler& inner) : m_inner(inner) {}
    void schedule(Task* task, bool wait) override {
        ++count;
        m_inner.schedule(task, wait);
    }
    std::atomic<int> count{0};

private:
    Scheduler& m_inner;
};

// A trained picture whose model carries a verification image and a watermark
// layout that any textured rectification passes, and a rendered NV12 frame
// table: the picture at several poses, and one frame without it.
struct Scenes {
    GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 7);
    GreyPicture background = lumora::tools::makeTestPicture(640, 480, 99);
    std::shared_ptr<WorldModelHIP> model = loadPictureModel(trainPictureModel(picture, true));
    std::vector<std::vector<uint8_t>> frames;

    Scenes() {
        WatermarkData& watermark = model->hipModelDataPointer()->shared->commonData.watermark;
        watermark.bits.assign(200, 1);
        watermark.factors.assign(200, 300);
        for (int i = 0; i < 200; ++i)
            watermark.positions.push_back(i);
        struct Pose {
            double scale, rotation, tilt;
            bool show;
        };
        const Pose poses[] = {{1.1, 0.2, 0.5, true},
                              {0.9, -0.4, 0.3, true},
                              {1.3, 1.0, 0.6, true},
                              {0.8, 2.6, 0.2, true},
                              {1.0, 0.0, 0.0, false}};
        uint32_t seed = 1;
        for (const Pose& p : poses) {
            const RenderedFrame rendered =
                renderFrame(picture, background, p.scale, p.rotation, p.tilt, seed++, p.show);
            // Luma, then interleaved chroma with its own texture.
            std::vector<uint8_t> nv12(640 * 480 * 3 / 2);
            std::copy(rendered.image.pixels.begin(), rendered.image.pixels.end(), nv12.begin());
            for (unsigned y = 0; y < 240; ++y)
                for (unsigned x = 0; x < 320; ++x) {
                    nv12[640 * 480 + y * 640 + 2 * x] = uint8_t(128 + 40 * std::sin(x * 0.1));
                    nv12[640 * 480 + y * 640 + 2 * x + 1] = uint8_t(128 + 40 * std::cos(y * 0.07));
                }
            frames.push_back(std::move(nv12));
        }
    }
    Frame frame(size_t i) const { return Frame{640, 480, 640, frames[i].data(), frames[i].data() + 640 * 480, 0}; }
};

const Scenes& scenes() {
    static const Scenes s;
    return s;
}

DetectionOptions verifyingOptions() {
    DetectionOptions options;
    options.useGradientCorrelationTest = true;
    return options;
}

// The best gradient correlation of the rectified image against the model's
// verification image, as the gradient-correlation test finds it.
float gradientScore(const ViewF<0>& rectified, const VerificationImageData& image) {
    const ViewF<0> training(*image.smallVerificationImage);
    const GradientCorrelationSimilarityFunction similarity(training, nullptr, nullptr, 2);
    SharedImage<0, 0> grey(rectified.dimensions(), 8);
    imageprocessing::copyImageToGreyscale8(grey, rectified);
    const double w = image.regionWidth, h = image.regionHeight, b = image.margin;
    const QuadCorners start = {{{b, b}, {w - b, b}, {w - b, h - b}, {b, h - b}}};
    QuadCorners refined;
    return refineCornersBySimilarity(training.width(), training.height(), grey, similarity, 200, 1.0, start, refined,
                                     nullptr);
}

class AllModels : public DetectionPredicate {
public:
    bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return true; }
};

// The model detector over a database, with fixed options; zero or one detection per frame.
class Detector {
public:
    Detector(const VisualTrackingModelDatabase& database, const DetectionOptions& options,
             Scheduler* scheduler = nullptr)
        : m_database(database), m_options(options), m_detector(scheduler) {}
    std::vector<DetectionResult> detect(const Frame& frame, const Camera& camera) {
        const DetectionResult result = m_detector.detect(frame, 1, camera, m_database, AllModels(), m_options);
        return result.model ? std::vector<DetectionResult>{result} : std::vector<DetectionResult>{};
    }

private:
    const VisualTrackingModelDatabase& m_database;
    DetectionOptions m_options;
    VisualTrackingModelDetector m_detector;
};

class GPUDetection : public platform::gl::testing::GLTest {};

TEST_F(GPUDetection, GivesTheProcessorPathsVerdictOnEveryFrame) {
    const Scenes& s = scenes();
    VisualTrackingModelDatabase database;
    database.add(s.model, false);
    GLScheduler glScheduler(*gl());
    CountingScheduler scheduler(glScheduler);
    Detector onProcessor(database, verifyingOptions());
    Detector onGPU(database, verifyingOptions(), &scheduler);
    GPUBackgroundSubtract rectifier(&glScheduler);
    const CommonModelData& data = s.model->modelData().commonData;
    const VerificationImageData& image = data.verificationImageData;
    LogCapture log(visualTrackingLogger, LOG_WARNING);
    int detections = 0;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Frame frame = s.frame(i);
        const auto expected = onProcessor.detect(frame, kCamera);
        const auto found = onGPU.detect(frame, kCamera);
        ASSERT_EQ(found.size(), expected.size());
        for (size_t k = 0; k < found.size(); ++k) {
            EXPECT_TRUE(found[k].pose == expected[k].pose);
            const auto projector = makeWorldPointProjector(found[k].pose);
            const auto cpu = rectifyDetection(*projector, kCamera, data, frame.lumaView(), unsigned(image.regionWidth),
                                              unsigned(image.regionHeight));
            const auto gpu = rectifyDetection(&rectifier, found[k].pose, *projector, kCamera, data, frame,
                                              unsigned(image.regionWidth), unsigned(image.regionHeight));
            ASSERT_EQ(gpu.format(), IMG_YCC | 32);
            // The GL warp is perspective-exact at sub-pixel corners; the
            // processor path warps between corners cut to whole pixels, so
            // the GPU may score higher (by up to 0.034 here), never lower
            // by more than 0.02.
            const float gpuScore = gradientScore(gpu, image), cpuScore = gradientScore(cpu, image);
            EXPECT_GE(gpuScore, cpuScore - 0.02f);
            EXPECT_LE(gpuScore, cpuScore + 0.05f);
            ++detections;
        }
    }
    EXPECT_EQ(detections, 4); // every frame that shows the picture
    // Each detection rectified on the GL thread twice (watermark, gradients).
    EXPECT_EQ(scheduler.count.load(), 2 * detections);
    EXPECT_EQ(log.count("GPU rectification failed"), 0);
}

TEST_F(GPUDetection, RejectsOnTheGPUWhatTheProcessorRejects) {
    const Scenes& s = scenes();
    // A verification image of stripes rejects the picture on both paths.
    const auto model = loadPictureModel(trainPictureModel(s.picture, true));
    VerificationImage& stripes =
        *model->hipModelDataPointer()->shared->commonData.verificationImageData.smallVerificationImage;
    for (unsigned y = 0; y < stripes.height(); ++y)
        for (unsigned x = 0; x < stripes.width(); ++x)
            stripes.row(y)[x] = uint8_t(((x / 6 + y / 9) % 2) ? 210 : 30);
    VisualTrackingModelDatabase database;
    database.add(model, false);
    GLScheduler glScheduler(*gl());
    CountingScheduler scheduler(glScheduler);
    Detector onGPU(database, verifyingOptions(), &scheduler);
    EXPECT_TRUE(onGPU.detect(s.frame(0), kCamera).empty());
    EXPECT_GT(scheduler.count.load(), 0);
}

TEST_F(GPUDetection, StoppingTheGLThreadDuringARunFallsBackToTheProcessor) {
    const Scenes& s = scenes();
    VisualTrackingModelDatabase database;
    database.add(s.model, false);
    Detector onProcessor(database, verifyingOptions());
    std::vector<size_t> expected;
    for (size_t i = 0; i < s.frames.size(); ++i)
        expected.push_back(onProcessor.detect(s.frame(i), kCamera).size());

    platform::gl::GLThread thread("DetectionGL");
    GLScheduler glScheduler(thread);
    CountingScheduler scheduler(glScheduler);
    LogCapture log(visualTrackingLogger, LOG_WARNING);
    std::vector<size_t> found;
    {
        Detector onGPU(database, verifyingOptions(), &scheduler);
        std::thread detection([&] {
            for (int round = 0; round < 2; ++round)
                for (size_t i = 0; i < s.frames.size(); ++i)
                    found.push_back(onGPU.detect(s.frame(i), kCamera).size());
        });
        while (scheduler.count.load() == 0)
            std::this_thread::yield();
        thread.stop(); // while detection is running
        detection.join();
    }
    ASSERT_EQ(found.size(), 2 * expected.size());
    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i], expected[i % expected.size()]) << i;
    EXPECT_GT(log.count("GPU rectification failed; rectifying on the processor"), 0);
    EXPECT_GT(log.count("GL thread stopped: GPU task not run"), 0);
}

// The GL objects alive in the context, by kind: names are handed out from 1
// upwards, so a scan of the first few thousand sees every object a test made.
struct GLObjectCount {
    int programs = 0, shaders = 0, textures = 0, framebuffers = 0, renderbuffers = 0, buffers = 0;
    int total() const { return programs + shaders + textures + framebuffers + renderbuffers + buffers; }
    bool operator==(const GLObjectCount&) const = default;
};

std::ostream& operator<<(std::ostream& out, const GLObjectCount& c) {
    return out << "{programs " << c.programs << ", shaders " << c.shaders << ", textures " << c.textures
               << ", framebuffers " << c.framebuffers << ", renderbuffers " << c.renderbuffers << ", buffers "
               << c.buffers << "}";
}

GLObjectCount countGLObjects(platform::gl::GLThread& thread) {
    GLObjectCount count;
    thread.run(
        [&] {
            for (GLuint name = 1; name <= 4096; ++name) {
                count.programs += glIsProgram(name) == GL_TRUE;
                count.shaders += glIsShader(name) == GL_TRUE;
                count.textures += glIsTexture(name) == GL_TRUE;
                count.framebuffers += glIsFramebuffer(name) == GL_TRUE;
                count.renderbuffers += glIsRenderbuffer(name) == GL_TRUE;
                count.buffers += glIsBuffer(name) == GL_TRUE;
            }
        },
        true);
    return count;
}

TEST_F(GPUDetection, ADetectorLeavesNoGLObjectsBehind) {
    const Scenes& s = scenes();
    VisualTrackingModelDatabase database;
    database.add(s.model, false);
    Detector onProcessor(database, verifyingOptions());
    std::vector<size_t> expected;
    for (size_t i = 0; i < s.frames.size(); ++i)
        expected.push_back(onProcessor.detect(s.frame(i), kCamera).size());

    // The detector goes while its scheduler stays, and the scheduler goes
    // while its detector stays (which then rectifies on the processor).
    for (const bool schedulerFirst : {false, true}) {
        SCOPED_TRACE(schedulerFirst ? "scheduler goes first" : "detector goes first");
        const GLObjectCount before = countGLObjects(*gl());
        auto glScheduler = std::make_unique<GLScheduler>(*gl());
        auto detector = std::make_unique<Detector>(database, verifyingOptions(), glScheduler.get());
        ASSERT_EQ(detector->detect(s.frame(0), kCamera).size(), 1u);
        const GLObjectCount during = countGLObjects(*gl());
        // The rectifier's program with its two shaders, its two textures
        // (luma, chroma), its framebuffer and two renderbuffers.
        EXPECT_EQ(during.programs, before.programs + 1) << during;
        EXPECT_EQ(during.shaders, before.shaders + 2) << during;
        EXPECT_EQ(during.textures, before.textures + 2) << during;
        EXPECT_EQ(during.framebuffers, before.framebuffers + 1) << during;
        EXPECT_EQ(during.renderbuffers, before.renderbuffers + 2) << during;
        if (schedulerFirst) {
            glScheduler.reset();
            EXPECT_EQ(countGLObjects(*gl()), before);
            LogCapture log(visualTrackingLogger, LOG_WARNING);
            for (size_t i = 0; i < s.frames.size(); ++i)
                EXPECT_EQ(detector->detect(s.frame(i), kCamera).size(), expected[i]) << i;
            EXPECT_GT(log.count("GPU rectification failed; rectifying on the processor"), 0);
            detector.reset();
        } else {
            detector.reset();
            EXPECT_EQ(countGLObjects(*gl()), before);
            glScheduler.reset();
        }
        EXPECT_EQ(countGLObjects(*gl()), before);
    }
}

TEST_F(GPUDetection, ReleasingOnRequestFreesOnTheGLThreadFromAnyThread) {
    const Scenes& s = scenes();
    VisualTrackingModelDatabase database;
    database.add(s.model, false);
    const GLObjectCount before = countGLObjects(*gl());
    GLScheduler glScheduler(*gl());
    VisualTrackingModelDetector detector(&glScheduler);
    const DetectionResult found = detector.detect(s.frame(0), 1, kCamera, database, AllModels(), verifyingOptions());
    ASSERT_TRUE(found.model);
    EXPECT_GT(countGLObjects(*gl()).total(), before.total());
    // From a thread without a context: the work goes to the GL thread.
    std::thread([&] { detector.releaseGPUResources(); }).join();
    EXPECT_EQ(countGLObjects(*gl()), before);
    // The next detection makes them again, and the detector's end frees them.
    EXPECT_TRUE(detector.detect(s.frame(0), 1, kCamera, database, AllModels(), verifyingOptions()).model);
    EXPECT_GT(countGLObjects(*gl()).total(), before.total());
}

TEST(DetectionWithoutGL, NoContextMeansNoSchedulerAndTheProcessorPath) {
    // A context the driver cannot make (OpenGL ES 99) stands for a machine
    // without GL: no GL thread, no scheduler.
    std::unique_ptr<platform::gl::GLThread> thread;
    try {
        thread = std::make_unique<platform::gl::GLThread>("NoGL", 99);
    } catch (const platform::gl::GLContextError& e) {
        EXPECT_NE(std::string(e.what()).find("EGL_"), std::string::npos) << e.what();
    }
    ASSERT_FALSE(thread);
    const Scenes& s = scenes();
    VisualTrackingModelDatabase database;
    database.add(s.model, false);
    LogCapture log(visualTrackingLogger, LOG_WARNING);
    Detector detector(database, verifyingOptions(), nullptr);
    // Once per frame-batching detector: the two indexes and the three plain lists.
    EXPECT_EQ(log.count("No scheduler provided for GPU deskewing"), 5);
    EXPECT_EQ(detector.detect(s.frame(0), kCamera).size(), 1u);
    EXPECT_EQ(ModelDetectionCore(nullptr).gpuRectifier(), nullptr);
}

} // namespace
} // namespace orvanta::vision::tracking

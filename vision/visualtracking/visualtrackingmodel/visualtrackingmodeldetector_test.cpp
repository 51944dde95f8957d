#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/matching/posevisitors.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/verification/gradientcorrelation.h"

namespace orvanta::vision::tracking {
namespace {

using namespace testsupport;
using lumora::tools::GreyPicture;

const Camera kCamera{600, 600, 319.5, 239.5};

struct Trained {
    GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 7);
    GreyPicture background = lumora::tools::makeTestPicture(640, 480, 99);
    std::shared_ptr<WorldModelHIP> model = loadPictureModel(trainPictureModel(picture, true));
};

const Trained& trained() {
    static const Trained t;
    return t;
}

class AllModels : public DetectionPredicate {
public:
    bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return true; }
};

// A model database holding the given models and the detector over it.
struct Detection {
    explicit Detection(const std::vector<std::shared_ptr<WorldModelHIP>>& models,
                       const DetectionOptions& options = DetectionOptions(), bool nonDatabase = false)
        : detector(nullptr), options(options) {
        for (const auto& model : models)
            database.add(model, nonDatabase);
    }
    // Zero or one detection.
    std::vector<DetectionResult> detect(const Frame& frame) {
        const DetectionResult result =
            detector.detect(frame, unsigned(*options.firstPyramidLevel), kCamera, database, AllModels(), options);
        return result.model ? std::vector<DetectionResult>{result} : std::vector<DetectionResult>{};
    }

    VisualTrackingModelDatabase database;
    VisualTrackingModelDetector detector;
    DetectionOptions options;
};

Frame frameOf(const GreyPicture& image) {
    return Frame{image.width, image.height, image.width, image.pixels.data(), nullptr, 0};
}

// The model's bounding-box corners projected with a detection's pose, in pixels.
std::array<std::array<double, 2>, 4> projectedCorners(const DetectionResult& result, const CommonModelData& data) {
    const auto projector = makeWorldPointProjector(result.pose);
    std::array<std::array<double, 2>, 4> out{};
    for (int i = 0; i < 4; ++i) {
        const auto p = projector->project(data.boundingBoxCorners[i]);
        out[i] = {kCamera.fx * p[0] + kCamera.cx, kCamera.fy * p[1] + kCamera.cy};
    }
    return out;
}

// A detection's corner distances from the rendered ones, in pixels.
std::array<double, 4> cornerErrors(const DetectionResult& result, const CommonModelData& data,
                                   const RenderedFrame& rendered) {
    const auto corners = projectedCorners(result, data);
    std::array<double, 4> errors{};
    for (int i = 0; i < 4; ++i)
        errors[i] = std::hypot(corners[i][0] - rendered.corners[i][0], corners[i][1] - rendered.corners[i][1]);
    return errors;
}

// The largest of them; -1 unless exactly one picture was detected.
double worstCornerError(const std::vector<DetectionResult>& results, const CommonModelData& data,
                        const RenderedFrame& rendered) {
    if (results.size() != 1)
        return -1.0;
    const auto errors = cornerErrors(results[0], data, rendered);
    return *std::max_element(errors.begin(), errors.end());
}

// How many of the rendered picture's corners lie outside the 640 x 480 frame.
int cornersOutside(const RenderedFrame& rendered) {
    int outside = 0;
    for (const auto& c : rendered.corners)
        outside += c[0] < 0 || c[0] > 640 || c[1] < 0 || c[1] > 480;
    return outside;
}

TEST(ModelDetection, FindsTheTrainedPictureInAPerspectiveView) {
    const Trained& t = trained();
    Detection detector({t.model});
    const RenderedFrame rendered = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);

    const auto results = detector.detect(frameOf(rendered.image));
    ASSERT_EQ(results.size(), 1u);
    const DetectionResult& result = results[0];
    EXPECT_TRUE(result.model);
    const CommonModelData& data = t.model->modelData().commonData;
    const auto corners = projectedCorners(result, data);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(corners[i][0], rendered.corners[i][0], 3.0) << "corner " << i;
        EXPECT_NEAR(corners[i][1], rendered.corners[i][1], 3.0) << "corner " << i;
    }

    // The rectified detection passes gradient correlation against the model's
    // verification image.
    const VerificationImageData& image = data.verificationImageData;
    ASSERT_TRUE(image.smallVerificationImage);
    const auto projector = makeWorldPointProjector(result.pose);
    const auto rectified = rectifyDetection(*projector, kCamera, data, frameOf(rendered.image).lumaView(),
                                            unsigned(image.regionWidth), unsigned(image.regionHeight));
    const GradientCorrelationReference reference{imageprocessing::ViewF<0>(*image.smallVerificationImage),
                                                 nullptr,
                                                 nullptr,
                                                 image.regionWidth,
                                                 image.regionHeight,
                                                 image.margin};
    EXPECT_TRUE(performGradientCorrelationTest(rectified, reference, 0.58f, 2));

    // A second run gives the identical pose.
    const auto again = detector.detect(frameOf(rendered.image));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].pose == result.pose);
}

TEST(ModelDetection, NothingWithoutThePicture) {
    const Trained& t = trained();
    Detection detector({t.model});
    const RenderedFrame empty = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1, false);
    EXPECT_TRUE(detector.detect(frameOf(empty.image)).empty());
}

// The frame as a camera gives it in a dimmer room: every level times `gain`
// with sensor noise of `sigma` levels.
GreyPicture dimmed(const GreyPicture& image, double gain, double sigma, uint32_t seed) {
    GreyPicture out = image;
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (uint8_t& p : out.pixels)
        p = uint8_t(std::clamp(std::lround(p * gain + noise(random)), 0L, 255L));
    return out;
}

TEST(ModelDetection, FindsAPhotographLikePictureInDimLightAndNothingWithoutIt) {
    // Most of a photograph's corners are a few tens of levels deep, not the
    // test picture's hundreds: its levels are drawn towards the middle.
    GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 7);
    for (uint8_t& p : picture.pixels)
        p = uint8_t(std::lround(128 + 0.4 * (p - 128)));
    const auto model = loadPictureModel(trainPictureModel(picture, true));
    const Trained& t = trained();
    Detection detector({model});
    const CommonModelData& data = model->modelData().commonData;
    const RenderedFrame rendered = renderFrame(picture, t.background, 1.1, 0.2, 0.5, 1);
    const RenderedFrame empty = renderFrame(picture, t.background, 1.1, 0.2, 0.5, 1, false);
    const struct { double gain, sigma; } cases[] = {{1.0, 0.0}, {0.7, 2.0}, {0.55, 3.0}, {0.4, 3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "gain " << c.gain << ", noise " << c.sigma);
        const auto results = detector.detect(frameOf(dimmed(rendered.image, c.gain, c.sigma, 5)));
        const double worst = worstCornerError(results, data, rendered);
        EXPECT_GE(worst, 0.0) << "not found";
        EXPECT_LE(worst, 3.0);
        EXPECT_TRUE(detector.detect(frameOf(dimmed(empty.image, c.gain, c.sigma, 5))).empty());
    }
}

TEST(ModelDetection, GradientCorrelationDecidesWhenSwitchedOn) {
    const Trained& t = trained();
    DetectionOptions options;
    options.useGradientCorrelationTest = true;
    const RenderedFrame rendered = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);
    {
        Detection detector({t.model}, options);
        EXPECT_EQ(detector.detect(frameOf(rendered.image)).size(), 1u);
    }
    // The same model with a verification image of stripes: rejected.
    const auto model = loadPictureModel(trainPictureModel(t.picture, true));
    VerificationImage& image =
        *model->hipModelDataPointer()->shared->commonData.verificationImageData.smallVerificationImage;
    for (unsigned y = 0; y < image.height(); ++y)
        for (unsigned x = 0; x < image.width(); ++x)
            image.row(y)[x] = uint8_t(((x / 6 + y / 9) % 2) ? 210 : 30);
    Detection detector({model}, options);
    EXPECT_TRUE(detector.detect(frameOf(rendered.image)).empty());
    Detection unverified({model});
    EXPECT_EQ(unverified.detect(frameOf(rendered.image)).size(), 1u);
}

TEST(ModelDetection, VeryWideFramesStartAtACoarserLevel) {
    const Trained& t = trained();
    Detection detector({t.model});
    // 6400 pixels: level 1 rows would be too wide for HIP sampling.
    GreyPicture wide;
    wide.width = 6400;
    wide.height = 480;
    wide.pixels.assign(size_t(wide.width) * wide.height, 128);
    EXPECT_NO_THROW(detector.detect(frameOf(wide)));
}

// The plain list matches model by model; it finds what the index finds.
TEST(ModelDetection, PlainListModelsAreFoundModelByModel) {
    const Trained& t = trained();
    const RenderedFrame rendered = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);
    Detection indexed({t.model});
    Detection plain({t.model}, DetectionOptions(), true);
    EXPECT_EQ(plain.database.nonDatabaseHIPModels->size(), 1u);
    const auto a = indexed.detect(frameOf(rendered.image));
    const auto b = plain.detect(frameOf(rendered.image));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].model, t.model);
    EXPECT_EQ(b[0].frameIndex, 0);
    const auto ca = projectedCorners(a[0], t.model->modelData().commonData);
    const auto cb = projectedCorners(b[0], t.model->modelData().commonData);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(ca[i][0], cb[i][0], 1.0);
        EXPECT_NEAR(ca[i][1], cb[i][1], 1.0);
    }
}

class Refuse : public DetectionPredicate {
public:
    bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return false; }
};

class Results : public DetectionResultsCallback {
public:
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch*, const PointFeatureMatch*) override {
        found.push_back(result);
        return true;
    }
    void doneFrame(unsigned index) override { done.push_back(index); }
    std::vector<DetectionResult> found;
    std::vector<unsigned> done;
};

class Frames : public FrameProvider {
public:
    explicit Frames(std::vector<Frame> frames) : m_frames(std::move(frames)) {}
    std::shared_ptr<FrameInfo> next() override {
        if (m_next == m_frames.size())
            return nullptr;
        return std::make_shared<FrameInfo>(FrameInfo{m_frames[m_next++], kCamera});
    }
    size_t read() const { return m_next; }

private:
    std::vector<Frame> m_frames;
    size_t m_next = 0;
};

TEST(ModelDetection, ThePredicateDecidesForBothStores) {
    const Trained& t = trained();
    const RenderedFrame rendered = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);
    for (bool nonDatabase : {false, true}) {
        Detection detection({t.model}, DetectionOptions(), nonDatabase);
        EXPECT_FALSE(detection.detector
                         .detect(frameOf(rendered.image), 1, kCamera, detection.database, Refuse(), DetectionOptions())
                         .model);
    }
}

TEST(ModelDetection, ModelListsSearchOnlyTheListedModels) {
    const Trained& t = trained();
    const RenderedFrame shown = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);
    const RenderedFrame empty = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 2, false);
    Detection detection({});
    const ModelLookupPtr handle = detection.database.add(t.model, false);
    DetectionOptions options;
    {
        // Frames are numbered in stream order and each is reported done once.
        Frames frames({frameOf(empty.image), frameOf(shown.image)});
        Results results;
        detection.detector.detectFramesWithModelList(results, frames, detection.database, {handle}, AllModels(),
                                                     options);
        ASSERT_EQ(results.found.size(), 1u);
        EXPECT_EQ(results.found[0].frameIndex, 1);
        EXPECT_EQ(results.done, (std::vector<unsigned>{0, 1}));
    }
    {
        // An empty list searches nothing but still reports every frame done.
        Frames frames({frameOf(shown.image)});
        Results results;
        detection.detector.detectFramesWithModelList(results, frames, detection.database, {}, AllModels(), options);
        EXPECT_TRUE(results.found.empty());
        EXPECT_EQ(results.done, std::vector<unsigned>{0});
    }
    detection.database.removeModel(handle);
    Frames frames({frameOf(shown.image)});
    Results results;
    try {
        detection.detector.detectFramesWithModelList(results, frames, detection.database, {handle}, AllModels(),
                                                     options);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "modelList contains an ID that is not in the database");
    }
}

TEST(ModelDetection, BadOptionsAndDatabasesFailBeforeDetecting) {
    const Trained& t = trained();
    const RenderedFrame shown = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);
    Detection detection({t.model});
    DetectionOptions options;
    options.minLevels = 3;
    Frames frames({frameOf(shown.image)});
    Results results;
    try {
        detection.detector.detectFrames(results, frames, detection.database, AllModels(), options);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "minLevels should not be greater than m_maxNumLevels or 0");
    }
    EXPECT_TRUE(results.done.empty());

    class OtherDatabase : public VisualTrackingModelDatabaseInterface {
        ModelLookupPtr add(const std::shared_ptr<const VisualTrackingModel>&, bool) override { return nullptr; }
        std::vector<ModelLookupPtr> bulkAdd(const std::vector<std::shared_ptr<const VisualTrackingModel>>&) override {
            return {};
        }
        void removeModel(const ModelLookupPtr&) override {}
        void bulkRemoveModels(const std::vector<ModelLookupPtr>&) override {}
        std::shared_ptr<const VisualTrackingModel> retrieveModel(const ModelLookupPtr&) override { return nullptr; }
        unsigned numModels() const override { return 0; }
    } other;
    EXPECT_THROW(detection.detector.detect(frameOf(shown.image), 1, kCamera, other, AllModels(), DetectionOptions()),
                 std::bad_cast);
    EXPECT_THROW(VisualTrackingModelDetector(nullptr, VisualTrackingModelDetectorSettings{1, 0, 0.85f, 0.85f, 1.0f}),
                 std::runtime_error);
}

// Detection over a table of viewpoints; a view counts as detected when the
// single detection's corners lie within 3 pixels of the rendered ones. Views
// at moderate tilt and scale must all be detected; the whole table guards the
// overall rate (31 of 64 when written: steep tilts and the smallest scale
// with tilt fail).
TEST(ModelDetection, DetectionRateOverViewpoints) {
    const Trained& t = trained();
    Detection detector({t.model});
    const CommonModelData& data = t.model->modelData().commonData;
    const double scales[] = {0.6, 0.9, 1.3, 1.7};
    const double rotations[] = {0.0, 0.5, 1.2, 3.0};
    const double tilts[] = {0.0, 0.4, 0.7, 0.9};
    int detected = 0, total = 0, missedModerate = 0;
    std::printf("scale  rotation  tilt  detected\n");
    for (double scale : scales)
        for (double rotation : rotations)
            for (double tilt : tilts) {
                const RenderedFrame rendered =
                    renderFrame(t.picture, t.background, scale, rotation, tilt, uint32_t(++total));
                const auto results = detector.detect(frameOf(rendered.image));
                const double worst = worstCornerError(results, data, rendered);
                const bool hit = worst >= 0.0 && worst <= 3.0;
                detected += hit;
                if (scale >= 0.9 && tilt <= 0.4)
                    missedModerate += !hit;
                std::printf("%5.1f  %8.1f  %4.1f  %s", scale, rotation, tilt, hit ? "yes" : "no");
                if (!results.empty())
                    std::printf("  (%zu, corner error %.1f px)", results.size(), worst);
                std::printf("\n");
            }
    std::printf("detected %d of %d views\n", detected, total);
    EXPECT_EQ(missedModerate, 0);
    EXPECT_GE(detected, 28);
}

// The kind of view a user holding the camera close and to one side sees: the
// picture as wide as the frame or wider, turned 35 to 45 degrees away about
// the vertical axis, so that the near side is magnified, the far side shrunk
// and a corner of the near side runs out of the frame.
TEST(ModelDetection, FindsLargeSteepViewsWithACornerOutOfTheFrame) {
    const Trained& t = trained();
    Detection detector({t.model});
    const CommonModelData& data = t.model->modelData().commonData;
    struct View {
        double scale, rotation, tilt;
    };
    const View views[] = {{1.9, 0.0, 0.6}, {1.9, 0.0, 0.7},  {1.9, 0.2, 0.75},
                          {2.1, 0.0, 0.7}, {2.1, -0.2, 0.6}, {1.7, 0.1, 0.8}};
    uint32_t seed = 500;
    for (const View& v : views) {
        SCOPED_TRACE(testing::Message() << "scale " << v.scale << ", rotation " << v.rotation << ", tilt " << v.tilt);
        const RenderedFrame rendered = renderFrame(t.picture, t.background, v.scale, v.rotation, v.tilt, ++seed);
        const int outside = cornersOutside(rendered);
        const auto results = detector.detect(frameOf(rendered.image));
        const double worst = worstCornerError(results, data, rendered);
        std::printf("scale %.1f rotation %.1f tilt %.2f: %d corners out, %s", v.scale, v.rotation, v.tilt, outside,
                    results.empty() ? "missed\n" : "");
        if (!results.empty())
            std::printf("found, corner error %.1f px\n", worst);
        EXPECT_GE(outside, 1);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_LE(worst, 3.0);
    }
}

// Steeper still: 57 to 60 degrees about axes of several directions, one or
// two corners of the near side out of the frame. Such a view is matched at a
// few corners of the picture, each through several viewpoint bins, and the
// search has to keep the few consistent sets they make.
TEST(ModelDetection, FindsViewsTiltedBySixtyDegreesRunningOutOfTheFrame) {
    const Trained& t = trained();
    Detection detector({t.model});
    const CommonModelData& data = t.model->modelData().commonData;
    struct View {
        double scale, rotation, tilt;
    };
    const View views[] = {{1.3, 0.3, 1.0},  {1.3, 0.9, 1.05}, {1.3, -0.5, 1.0}, {1.7, 2.5, 1.0},
                          {1.3, 2.4, 1.05}, {1.4, -2.0, 1.0}, {1.3, 3.0, 1.05}, {1.4, -1.2, 1.05}};
    uint32_t seed = 700;
    int found = 0;
    for (const View& v : views) {
        SCOPED_TRACE(testing::Message() << "scale " << v.scale << ", rotation " << v.rotation << ", tilt " << v.tilt);
        const RenderedFrame rendered = renderFrame(t.picture, t.background, v.scale, v.rotation, v.tilt, ++seed);
        const int outside = cornersOutside(rendered);
        EXPECT_GE(outside, 1);
        const auto results = detector.detect(frameOf(rendered.image));
        const double worst = worstCornerError(results, data, rendered);
        std::printf("scale %.1f rotation %.1f tilt %.2f: %d corners out, ", v.scale, v.rotation, v.tilt, outside);
        if (results.empty())
            std::printf("missed\n");
        else
            std::printf("found, corner error %.1f px\n", worst);
        EXPECT_EQ(results.size(), 1u);
        EXPECT_LE(worst, 4.0);
        found += results.size() == 1 && worst <= 4.0;
    }
    std::printf("found %d of %zu views\n", found, std::size(views));
}

// Views 0.8 to 1.0 of the frame wide at 40 to 60 degrees, tilted about axes
// of several directions: the near side is seen an octave or more finer than
// the far side. Found, each must be placed closely, its corners (some out of
// the frame, so extrapolated) within 2 pixels on average and 4 at worst.
// Two pictures: the 320 x 240 one magnified, and one of the frame's own size
// whose finer detail is lost on the far side first.
TEST(ModelDetection, PlacesLargeSteepViewsClosely) {
    static const GreyPicture large = lumora::tools::makeTestPicture(640, 480, 21);
    static const std::shared_ptr<WorldModelHIP> largeModel = loadPictureModel(trainPictureModel(large, true));
    const Trained& t = trained();
    struct View {
        double scale, rotation, tilt;
    };
    struct Picture {
        const GreyPicture& image;
        std::shared_ptr<WorldModelHIP> model;
        double scale; // the view's scale for a picture as wide as the frame
    };
    const Picture pictures[] = {{t.picture, t.model, 2.0}, {large, largeModel, 1.0}};
    const View views[] = {{0.8, 0.4, 0.7},   {0.9, -1.3, 0.7}, {1.0, 2.3, 0.7},   {0.8, -0.5, 0.87}, {0.9, 1.5, 0.87},
                          {1.0, -2.5, 0.87}, {0.8, 1.1, 1.05}, {0.9, -2.1, 1.05}, {1.0, 0.6, 1.05}};
    uint32_t seed = 1100;
    for (const Picture& picture : pictures) {
        Detection detector({picture.model});
        const CommonModelData& data = picture.model->modelData().commonData;
        for (const View& v : views) {
            const double scale = v.scale * picture.scale;
            SCOPED_TRACE(testing::Message() << picture.image.width << " px picture, scale " << scale << ", rotation "
                                            << v.rotation << ", tilt " << v.tilt);
            const RenderedFrame rendered = renderFrame(picture.image, t.background, scale, v.rotation, v.tilt, ++seed);
            const int outside = cornersOutside(rendered);
            const auto results = detector.detect(frameOf(rendered.image));
            std::printf("%u px picture, scale %.1f rotation %.1f tilt %.2f: %d corners out, ", picture.image.width,
                        scale, v.rotation, v.tilt, outside);
            if (results.size() != 1) {
                std::printf("%zu detections\n", results.size());
                ADD_FAILURE() << results.size() << " detections";
                continue;
            }
            const auto errors = cornerErrors(results[0], data, rendered);
            const double mean = (errors[0] + errors[1] + errors[2] + errors[3]) / 4;
            const double worst = *std::max_element(errors.begin(), errors.end());
            std::printf("corner error mean %.2f, worst %.2f px\n", mean, worst);
            EXPECT_LE(mean, 2.0);
            EXPECT_LE(worst, 4.0);
        }
    }
}

// Views of 63 and 66 degrees, beside a second trained picture: where every
// candidate leaves the frame without a picture, the strongest first-stage
// sets are searched again without the consistent-pairs pruning. That look
// must find views without ever naming the other picture, and frames without
// either picture, which always get it, must stay empty.
TEST(ModelDetection, SecondLookAtSteepViewsNamesNoOtherPicture) {
    const Trained& t = trained();
    static const std::shared_ptr<WorldModelHIP> other =
        loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(240, 240, 13), true));
    Detection detector({t.model, other});
    const CommonModelData& data = t.model->modelData().commonData;
    struct View {
        double scale, rotation, tilt;
    };
    const View views[] = {{0.9, 0.0, 1.1},  {1.0, 0.8, 1.1},   {1.1, -0.6, 1.1}, {1.2, 1.6, 1.1},
                          {0.9, 2.6, 1.15}, {1.0, -2.2, 1.15}, {1.1, 0.3, 1.15}, {1.2, -1.0, 1.15}};
    uint32_t seed = 900;
    int found = 0;
    for (const View& v : views) {
        SCOPED_TRACE(testing::Message() << "scale " << v.scale << ", rotation " << v.rotation << ", tilt " << v.tilt);
        const RenderedFrame rendered = renderFrame(t.picture, t.background, v.scale, v.rotation, v.tilt, ++seed);
        const auto results = detector.detect(frameOf(rendered.image));
        const double worst = worstCornerError(results, data, rendered);
        std::printf("scale %.1f rotation %.1f tilt %.2f: %s", v.scale, v.rotation, v.tilt,
                    results.empty() ? "missed\n" : "");
        if (!results.empty())
            std::printf("found, corner error %.1f px\n", worst);
        // The other picture is square: named, or placed wrongly, it misses the corners.
        if (!results.empty()) {
            EXPECT_LE(worst, 4.0);
        }
        EXPECT_LE(results.size(), 1u);
        found += results.size() == 1 && worst <= 4.0;
    }
    std::printf("found %d of %zu views\n", found, std::size(views));
    EXPECT_GE(found, 7); // 3 without the second look, 6 with a scale at each point only within half a level of
                         // the level of the foreshortened picture's mean magnification there
    for (uint32_t s = 0; s < 3; ++s) {
        const RenderedFrame empty = renderFrame(t.picture, t.background, 1.0, 0.5 * s, 1.1, 950 + s, false);
        EXPECT_TRUE(detector.detect(frameOf(empty.image)).empty()) << "empty frame " << s;
    }
}

// A sweep of large views tilted 60 to 69 degrees, many running out of the
// frame, beside the second picture. Where every candidate leaves a frame
// without a picture, the second look also takes the candidates whose pruned
// second stage found nothing, searches a looked-at candidate's second-stage
// matches without the pruning where the pruned search gives no picture, and
// judges scales at each point too. Every view found must fit its corners, and
// frames without a picture, which always get the look, must stay empty.
TEST(ModelDetection, SecondLookSearchesTheSecondStageWithoutThePruning) {
    const Trained& t = trained();
    static const std::shared_ptr<WorldModelHIP> other =
        loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(240, 240, 13), true));
    Detection detector({t.model, other});
    const CommonModelData& data = t.model->modelData().commonData;
    uint32_t seed = 3000;
    int found = 0, views = 0;
    for (double scale : {1.0, 1.3, 1.6}) {
        for (double tilt : {1.05, 1.1, 1.15, 1.2}) {
            for (int r = 0; r < 8; ++r) {
                const double rotation = -3.0 + 0.77 * r;
                SCOPED_TRACE(testing::Message() << "scale " << scale << ", rotation " << rotation << ", tilt " << tilt);
                const RenderedFrame rendered = renderFrame(t.picture, t.background, scale, rotation, tilt, ++seed);
                const auto results = detector.detect(frameOf(rendered.image));
                ASSERT_LE(results.size(), 1u);
                ++views;
                if (results.empty()) {
                    std::printf("scale %.1f tilt %.2f rotation %.2f: missed\n", scale, tilt, rotation);
                    continue;
                }
                const double worst = worstCornerError(results, data, rendered);
                std::printf("scale %.1f tilt %.2f rotation %.2f: found, corner error %.1f px\n", scale, tilt, rotation,
                            worst);
                // The other picture is square: named, or placed wrongly, it
                // misses the corners by far more. A view counts as found
                // within 4 px; the refit may leave the far corner of the
                // steepest ones a little beyond.
                EXPECT_LE(worst, 5.0);
                found += worst <= 4.0;
            }
        }
    }
    std::printf("found %d of %d views\n", found, views);
    // 91 now; 79 when a look's second stage keeps the pruning and first-stage
    // passes get no look, 85 with those but the scales judged at the origin
    // only, 86 with a scale at each point only within half a level of the
    // level of the foreshortened picture's mean magnification there.
    EXPECT_GE(found, 90);
    for (uint32_t s = 0; s < 3; ++s) {
        const RenderedFrame empty = renderFrame(t.picture, t.background, 1.3, 1.0 + 0.7 * s, 1.15, 3200 + s, false);
        EXPECT_TRUE(detector.detect(frameOf(empty.image)).empty()) << "empty frame " << s;
    }
}

// Smaller views tilted 60 and 63 degrees beside the second picture. At the
// half-size level the squeezed half of such a view keeps few corners; a frame
// left without a picture is searched once more at full size. Every view found
// without that look is found with it, the look must find more, nothing found
// may be misplaced, and frames without a picture must stay empty.
TEST(ModelDetection, FinerLevelLookFindsSmallSteepViews) {
    const Trained& t = trained();
    static const std::shared_ptr<WorldModelHIP> other =
        loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(240, 240, 13), true));
    DetectionOptions coarseOnly;
    coarseOnly.finerLevelLook = false;
    Detection withLook({t.model, other});
    Detection withoutLook({t.model, other}, coarseOnly);
    const CommonModelData& data = t.model->modelData().commonData;
    uint32_t seed = 4000;
    int found[2] = {0, 0}, views = 0;
    for (double scale : {0.5, 0.6, 0.7}) {
        for (double tilt : {1.05, 1.1}) {
            for (int r = 0; r < 8; ++r) {
                const double rotation = -3.0 + 0.77 * r;
                SCOPED_TRACE(testing::Message() << "scale " << scale << ", rotation " << rotation << ", tilt " << tilt);
                const RenderedFrame rendered = renderFrame(t.picture, t.background, scale, rotation, tilt, ++seed);
                ++views;
                bool foundHere[2] = {false, false};
                for (int look = 0; look < 2; ++look) {
                    const auto results = (look ? withLook : withoutLook).detect(frameOf(rendered.image));
                    ASSERT_LE(results.size(), 1u);
                    if (results.empty())
                        continue;
                    const double worst = worstCornerError(results, data, rendered);
                    EXPECT_LE(worst, 5.0) << (look ? "with" : "without") << " the look";
                    foundHere[look] = worst <= 4.0;
                    found[look] += foundHere[look];
                }
                EXPECT_TRUE(foundHere[1] || !foundHere[0]);
                std::printf("scale %.1f tilt %.2f rotation %.2f: %s without the look, %s with it\n", scale, tilt,
                            rotation, foundHere[0] ? "found" : "missed", foundHere[1] ? "found" : "missed");
            }
        }
    }
    std::printf("found %d of %d views without the look, %d with it\n", found[0], views, found[1]);
    // 40 with the look, 4 without it.
    EXPECT_GE(found[1], 38);
    EXPECT_GT(found[1], found[0]);
    for (uint32_t s = 0; s < 3; ++s) {
        const RenderedFrame empty = renderFrame(t.picture, t.background, 0.6, 1.0 + 0.7 * s, 1.1, 4200 + s, false);
        EXPECT_TRUE(withLook.detect(frameOf(empty.image)).empty()) << "empty frame " << s;
    }
}

} // namespace
} // namespace orvanta::vision::tracking

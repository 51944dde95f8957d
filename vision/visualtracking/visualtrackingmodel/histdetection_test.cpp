// Histogram models end to end through the model detector: the demo picture
// trained as HOG and OSID, detected over a table of viewpoints; HOG through
// the histogram-feature database that also holds 20 bulk-added distractors
// and a second, larger target, and through the plain HOG list; OSID model by
// model. Runs are deterministic.

#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdio>

#include "tools/modelbuilder/modelfile.h"
#include "tools/modelbuilder/picturefile.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/modeldetection.h"
#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/hogdescriptor.h"
#include "vision/visualtracking/matching/worldpointprojector.h"

namespace orvanta::vision::tracking {
namespace {

using lumora::tools::GreyPicture;
using lumora::tools::ModelKind;
using testsupport::RenderedFrame;
using testsupport::renderFrame;

const Camera kCamera{600, 600, 319.5, 239.5};

using testsupport::loadHistPictureModel;

// A model of real HOG descriptors of a picture that is not the target: one
// bin, descriptors on a grid, half dark and half bright.
std::shared_ptr<const HistWorldModel> distractor(uint32_t seed, uint32_t count) {
    const GreyPicture picture = lumora::tools::makeTestPicture(640, 480, 1000 + seed);
    auto data = std::make_shared<HistModelData>();
    data->bins.resize(1);
    const uint32_t dark = count / 2;
    data->bins[0].positive = SignedBinSide{0, dark, 0, 0};
    data->bins[0].negative = SignedBinSide{dark, count - dark, 0, 0};
    uint32_t n = 0;
    for (unsigned y = 16; y < 464 && n < count; y += 3)
        for (unsigned x = 16; x < 624 && n < count; x += 5, ++n) {
            HistogramFeature f;
            computeHOGDescriptor(picture.pixels.data() + y * 640 + x, 640, float(n % 63) * 0.1f - 3.1f, 1.0f, f.data);
            data->descriptors.push_back(f);
            ModelFeaturePoint p;
            p.position[0] = float(x);
            p.position[1] = float(y);
            p.orientation = -3.1f + 6.2f * float(n % (n < dark ? dark : count - dark)) / float(count);
            data->points.push_back(p);
        }
    data->commonData.boundingBoxCorners[1] = Point3f(640.0f, 0.0f, 0.0f);
    data->commonData.boundingBoxCorners[2] = Point3f(640.0f, 480.0f, 0.0f);
    data->commonData.boundingBoxCorners[3] = Point3f(0.0f, 480.0f, 0.0f);
    data->commonData.modelScale = 1.0;
    validateViewpointBins(data->commonData, 1);
    return std::make_shared<HistWorldModel>(data, std::make_shared<ModelMetaData>(), kFeatureTypeHOG);
}

lumora::tools::TrainingOptions histOptions() { return lumora::tools::histogramTrainingOptions(); }

struct Scenes {
    GreyPicture picture = lumora::tools::loadGreyPicture(LUMORA_SOURCE_DIR "/tools/detect/data/demo-picture.png");
    GreyPicture background = lumora::tools::makeTestPicture(640, 480, 99);
};

const Scenes& scenes() {
    static const Scenes s;
    return s;
}

Frame frameOf(const GreyPicture& image) {
    return Frame{image.width, image.height, image.width, image.pixels.data(), nullptr, 0};
}

double cornerError(const DetectionResult& result, const CommonModelData& data, const RenderedFrame& rendered) {
    const auto projector = makeWorldPointProjector(result.pose);
    double worst = 0;
    for (int i = 0; i < 4; ++i) {
        const auto p = projector->project(data.boundingBoxCorners[i]);
        worst = std::max(worst, std::hypot(kCamera.fx * p[0] + kCamera.cx - rendered.corners[i][0],
                                           kCamera.fy * p[1] + kCamera.cy - rendered.corners[i][1]));
    }
    return worst;
}

struct View {
    double scale, rotation, tilt;
};

// Scale 0.5 to 1.5, tilt up to 45 degrees, turns all round.
std::vector<View> viewTable() {
    std::vector<View> views;
    for (double scale : {0.5, 0.8, 1.1, 1.5})
        for (double rotation : {0.0, 1.6, 3.1, -2.2})
            for (double tilt : {0.0, 0.4, 0.785})
                views.push_back(View{scale, rotation, tilt});
    return views;
}

struct TableResult {
    int hits = 0;
    int missedAboveHalfScale = 0;
};

// Runs the table: a view counts when its single detection has all corners
// within 2 pixels. Then a frame without the picture must give nothing, and a
// second run of two views the identical poses.
template <class Detect>
TableResult runTable(const char* name, Detect&& detect, const VisualTrackingModel* target,
                     const CommonModelData& data) {
    TableResult table;
    uint32_t seed = 0;
    std::vector<std::pair<RenderedFrame, DetectionResult>> kept;
    for (const View& v : viewTable()) {
        RenderedFrame rendered =
            renderFrame(scenes().picture, scenes().background, v.scale, v.rotation, v.tilt, ++seed);
        const std::vector<DetectionResult> results = detect(frameOf(rendered.image));
        double error = -1;
        for (const DetectionResult& r : results)
            if (r.model.get() == target)
                error = cornerError(r, data, rendered);
        const bool hit = results.size() == 1 && error >= 0 && error <= 2.0;
        table.hits += hit;
        table.missedAboveHalfScale += !hit && v.scale > 0.5;
        if (hit && kept.size() < 2 && v.tilt > 0)
            kept.emplace_back(std::move(rendered), results[0]);
        std::printf("%s scale %.1f turn %4.1f tilt %.2f: %zu detections, corner error %.2f %s\n", name, v.scale,
                    v.rotation, v.tilt, results.size(), error, hit ? "" : "missed");
    }
    std::printf("%s: %d of %zu views\n", name, table.hits, viewTable().size());
    const RenderedFrame empty = renderFrame(scenes().picture, scenes().background, 1.0, 0.3, 0.2, 77, false);
    EXPECT_TRUE(detect(frameOf(empty.image)).empty());
    for (const auto& [rendered, first] : kept) {
        const std::vector<DetectionResult> again = detect(frameOf(rendered.image));
        EXPECT_EQ(again.size(), 1u);
        if (again.size() == 1) {
            EXPECT_TRUE(again[0].pose == first.pose);
            EXPECT_EQ(again[0].numInliers, first.numInliers);
        }
    }
    return table;
}

// Every detection of a frame through the model detector over the database.
struct Detection {
    explicit Detection(const VisualTrackingModelDatabaseSettings& settings = {}) : database(settings) {}
    std::vector<DetectionResult> operator()(const Frame& frame) {
        return testsupport::detectAll(detector, database, frame, kCamera);
    }
    VisualTrackingModelDatabase database;
    VisualTrackingModelDetector detector{nullptr};
};

TEST(HistogramDetection, HOGThroughADatabaseWithDistractors) {
    const Scenes& s = scenes();
    Detection detect;
    FlannDatabase& database = *detect.database.flannDatabase;
    std::vector<std::shared_ptr<const VisualTrackingModel>> distractors;
    size_t stored = 0;
    for (uint32_t d = 0; d < 20; ++d) {
        distractors.push_back(distractor(d, 5200));
        stored += 5200;
    }
    ASSERT_GT(stored, 100000u);
    EXPECT_EQ(detect.database.bulkAdd(distractors).size(), 20u);
    const auto target =
        loadHistPictureModel(lumora::tools::trainModel(s.picture, ModelKind::HOG, histOptions()), kFeatureTypeHOG);
    const ModelLookupPtr targetLookup = detect.database.add(target, false);
    EXPECT_EQ(targetLookup->kind(), VisualTrackingModelDatabaseLookup::kHistogramDatabase);
    const FlannDatabase::Id targetId = 20;
    // A second, larger target: its descriptors take the tail past the batch,
    // so an incremental index is built over them.
    lumora::tools::TrainingOptions more = histOptions();
    more.maxFeaturesPerSide = 400;
    const auto second = loadHistPictureModel(
        lumora::tools::trainModel(lumora::tools::makeTestPicture(400, 300, 5), ModelKind::HOG, more), kFeatureTypeHOG);
    ASSERT_GT(second->modelData().points.size(), 2000u);
    detect.database.add(second, false);
    EXPECT_EQ(detect.database.numModels(), 22u);
    {
        const DatabaseReaderTicket<FlannDatabase> ticket(database);
        EXPECT_EQ(database.block(0)->series(1)->m_indexes.size(), 2u);
    }
    const std::shared_ptr<IndexedHistModel> record = [&] {
        const DatabaseReaderTicket<FlannDatabase> ticket(database);
        return database.getModel(unsigned(targetId));
    }();
    // The detector reports the database's record of the target.
    ASSERT_EQ(record->metaData(), target->metaData());
    const TableResult table = runTable("HOG", detect, record.get(), target->modelData().commonData);
    // Every view, down to scale 0.5, where detection sees the picture at
    // 80 x 60 pixels on its first level.
    EXPECT_EQ(table.missedAboveHalfScale, 0);
    EXPECT_EQ(table.hits, 48);
}

TEST(HistogramDetection, SurvivorsStillDetectAfterRemovalAndCompaction) {
    const Scenes& s = scenes();
    VisualTrackingModelDatabaseSettings settings;
    settings.histogramParameter = 4096;
    Detection detect(settings);
    FlannDatabase& database = *detect.database.flannDatabase;
    const ModelLookupPtr gone = detect.database.add(distractor(50, 2800), false); // 1400 dark: over 30 % of 4096
    const auto target =
        loadHistPictureModel(lumora::tools::trainModel(s.picture, ModelKind::HOG, histOptions()), kFeatureTypeHOG);
    const FlannDatabase::Id kept = 1;
    detect.database.add(target, false);
    const auto before = database.block(0);
    detect.database.bulkRemoveModels({gone, nullptr});
    for (int i = 0; i < 4000 && database.block(0) == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(database.block(0), before) << "no compaction";
    {
        const DatabaseReaderTicket<FlannDatabase> ticket(database);
        EXPECT_EQ(database.block(0)->size(1),
                  target->modelData().bins.empty() ? 0u : darkFeatureCount(target->modelData().bins));
    }
    EXPECT_EQ(detect.database.numModels(), 1u);
    const RenderedFrame rendered = renderFrame(s.picture, s.background, 1.0, 0.7, 0.3, 5);
    const std::vector<DetectionResult> results = detect(frameOf(rendered.image));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_LE(cornerError(results[0], target->modelData().commonData, rendered), 2.0);
    const DatabaseReaderTicket<FlannDatabase> ticket(database);
    EXPECT_EQ(results[0].model.get(), database.getModel(unsigned(kept)).get());
}

// OSID models always go to their plain list; HOG models asked to stay out of
// the database go to theirs. Both are matched model by model.
TEST(HistogramDetection, PlainListsModelByModel) {
    const Scenes& s = scenes();
    for (const auto& [kind, type, nonDatabase] :
         {std::tuple{ModelKind::OSID, kFeatureTypeOSID, false}, std::tuple{ModelKind::HOG, kFeatureTypeHOG, true}}) {
        SCOPED_TRACE(type);
        const auto target = loadHistPictureModel(lumora::tools::trainModel(s.picture, kind, histOptions()), type);
        Detection detect;
        const ModelLookupPtr lookup = detect.database.add(target, nonDatabase);
        EXPECT_EQ(lookup->kind(), VisualTrackingModelDatabaseLookup::kPlainList);
        EXPECT_EQ(detect.database.flannDatabase->numModels(), 0);
        const TableResult table = runTable(type == kFeatureTypeOSID ? "OSID" : "HOG list", detect, target.get(),
                                           target->modelData().commonData);
        EXPECT_EQ(table.missedAboveHalfScale, 0);
        EXPECT_EQ(table.hits, 48);
        // Removed through its handle, the model is no longer searched.
        lookup->remove();
        EXPECT_EQ(detect.database.numModels(), 0u);
        const RenderedFrame rendered = renderFrame(s.picture, s.background, 1.0, 0.7, 0.3, 5);
        EXPECT_TRUE(detect(frameOf(rendered.image)).empty());
    }
}

} // namespace
} // namespace orvanta::vision::tracking

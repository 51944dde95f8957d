/*
 * Checks that createVisualTrackingModel turns trained bytes into the model class that fits their
 * training, and that damaged bytes end in the matching error and one log record. Picture-trained
 * bytes are made once and shared, and the failure cases edit a copy of them, so one case cannot
 * affect the next. Histogram bytes are trained anew for each kind. In the loading tests the
 * LogCapture starts after training and before the factory call, so the records counted are those
 * of the load alone.
 */
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vision/graphics/render/rendertestsupport.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/histworldmodel.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"

namespace orvanta::vision::tracking {
namespace {

using graphics::render::testing::LogCapture;

// The function-local static is initialised on the first call and kept until the program ends, so
// the tests pay for one training run. Callers get a const reference and have to copy before
// editing.
const std::vector<uint8_t>& trainedBytes() {
    static const std::vector<uint8_t> bytes =
        testsupport::trainPictureModel(lumora::tools::makeTestPicture(160, 120, 3), false);
    return bytes;
}

TEST(ModelFactory, LoadsAPosterModelAndLogsOneInfoLine) {
    const auto metaData = std::make_shared<ModelMetaData>();
    // Trained first: training detects with the model to fit its thresholds.
    const std::vector<uint8_t>& bytes = trainedBytes();
    LogCapture log(visualTrackingLogger, LOG_INFO);
    const auto model = createVisualTrackingModel(bytes.data(), uint32_t(bytes.size()), metaData);
    ASSERT_TRUE(model);
    const auto* hip = dynamic_cast<const WorldModelHIP*>(model.get());
    ASSERT_NE(hip, nullptr);
    // Comparing shared pointers compares addresses: the model must carry the very object passed
    // in, not an equal copy.
    EXPECT_EQ(hip->metaData(), metaData);
    EXPECT_FALSE(hip->modelData().points.empty());
    const auto records = log.records();
    // An ASSERT, because the next lines index records[0].
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LOG_INFO);
    // With a start position of 0, rfind can match only at index 0, which makes this a prefix test.
    // The version text after it is left open.
    EXPECT_EQ(records[0].message.rfind("Creating poster version ", 0), 0u) << records[0].message;
}

TEST(ModelFactory, LoadsHistogramModelsOfEitherKind) {
    const lumora::tools::GreyPicture picture = lumora::tools::makeTestPicture(160, 120, 3);
    struct Case {
        lumora::tools::ModelKind kind;
        int featureType;
        const char* logged;
    };
    for (const Case& c : {Case{lumora::tools::ModelKind::OSID, kFeatureTypeOSID, "Creating OSID model version "},
                          Case{lumora::tools::ModelKind::HOG, kFeatureTypeHOG, "Creating HOG model version "}}) {
        SCOPED_TRACE(c.logged);
        std::vector<uint8_t> bytes =
            lumora::tools::trainModel(picture, c.kind, lumora::tools::histogramTrainingOptions());
        const auto metaData = std::make_shared<ModelMetaData>();
        {
            // The inner block destroys this capture before the second one below is made, so the
            // record of the good load and that of the failed one are counted apart.
            LogCapture log(visualTrackingLogger, LOG_INFO);
            const auto model = createVisualTrackingModel(bytes.data(), uint32_t(bytes.size()), metaData);
            const auto* hist = dynamic_cast<const HistWorldModel*>(model.get());
            ASSERT_NE(hist, nullptr);
            EXPECT_EQ(hist->featureType(), c.featureType);
            EXPECT_EQ(hist->metaData(), metaData);
            EXPECT_FALSE(hist->modelData().descriptors.empty());
            ASSERT_EQ(log.records().size(), 1u);
            EXPECT_EQ(log.records()[0].message.rfind(c.logged, 0), 0u) << log.records()[0].message;
        }
        // Training cut short is invalid training.
        bytes.resize(bytes.size() / 2);
        LogCapture log(visualTrackingLogger, LOG_ERROR);
        EXPECT_THROW(createVisualTrackingModel(bytes.data(), uint32_t(bytes.size()), metaData),
                     ModelHasInvalidTraining);
        EXPECT_EQ(log.records().size(), 1u);
    }
}

// Each case edits the trained file; the factory must throw the named error
// with its fixed message and log it at ERROR.
struct FailureCase {
    const char* name;
    // Changes the bytes in place and may shorten them, so pointer and length must be read from the
    // vector afterwards.
    std::function<void(std::vector<uint8_t>&)> edit;
    std::function<void(const uint8_t*, uint32_t)> expectThrow;
    // Start of the expected message. The truncated case stops at "what() = " because the text
    // after it comes from the exception that was caught.
    const char* logged;
};

// EXPECT_THROW needs its exception type at compile time, so each type gets its own function object
// and the cases can still run in one loop. A class derived from E would pass as well.
template <typename E> std::function<void(const uint8_t*, uint32_t)> throws() {
    return [](const uint8_t* bytes, uint32_t length) {
        EXPECT_THROW(createVisualTrackingModel(bytes, length, nullptr), E);
    };
}

TEST(ModelFactory, FailuresAreTheFixedErrors) {
    const FailureCase cases[] = {
        {"seven bytes", [](std::vector<uint8_t>& b) { b.resize(7); }, throws<ModelHasInvalidHeader>(),
         "Failed to deserialize model: Model does not have the correct header"},
        {"bad magic", [](std::vector<uint8_t>& b) { b[0] = 0; }, throws<ModelHasInvalidHeader>(),
         "Failed to deserialize model: Model does not have the correct header"},
        {"type OH",
         [](std::vector<uint8_t>& b) {
             b[2] = 'O';
             b[3] = 'H';
         },
         throws<ModelHasUnknownTrainingType>(),
         "Failed to deserialize model: Model does not have a recognised training type"},
        {"major version 9",
         [](std::vector<uint8_t>& b) {
             // Both bytes of the major version are set, low byte first, so the value is 9 whatever
             // the trained file held there.
             b[4] = 9;
             b[5] = 0;
         },
         throws<ModelIsNewVersion>(),
         "Failed to deserialize model: Model has a higher version number than is currently supported"},
        {"major version 2",
         [](std::vector<uint8_t>& b) {
             b[4] = 2;
             b[5] = 0;
         },
         throws<ModelIsOldVersion>(),
         "Failed to deserialize model: Model is in an old format which is no longer supported"},
        {"truncated training", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); },
         throws<ModelHasInvalidTraining>(), "Failed to deserialize model, got std::runtime_error, what() = "},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so that trainedBytes() stays whole for the next case.
        std::vector<uint8_t> bytes = trainedBytes();
        c.edit(bytes);
        LogCapture log(visualTrackingLogger, LOG_ERROR);
        c.expectThrow(bytes.data(), uint32_t(bytes.size()));
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].message.rfind(c.logged, 0), 0u) << log.records()[0].message;
    }
}

// Feeds the mapping bare codes without a model file. 3 and -1 probe both sides of the named range
// 0 to 2.
TEST(ModelFactory, LoadResultsMapToErrors) {
    EXPECT_NO_THROW(throwIfModelLoadFailed(0));
    EXPECT_THROW(throwIfModelLoadFailed(1), ModelIsOldVersion);
    EXPECT_THROW(throwIfModelLoadFailed(2), ModelIsNewVersion);
    EXPECT_THROW(throwIfModelLoadFailed(3), ModelHasInvalidTraining);
    EXPECT_THROW(throwIfModelLoadFailed(-1), ModelHasInvalidTraining);
}

} // namespace
} // namespace orvanta::vision::tracking

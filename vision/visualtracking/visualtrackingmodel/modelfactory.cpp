/*
 * Turns serialized model bytes into a loaded model. Two type letters in the header choose between
 * a HistWorldModel and a WorldModelHIP; the chosen object then reads the same buffer from its
 * start, header included, and a nonzero load result becomes an exception. The outer function logs
 * failures and decides which exception type the caller sees.
 */
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/histworldmodel.h"
#include "vision/visualtracking/matching/modelcontainer.h"

namespace orvanta::vision::tracking {

// Codes other than 0, 1 and 2, negative ones included, count as invalid training.
void throwIfModelLoadFailed(int loadResult) {
    switch (loadResult) {
    case 0:
        return;
    case 1:
        throw ModelIsOldVersion();
    case 2:
        throw ModelIsNewVersion();
    default:
        throw ModelHasInvalidTraining();
    }
}

namespace {

std::unique_ptr<VisualTrackingModel> createChecked(const uint8_t* bytes, uint32_t length,
                                                   const std::shared_ptr<ModelMetaData>& metaData) {
    // Must come before parse, which gets no length and so cannot check the buffer's end itself.
    if (length < 8)
        throw ModelHasInvalidHeader();
    ModelFileHeader header;
    header.parse(bytes);
    if (!header.valid)
        throw ModelHasInvalidHeader();
    const char first = header.type[0], second = header.type[1];
    const char* text = nullptr;
    // Stays 0 for "PH", which selects WorldModelHIP below; the histogram constants must therefore
    // be nonzero.
    int featureType = 0;
    if (first == 'H' && second == 'O') {
        text = "Creating HOG model version ";
        featureType = kFeatureTypeHOG;
    } else if (first == 'O' && second == 'S') {
        text = "Creating OSID model version ";
        featureType = kFeatureTypeOSID;
    } else if (first == 'P' && second == 'H') {
        text = "Creating poster version ";
    } else {
        throw ModelHasUnknownTrainingType();
    }
    visualTrackingLogger.getStream(LOG_INFO, 0)
        << text << header.majorVersion << "." << header.minorVersion << std::endl;
    if (featureType != 0) {
        auto model = std::make_unique<HistWorldModel>(metaData, featureType);
        // If this throws, the unique_ptr frees the partly loaded model.
        throwIfModelLoadFailed(model->load(bytes, length));
        return model;
    }
    auto model = std::make_unique<WorldModelHIP>(metaData);
    throwIfModelLoadFailed(model->load(bytes, length));
    return model;
}

} // namespace

std::unique_ptr<VisualTrackingModel> createVisualTrackingModel(const uint8_t* bytes, uint32_t length,
                                                               const std::shared_ptr<ModelMetaData>& metaData) {
    try {
        return createChecked(bytes, length, metaData);
    } catch (const FailedToCreateModel& e) {
        visualTrackingLogger.getStream(LOG_ERROR, 0) << "Failed to deserialize model: " << e.what() << std::endl;
        // Rethrows the same object, so the caller can still tell an old version from a bad header.
        throw;
    } catch (const std::exception& e) {
        visualTrackingLogger.getStream(LOG_ERROR, 0)
            << "Failed to deserialize model, got std::runtime_error, what() = " << e.what() << std::endl;
        // Other standard exceptions, such as a failed allocation, reach the caller as invalid
        // training; their text survives only in the log.
        throw ModelHasInvalidTraining();
    }
}

} // namespace orvanta::vision::tracking

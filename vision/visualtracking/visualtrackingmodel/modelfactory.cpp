#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/modelcontainer.h"

namespace orvanta::vision::tracking {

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
    if (length < 8)
        throw ModelHasInvalidHeader();
    ModelFileHeader header;
    header.parse(bytes);
    if (!header.valid)
        throw ModelHasInvalidHeader();
    // Histogram (OSID "OS", HOG "HO") models are not recognised by this engine
    // until their world model exists.
    if (header.type[0] != 'P' || header.type[1] != 'H')
        throw ModelHasUnknownTrainingType();
    visualTrackingLogger.getStream(LOG_INFO, 0)
        << "Creating poster version " << header.majorVersion << "." << header.minorVersion << std::endl;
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
        throw;
    } catch (const std::exception& e) {
        visualTrackingLogger.getStream(LOG_ERROR, 0)
            << "Failed to deserialize model, got std::runtime_error, what() = " << e.what() << std::endl;
        throw ModelHasInvalidTraining();
    }
}

} // namespace orvanta::vision::tracking

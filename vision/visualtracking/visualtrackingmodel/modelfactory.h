#pragma once

// Turns the bytes of a trained model file into a recognisable model, or into
// one of the FailedToCreateModel errors.

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "vision/visualtracking/matching/visualtrackingmodel.h"

namespace orvanta::vision::tracking {

class FailedToCreateModel : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ModelHasInvalidHeader : public FailedToCreateModel {
public:
    ModelHasInvalidHeader() : FailedToCreateModel("Model does not have the correct header") {}
};

class ModelHasUnknownTrainingType : public FailedToCreateModel {
public:
    ModelHasUnknownTrainingType() : FailedToCreateModel("Model does not have a recognised training type") {}
};

class ModelHasInvalidTraining : public FailedToCreateModel {
public:
    ModelHasInvalidTraining() : FailedToCreateModel("Model training is not a valid serialization") {}
};

class ModelIsOldVersion : public FailedToCreateModel {
public:
    ModelIsOldVersion() : FailedToCreateModel("Model is in an old format which is no longer supported") {}
};

class ModelIsNewVersion : public FailedToCreateModel {
public:
    ModelIsNewVersion() : FailedToCreateModel("Model has a higher version number than is currently supported") {}
};

// Returns for 0; 1 is an old version, 2 a new one, anything else invalid training.
void throwIfModelLoadFailed(int loadResult);

// A loaded model, never empty; every failure is logged and thrown as a
// FailedToCreateModel (other std::exceptions become ModelHasInvalidTraining).
std::unique_ptr<VisualTrackingModel> createVisualTrackingModel(const uint8_t* bytes, uint32_t length,
                                                               const std::shared_ptr<ModelMetaData>& metaData);

} // namespace orvanta::vision::tracking

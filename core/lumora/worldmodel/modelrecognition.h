#pragma once

// What the world-model store needs of the vision engine: its model factory
// (bytes to a recognisable model) and the recognition database the visual
// tracker detects against. The store owns one and reaches both through it;
// the engine's model factory and database sit behind it.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "vision/visualtracking/matching/visualtrackingmodel.h"

namespace orvanta::lumora {

// Why the factory could not make a model of the bytes.
enum class ModelCreationFailure { InvalidHeader, UnknownTrainingType, InvalidTraining, OldVersion, NewVersion };

class ModelCreationError : public std::runtime_error {
public:
    ModelCreationError(ModelCreationFailure failure, const std::string& message)
        : std::runtime_error(message), m_failure(failure) {}
    const ModelCreationFailure m_failure;
};

// The handle of one model added to the database.
class RecognitionLookup {
public:
    virtual ~RecognitionLookup() = default;
};

class ModelRecognition {
public:
    virtual ~ModelRecognition() = default;

    // A model of the bytes that keeps the metadata; ModelCreationError when
    // the bytes cannot become one.
    virtual std::shared_ptr<const vision::tracking::VisualTrackingModel>
    createModel(const uint8_t* data, uint32_t size,
                const std::shared_ptr<vision::tracking::ModelMetaData>& metaData) = 0;
    // Makes the model detectable; nonDatabase keeps it out of the shared
    // feature database (models with a location).
    virtual std::shared_ptr<RecognitionLookup>
    add(const std::shared_ptr<const vision::tracking::VisualTrackingModel>& model, bool nonDatabase) = 0;
    virtual void removeModel(const std::shared_ptr<RecognitionLookup>& lookup) = 0;
};

} // namespace orvanta::lumora

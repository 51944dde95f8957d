#pragma once

// The two polymorphic roots of recognisable models: a VisualTrackingModel is
// what detection recognises; the TrackableModel it hands out is what a pose
// tracker needs of it. Both share the model's ModelMetaData.

#include <memory>

#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

// Whoever creates a model describes it here (the product layer derives its
// own class). Always held by shared pointer; opaque to the engine.
class ModelMetaData {
public:
    virtual ~ModelMetaData() = default;
};

// Three bounding-box corners of a model in model coordinates: the first, the
// second and the fourth of its four corners.
struct ModelGeometry {
    numerics::Vector<3, double> points[3];

    // Takes corners 0, 1 and 3, widened to double.
    static ModelGeometry fromBoundingBoxCorners(const numerics::Vector<3> (&corners)[4]);
};

class TrackableModel {
public:
    virtual ~TrackableModel() = default;
    // A copy of the shared pointer; empty when the model has none.
    virtual std::shared_ptr<ModelMetaData> getMetaData() const = 0;
    // Valid as long as the trackable model lives.
    virtual const ModelGeometry& getModelGeometry() const = 0;
};

class VisualTrackingModel {
public:
    // An empty meta-data pointer is accepted.
    explicit VisualTrackingModel(std::shared_ptr<ModelMetaData> metaData) : m_metaData(std::move(metaData)) {}
    virtual ~VisualTrackingModel() = default;

    // A new object on every call. The base form: a ModelDoesNotSupportTracking.
    virtual std::shared_ptr<const TrackableModel> getTrackableModel() const;

    const std::shared_ptr<ModelMetaData>& metaData() const { return m_metaData; }

protected:
    std::shared_ptr<ModelMetaData> m_metaData;
};

// Marks a model that cannot be tracked: model-tracker factories recognise no
// tracker for it. Its geometry is the unit square centred on the origin in the
// plane z = 0.
class ModelDoesNotSupportTracking : public TrackableModel {
public:
    explicit ModelDoesNotSupportTracking(std::shared_ptr<ModelMetaData> metaData);

    std::shared_ptr<ModelMetaData> getMetaData() const override { return m_metaData; }
    const ModelGeometry& getModelGeometry() const override { return m_geometry; }

private:
    std::shared_ptr<ModelMetaData> m_metaData;
    ModelGeometry m_geometry;
};

} // namespace orvanta::vision::tracking

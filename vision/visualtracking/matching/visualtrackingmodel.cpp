/*
 * Provides what a model offers when it has no tracker: a fresh placeholder that shares the model's
 * meta-data and reports a fixed square.
 */
#include "vision/visualtracking/matching/visualtrackingmodel.h"

namespace orvanta::vision::tracking {

ModelGeometry ModelGeometry::fromBoundingBoxCorners(const numerics::Vector<3> (&corners)[4]) {
    ModelGeometry geometry;
    geometry.points[0] = numerics::Vector<3, double>(corners[0]);
    geometry.points[1] = numerics::Vector<3, double>(corners[1]);
    // Corner 2 is left out because, in a parallelogram, it follows from the others as points[1] +
    // points[2] - points[0].
    geometry.points[2] = numerics::Vector<3, double>(corners[3]);
    return geometry;
}

std::shared_ptr<const TrackableModel> VisualTrackingModel::getTrackableModel() const {
    return std::make_shared<ModelDoesNotSupportTracking>(m_metaData);
}

ModelDoesNotSupportTracking::ModelDoesNotSupportTracking(std::shared_ptr<ModelMetaData> metaData)
    : m_metaData(std::move(metaData)) {
    m_geometry.points[0] = numerics::Vector<3, double>(-0.5, -0.5, 0.0);
    m_geometry.points[1] = numerics::Vector<3, double>(0.5, -0.5, 0.0);
    m_geometry.points[2] = numerics::Vector<3, double>(-0.5, 0.5, 0.0);
}

} // namespace orvanta::vision::tracking

#pragma once

// Turns a detection into a running tracker: the tracker, its pose filter and
// its matcher follow from the detection's pose type and the model's kind.

#include <memory>

#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"
#include "vision/visualtracking/posetracker/modeltracker.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

// trackingLevel: halvings of the camera image that tracking works on;
// imageScaleLevel: halvings already applied to the images given to update.
// Throws ModelTrackerConfigurationError.
std::shared_ptr<ModelTracker> createModelTracker(std::shared_ptr<const TrackableModel> model, const Camera& camera,
                                                 const PoseVariant& detectedPose, unsigned trackingLevel,
                                                 unsigned imageScaleLevel);

} // namespace orvanta::vision::tracking

#pragma once

// A visual tracker that plays back a script: per processed frame, the models in view, each at a fixed pose. It
// tells the detection manager when tracking of a model starts and stops, as the engine's tracker does.

#include "core/lumora/coretracker/visualtrackersource.h"
#include "core/lumora/worldmodel/detectionmanager.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvanta::lumora::testsupport {

using vision::tracking::TrackingResult;

class ScriptedModel : public vision::tracking::TrackableModel {
public:
    explicit ScriptedModel(const std::string& world)
        : m_meta(std::make_shared<LumoraVisualTrackingModelMetaData>(std::make_shared<WorldModelMetaData>(world, "1"))) {
        m_geometry.points[0] = Vector3d(-1, 1, 0);
        m_geometry.points[1] = Vector3d(1, 1, 0);
        m_geometry.points[2] = Vector3d(-1, -1, 0);
    }
    std::shared_ptr<vision::tracking::ModelMetaData> getMetaData() const override { return m_meta; }
    const vision::tracking::ModelGeometry& getModelGeometry() const override { return m_geometry; }

private:
    std::shared_ptr<vision::tracking::ModelMetaData> m_meta;
    vision::tracking::ModelGeometry m_geometry;
};

// Plays back a script: per processed frame, the models in view. Tells the detection manager when tracking of a
// model starts and stops, as the engine's tracker does.
class ScriptedSource : public VisualTrackerSource {
public:
    void setImage(const vision::tracking::Frame&, double) override {}
    void setGyro(const double*, double) override {}
    void setAcceleration(const double*, double) override {}
    void processFrame(double) override {
        std::lock_guard lock(mutex);
        const auto next = frame < script.size() ? script[frame] : std::vector<std::shared_ptr<ScriptedModel>>{};
        ++frame;
        for (auto& model : current)
            if (std::find(next.begin(), next.end(), model) == next.end() && manager)
                manager->trackingStopped(model->getMetaData());
        for (auto& model : next)
            if (std::find(current.begin(), current.end(), model) == current.end() && manager)
                manager->trackingStarted(model->getMetaData());
        current = next;
    }
    std::vector<TrackingResult> getTrackingResults() const override {
        std::lock_guard lock(mutex);
        std::vector<TrackingResult> results;
        for (auto& model : current)
            results.push_back({model, pose, true});
        return results;
    }
    void reset() override {
        std::lock_guard lock(mutex);
        for (auto& model : current)
            if (manager)
                manager->trackingStopped(model->getMetaData());
        current.clear();
        ++resets;
    }
    void setServerDetectionRequestHandler(vision::tracking::ServerDetectionRequestHandler* handler) override {
        serverHandler = handler;
    }
    void setNativeDetectionRequestHandler(vision::tracking::NativeDetectionRequestHandler* handler) override {
        nativeHandler = handler;
    }

    mutable std::mutex mutex;
    numerics::SE3<double> pose{numerics::SO3<double>(), numerics::Vector<3, double>(0, 0, 4)};
    std::vector<std::vector<std::shared_ptr<ScriptedModel>>> script;
    std::vector<std::shared_ptr<ScriptedModel>> current;
    size_t frame = 0;
    int resets = 0;
    LumoraDetectionManager* manager = nullptr;
    vision::tracking::ServerDetectionRequestHandler* serverHandler = nullptr;
    vision::tracking::NativeDetectionRequestHandler* nativeHandler = nullptr;
};

} // namespace orvanta::lumora::testsupport

#pragma once

// The product core's tracker: camera frames in on the capture thread, one track state per tracked world, and on
// the graphics thread the tracked nimbos brought into line with them, their augmentations loaded and updated, the
// camera background and the overlays drawn, and the kit's events reported.
//
// Threads: capture (useImageWithGyro, useImageForBackgroundOnly, useAcceleration, setLocation); graphics
// (updateState, draw, setupGLCamera); main and operation threads (start, stop, clean-up, queries).
// Locks: the state mutex, then the tracking mutex. Tracker events are collected while the locks are held and sent
// after they are released, and augmentation events are dispatched with no tracker lock held, so a callback may
// call back into the tracker.

#include "core/augmentations/event/augmentationevent.h"
#include "core/lumora/coretracker/visualtrackersource.h"
#include "core/lumora/drawing/activeaugmentationlist.h"
#include "core/lumora/drawing/trackerevents.h"
#include "core/lumora/worldmodel/detectionmanager.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/types/camera.h"

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::lumora {

class AugmentationStore;
class BackgroundDrawingManager;
class NimboStore;
class Tracker;
class WorldModelStore;

// The product core's log channels, always in this order: "Lumora", "VisualTracking", "Graphics",
// "LumoraGraphics", "Augmentations".
void addLoggerEventCallbackToCoreChannels(vision::LoggerEventCallback* callback, int level);
void removeLoggerEventCallbackFromCoreChannels(vision::LoggerEventCallback* callback);
void setCoreChannelsOutput(std::ostream& stream, int level);

// Hands per-nimbo events (from the active lists) on to the tracker's callbacks.
class ForwardingTrackerCallback : public TrackerCallback {
public:
    explicit ForwardingTrackerCallback(Tracker& tracker) : m_tracker(tracker) {}
    void onTrackerEvent(const TrackerEvent& event) override;
    // While set (by the graphics thread, under the tracking mutex), events are copied into the list, to be sent
    // once the tracker's locks are released; null sends them at once.
    void collectInto(std::vector<std::unique_ptr<TrackerEvent>>* pending) { m_pending = pending; }

private:
    Tracker& m_tracker;
    std::vector<std::unique_ptr<TrackerEvent>>* m_pending = nullptr;
};

class Tracker : public augmentations::AugmentationCallback {
public:
    enum State { Stopped = 0, Tracking = 1, AttachedToCamera = 2, FixedPlacement = 3, NimboDetached = 5 };

    // Makes the source of track states over the tracker's detection manager: the engine's visual tracker in the
    // product, scripted results in tests.
    using VisualTrackerFactory = std::function<std::unique_ptr<VisualTrackerSource>(LumoraDetectionManager&)>;

    // The stores and the background drawing must outlive the tracker; the background drawing's cleanUpGL is the
    // owner's business, on the GL thread.
    Tracker(const vision::tracking::Camera& camera, NimboStore* nimbos, AugmentationStore* augmentations,
            BackgroundDrawingManager* background, const VisualTrackerFactory& makeVisualTracker);
    ~Tracker() override;
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    void addTrackerCallback(TrackerCallback* callback) { m_trackerCallbacks.push_back(callback); }
    // Handed to the visual tracker; no lock (set once by the host, before frames arrive).
    void setServerDetectionRequestHandler(vision::tracking::ServerDetectionRequestHandler* handler) {
        m_visualTracker->setServerDetectionRequestHandler(handler);
    }
    void setDetectionCallback(vision::tracking::NativeDetectionRequestHandler* handler) {
        m_visualTracker->setNativeDetectionRequestHandler(handler);
    }
    // The store whose world models the visual tracker's database holds; must outlive the tracker.
    void setWorldModelStore(WorldModelStore* worldModels) { m_worldModels = worldModels; }
    // Every stored world's id, in the store's order; empty without a world-model store. No tracker lock.
    void getDetectableWorlds(std::vector<std::string>& worlds) const;
    // Each callback, in registration order; one added during delivery receives the event too.
    void notifyTrackerCallbacks(const TrackerEvent& event);

    void startTracking();
    void stopTracking();
    bool isRunning() const;
    void cleanUpAugmentationsIfNoActiveModel();
    std::vector<std::string> getTrackedNimboIds() const;

    // ---- capture thread
    // luma and chroma are the two planes of one NV12 frame (the chroma plane is never guessed from the luma).
    void useImageWithGyro(const uint8_t* luma, const uint8_t* chroma, uint32_t width, uint32_t height,
                          uint32_t stride, int bitsPerPixel, double time, const double* rotationRate);
    void useImageForBackgroundOnly(const vision::tracking::Frame& frame);
    void useAcceleration(double x, double y, double z, double time);
    void setLocation(const DeviceLocation& location) { m_detectionManager->setLocation(location); }
    LumoraDetectionManager& detectionManager() { return *m_detectionManager; }

    // ---- graphics thread
    void setupGLCamera(double cameraWidth, double cameraHeight, double screenWidth, double screenHeight,
                       int orientation);
    void updateState();
    bool draw(int view);
    int getGLViewForAugmentation(const augmentations::Augmentation* augmentation) const;

    // Carries out the calls to action that augmentations post; graphics thread, from the event dispatch.
    void processEvent(augmentations::AugmentationEvent* event) override;

    augmentations::AugmentationEventQueue& eventQueue() { return m_eventQueue; }
    // The slots of every tracked nimbo by link id (tests look at their flags).
    std::map<std::string, std::shared_ptr<AugmentationSlot>> slotsForTesting() const;
    const augmentations::Matrix4d& projection() const { return m_projection; }

    struct AugmentableState {
        std::shared_ptr<Augmentable> augmentable;
        augmentations::SE3d pose;
        bool valid = false;
    };

private:
    struct Nimbo {
        explicit Nimbo(const AugmentableState& state);
        std::shared_ptr<Augmentable> augmentable;
        augmentations::SE3d pose;
        bool visible;
        ActiveAugmentationList list;
        bool loaded = false;
        bool missingReported = false; // no stored nimbo in the active partition was logged once
    };
    using PendingEvents = std::vector<std::unique_ptr<TrackerEvent>>;

    void processFrame(double time);
    void updateTrackStates(const std::vector<vision::tracking::TrackingResult>& results);
    // Caller holds both locks.
    void resetTracking(PendingEvents& events);
    void mergeTrackStates(PendingEvents& events);
    void send(PendingEvents& events);
    void forEachSlotOfLink(AugmentationSlotCallback& callback, const std::string& linkId);

    augmentations::AugmentationEventQueue m_eventQueue;
    vision::tracking::Camera m_camera;
    augmentations::Matrix4d m_projection;
    augmentations::Matrix4d m_attachedProjection;
    double m_aspectScale = 1.0;
    std::unique_ptr<LumoraDetectionManager> m_detectionManager;
    std::unique_ptr<VisualTrackerSource> m_visualTracker;
    std::vector<TrackerCallback*> m_trackerCallbacks;
    ForwardingTrackerCallback m_forwardingCallback{*this};
    NimboStore* m_nimbos;
    WorldModelStore* m_worldModels = nullptr;
    AugmentationStore* m_augmentations;
    BackgroundDrawingManager* m_background;

    mutable vision::Mutex m_stateMutex;
    bool m_trackingAnything = false;
    bool m_anyNimboStarted = false;
    int m_state = Tracking;
    bool m_resetPending = false;
    std::vector<AugmentableState> m_trackStates;
    std::string m_activePartition;
    vision::tracking::Frame m_frame;
    numerics::Vector<3, double> m_acceleration;
    double m_accelerationTime = -1.0;
    uint8_t* m_displayBuffer = nullptr;
    uint8_t* m_readyBuffer = nullptr;
    uint8_t* m_backBuffer = nullptr;
    bool m_newBackgroundFrame = false;
    unsigned m_glViewCount = 0;
    bool m_backgroundAdvances = false;
    double m_backgroundOpacity = 1.0;
    bool m_freshBackgroundFrame = false;
    // Set by the frame update while fixed placement shows the training picture in place of the camera image.
    bool m_drawTrainingImage = false;

    mutable vision::Mutex m_trackingMutex;
    std::vector<std::unique_ptr<Nimbo>> m_trackedNimbos;
};

} // namespace orvanta::lumora

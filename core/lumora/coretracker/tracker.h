#pragma once

// The product core's tracker: camera frames in on the capture thread, one track state per tracked world, and on
// the graphics thread the tracked nimbos brought into line with them, their augmentations loaded and updated, the
// camera background and the overlays drawn, and the kit's events reported.
//
// Threads: capture (useImageWithGyro, useImageForBackgroundOnly, useAcceleration, setLocation); graphics
// (updateState, draw, setupGLCamera, camera attachment); the touch thread (taps and gestures, under the tracking
// mutex); main and operation threads (start, stop, clean-up, queries, placement, training).
// Locks: the state mutex, then the tracking mutex. Tracker events are collected while the locks are held and sent
// after they are released, and augmentation events are dispatched with no tracker lock held, so a callback may
// call back into the tracker.

#include "core/augmentations/event/augmentationevent.h"
#include "core/lumora/coretracker/nimbodetacher.h"
#include "core/lumora/coretracker/trainingmanager.h"
#include "core/lumora/coretracker/visualtrackersource.h"
#include "core/lumora/drawing/activeaugmentationlist.h"
#include "core/lumora/drawing/trackerevents.h"
#include "core/lumora/tracker/poseinterpolator.h"
#include "core/lumora/worldmodel/detectionmanager.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/types/camera.h"

#include <atomic>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::vision::tracking {
class GameTracker;
class GPUDeskewer;
}

namespace orvanta::lumora {

class AugmentationStore;
class BackgroundDrawingManager;
class NimboStore;
class ModelPlacementWorld;
class WorldModelStore;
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
    // The store whose world models the visual tracker's database holds: the detectable worlds, and where a
    // detaching nimbo's world model is looked up (without it the tracked model's own metadata is used). Set once
    // by the host before frames arrive; must outlive the tracker.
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
    // The compass is not used by the engine; the heading is taken and left.
    void useHeading(double x, double y, double z, double time) { (void)x, (void)y, (void)z, (void)time; }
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

    // The game tracker of one tracked world: made on the capture thread once an augmentation of the world asks
    // for camera frames, then fed every valid frame.
    struct GameTrackerContainer {
        explicit GameTrackerContainer(std::shared_ptr<const vision::tracking::TrackableModel> model);
        ~GameTrackerContainer();
        std::shared_ptr<const vision::tracking::TrackableModel> model;
        augmentations::SE3d pose; // capture thread
        bool valid = false;
        std::unique_ptr<vision::tracking::GameTracker> owned; // capture thread, set once
        std::atomic<vision::tracking::GameTracker*> tracker{nullptr};
    };

    struct AugmentableState {
        std::shared_ptr<Augmentable> augmentable;
        augmentations::SE3d pose;
        bool valid = false;
        std::shared_ptr<GameTrackerContainer> gameTracker;
    };

    int getState() const;
    // The pose and visibility of every tracked nimbo that still has its world, by world id.
    struct NimboPose {
        std::string worldId;
        augmentations::SE3d pose;
        bool visible;
    };
    std::vector<NimboPose> nimboPosesForTesting() const;

    // ---- detaching nimbos whose picture is lost (graphics thread, inside updateState; the bridge for the setters)
    void setDetachingEnabled(bool enabled);
    // Ends the detached mode: detached nimbos are dropped on the next frame, reattached ones stay.
    void stopDetachedNimbo();

    // ---- attaching an augmentation to the camera
    // Throws std::invalid_argument for an empty rectangle or a rotation not a multiple of 90 and
    // std::logic_error "Changing Attachment whilst attached to camera" while attached; nothing changes then.
    void setCameraAttachment(float x, float y, float width, float height, int landscapeRotation,
                             int portraitRotation);
    augmentations::SE3d calculateCameraAttachmentPose(const std::vector<augmentations::Vector3d>& corners,
                                                      const ScreenRect& rect, int rotation) const;
    augmentations::SE3d calculateCameraAttachmentPose(const std::vector<augmentations::Vector3d>& corners,
                                                      const ScreenRect& rect) const;
    // Flies the augmentation of the tracked nimbo of worldId onto the camera; false when that nimbo is being
    // dropped or the attachment rectangle is empty (nothing changes then).
    bool attachAugmentationToCamera(const std::shared_ptr<augmentations::Augmentation>& augmentation,
                                    const ScreenRect& rect, bool keepCamera, const std::string& worldId);
    void detachAugmentationFromCamera();
    std::shared_ptr<augmentations::Augmentation> getAttachedAugmentation() const;

    // ---- touches and gestures (the bridge's touch thread); points are camera-image pixels
    void processTap(int x, int y);
    void processDoubleTap(int x, int y);
    void processTouch(int x, int y, int phase);
    void processSwipe(int x, int y, int state);
    void processPinch(int x, int y, int state, double angle, double scale);
    void processRotate(int x, int y, int state, double angle);
    void dispatchTouchEvent(int x, int y, augmentations::TouchEventBase& event);
    void fadeOutAugmentations(double duration);

    // ---- fixed placement on the trained picture, without recognition
    void setFixedMovableAugmentation(const std::string& overlayId, int overlayType, const std::string& dataUrl,
                                     const std::vector<augmentations::Vector3d>& points, bool hasLocalData);
    void setFixedMovableAugmentationWithRotation(const std::string& overlayId, int overlayType, double rotation,
                                                 const std::string& dataUrl, bool ignoreGravity, double aspectRatio,
                                                 int pitchMode);
    void removeFixedAugmentation();
    void setFixedAugmentationDragMode(int mode);
    std::vector<augmentations::Vector3d> getFixedAugmentationAnchorPointsWorldPositions() const;
    std::vector<augmentations::Vector3d> getFixedAugmentationAnchorPointsServerUnits() const;

    // ---- training a new trigger from a camera picture
    TrainingManager& trainingManager() { return m_trainingManager; }
    // The GPU work (the snap-to deskewing) runs through the scheduler, which must outlive the tracker.
    void setScheduler(vision::tracking::Scheduler* scheduler);
    void setupFixedPoseFromImage(Image& colour, const Image& grey,
                                 const TrainingBox& box, int orientation, bool show);
    void setupDefaultFixedPose(Image& colour, const Image& grey,
                               const TrainingBox& box, int orientation, bool show);
    augmentations::SE3d getTrainingPose() const;
    TrainingBox getTrainingImageDimensions() const;
    Image setFixedPoseBackground() const;
    void showTrainingImage();
    // The model rectangle cut out of the training image by the last showTrainingImage (empty before).
    imageprocessing::SharedImage<0, 0> getShownTrainingImage() const;
    int assessImage(const Image& image) const;
    int assessCameraFrame(int width, int height, int format, int stride, const uint8_t* pixels, float x, float y,
                          float w, float h) const;

private:
    // After the training manager is set up: its pose becomes the fixed pose, and the cut-out is shown when asked.
    void adoptTrainingPose(bool show);
    struct Nimbo {
        explicit Nimbo(const AugmentableState& state);
        std::shared_ptr<Augmentable> augmentable;
        augmentations::SE3d pose;
        bool visible;
        std::optional<NimboDetacher> detacher;
        std::shared_ptr<GameTrackerContainer> gameTracker;
        bool gameTrackerHandedOver = false;
        ActiveAugmentationList list;
        bool loaded = false;
        bool missingReported = false; // no stored nimbo in the active partition was logged once
    };
    // Keeps copies of the detach events sent under the tracker's locks, to be sent after them.
    struct DeferredDetachEvents : TrackerCallback {
        void onTrackerEvent(const TrackerEvent& event) override;
        std::vector<std::unique_ptr<TrackerEvent>> events;
    };
    using PendingEvents = std::vector<std::unique_ptr<TrackerEvent>>;

    void processFrame(double time);
    void updateTrackStates(const std::vector<vision::tracking::TrackingResult>& results);
    // Caller holds both locks.
    void resetTracking(PendingEvents& events);
    void mergeTrackStates(PendingEvents& events);
    void send(PendingEvents& events);
    void forEachSlotOfLink(AugmentationSlotCallback& callback, const std::string& linkId);
    // Capture thread, after the track states: the game trackers follow their worlds' results and run.
    void runGameTrackers(const std::vector<vision::tracking::TrackingResult>& results);
    // Caller holds both locks. False when the nimbo must be dropped instead.
    bool detachNimbo(Nimbo& nimbo, double time);
    void mergeDetachedTrackStates(PendingEvents& events, double time);
    // Caller holds both locks; true when a finished fade-out asks for a reset.
    bool updateCameraAttachment(PendingEvents& events, double time);
    // Caller holds both locks.
    void updateFixedPlacement();
    void createDetacher(Nimbo& nimbo, const NimboPtr& record);
    void attachFullscreenLink(const std::string& linkId, bool keepCamera);
    void attachFullscreenAsset(const std::string& assetName, const std::string& linkId, bool keepCamera);
    void sendDeferredDetachEvents();
    // The single tracked nimbo of a fixed placement and its first augmentation, or the refusals.
    std::shared_ptr<augmentations::Augmentation> fixedAugmentation(const char* wrongCount,
                                                                   const char* noAugmentation) const;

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

    // Detaching (state 5).
    bool m_detachingEnabled = false;
    DeferredDetachEvents m_detachEvents;
    // Camera attachment (state 2); the rectangle and rotations are read by the pose computations.
    // The bridge sets them while the graphics thread reads them: a lock of their own that nothing else is taken
    // under, so any thread may read them holding the tracker's locks.
    struct AttachmentSettings {
        ScreenRect rect;
        int landscapeRotation = 0;
        int portraitRotation = 0;
    };
    AttachmentSettings attachmentSettings() const;
    mutable vision::Mutex m_attachmentMutex;
    AttachmentSettings m_attachment;
    std::unique_ptr<PoseInterpolator> m_poseInterpolator;
    std::shared_ptr<augmentations::Augmentation> m_attachedAugmentation;
    bool m_keepCamera = false;
    double m_attachStartTime = -1.0;
    double m_attachDuration = 1.0;
    bool m_attachFinishedSent = false;
    double m_fadeOutStartTime = -1.0;
    double m_fadeOutDuration = 0.5;
    // Fixed placement (state 3) and training.
    std::shared_ptr<ModelPlacementWorld> m_placementWorld;
    augmentations::SE3d m_fixedPose;
    bool m_showTrainingImage = false;
    TrainingManager m_trainingManager{3};
    imageprocessing::SharedImage<0, 0> m_trainingCut;
    std::unique_ptr<vision::tracking::GPUDeskewer> m_deskewer;
    vision::tracking::Scheduler* m_scheduler = nullptr;
    // Under the state mutex.
    std::vector<std::shared_ptr<GameTrackerContainer>> m_gameTrackers;
    double m_updateTime = 0.0;
    // The camera image size of the GL camera, for the screen rays of touches.
    double m_imageWidth = 0.0;
    double m_imageHeight = 0.0;
};

} // namespace orvanta::lumora

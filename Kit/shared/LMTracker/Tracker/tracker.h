#pragma once
// The one object through which the data layer drives the engine: it owns the GL thread of all engine drawing, the
// content stores under a disk path (world models, nimbos, overlays with their data), the core tracker and the
// loaders; it converts the data layer's models into the engine's records and back, and sends the engine's requests
// for missing data to its data source on the main thread.
//
// Only one exists at a time (the shader cache is process-wide). Content calls come from the data manager's tracker
// queue and its insert threads; the stores keep their own locks, the bridge takes none. Every GL call runs on the
// tracker's GL thread: updateState and drawWithViewNumber called from another thread run there and wait.

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackercontentstores.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/trackerdatasource.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "Kit/shared/LMTracker/Models/lmnimbo.h"
#include "core/augmentations/augmentationfactory.h"
#include <nlohmann/json.hpp>

namespace orvanta::lumora {
class AugmentationStore;
class LumoraDetectionManager;
class Tracker;
class VisualTrackerSource;
class NimboStore;
class Overlay;
class OverlayStore;
class WorldModel;
class WorldModelStore;
} // namespace orvanta::lumora
namespace orvanta::augmentations {
class Augmentation;
class CallToAction;
}
namespace platform::ui {
class View;
}
namespace orvanta::vision::tracking {
class VisualTrackingModelDatabase;
}
namespace platform::gl {
class GLThread;
}
namespace platform::audio {
class AudioDevice;
}
class LKApplicationLoader;
class LMMatchRequest;
class LMAugmentationLoader;
class VectorApplicationLoader;

// A point and a rectangle in screen or camera-image pixels.
struct TrackerPoint {
    float x = 0;
    float y = 0;
};
struct TrackerRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool operator==(const TrackerRect&) const = default;
};

// One camera frame as the capture hands it over: bi-planar YCbCr 4:2:0 video range ('420v'), the luma plane and the
// interleaved CbCr plane with their bytes per row, and the presentation time in seconds. Only addresses pass.
struct TrackerCameraFrame {
    static constexpr std::uint32_t kPixelFormat420v = 875704438;
    std::uint32_t pixelFormat = kPixelFormat420v;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const std::uint8_t* luma = nullptr;
    std::uint32_t lumaBytesPerRow = 0;
    const std::uint8_t* chroma = nullptr;
    std::uint32_t chromaBytesPerRow = 0;
    double time = 0;
};

// A picture for training: 8-bit grey (8 bits a pixel) or four bytes a pixel (32), red first, or blue first with the
// alpha (or padding) byte first when alphaFirst; rows stride bytes apart.
struct TrackerImage {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int stride = 0;
    bool alphaFirst = false;
    std::vector<std::uint8_t> pixels;
};

// A point of an anchor in world units (fixed placement).
struct TrackerPoint3D {
    double x = 0;
    double y = 0;
    double z = 0;
    bool operator==(const TrackerPoint3D&) const = default;
};

// What the application hears of the engine. Every method is optional. Augmentation and tracker events arrive on the
// graphics thread, error events (the engine's warnings and errors) on the main thread. An info of null is none.
class TrackerDelegate {
public:
    virtual ~TrackerDelegate() = default;
    virtual void didReceiveAugmentationEventForAugmentationTypeWithInfo(int, const std::string&, int,
                                                                        const nlohmann::json&) {}
    virtual void didReceiveTrackerEventWithInfo(int, const nlohmann::json&) {}
    virtual void didReceiveErrorEventWithInfo(int, const nlohmann::json&) {}
    virtual void didAssessTrainingWithStatus(int) {}
    // A web overlay's view (main thread): where to keep it, in the tracking view below GL view glView. Pose and
    // perspective are column-major 4 x 4 transforms (a layer's 3-D transforms). Its page is drawn by the engine.
    virtual void showViewForAugmentationWithPosePerspectiveGlView(const std::shared_ptr<platform::ui::View>&,
                                                                  const std::string&, const std::array<float, 16>&,
                                                                  const std::array<float, 16>&, unsigned) {}
    virtual void removeViewForAugmentation(const std::shared_ptr<platform::ui::View>&, const std::string&) {}
};

class Tracker : public LMTrackerContentStores {
public:
    // Makes the core's source of track states: the engine's visual tracker over the model database by default.
    using VisualTrackerFactory =
        std::function<std::unique_ptr<orvanta::lumora::VisualTrackerSource>(orvanta::lumora::LumoraDetectionManager&)>;

    // Makes the GL thread (without a GL context nothing is drawn, which is logged), builds the stores under diskPath
    // (clear empties them first), converts a legacy "/links" store, then removes the overlays no nimbo uses. The
    // tracker is stopped until startTracking. platform::Exception "TrackerCreationFailure" while another Tracker
    // exists. appLoader (not owned, may be null) is registered as by registerApplicationLoader.
    Tracker(const std::string& diskPath, bool clear);
    Tracker(const std::string& diskPath, bool clear, const VisualTrackerFactory& makeVisualTracker);
    Tracker(const std::string& diskPath, bool clear, LKApplicationLoader* appLoader,
            const VisualTrackerFactory& makeVisualTracker = {});
    ~Tracker() override;
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    const std::string& diskPath() const { return m_diskPath; }
    // Not owned; its owner keeps it alive for the tracker's life (or sets null first).
    void setDataSource(TrackerDataSource* dataSource) override;
    TrackerDataSource* dataSource() const;

    // Not owned; its owner keeps it alive for the tracker's life (or sets null first). Set on main; setting it
    // waits for a call to the old one under way on another thread, so its owner may go once this returns (a
    // delegate's calls from the engine's threads must therefore never wait for main).
    void setDelegate(TrackerDelegate* delegate);
    TrackerDelegate* delegate() const;

    // ---- events from the engine, passed to the delegate (errors on the main thread, without waiting)
    void didReceiveTrackerEventWithInfo(int code, const nlohmann::json& info);
    void didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string& augmentationId,
                                                                int type, const nlohmann::json& info);
    void didReceiveErrorEventWithInfo(int code, const nlohmann::json& info);

    // ---- native views of web overlays: made, shown and removed on the main thread, in the order asked for
    // Makes a web view of frame's size on the main thread and hands it to the callback while it lives (otherwise
    // the view goes at once).
    void createWebViewWithFrameWithCallback(
        const TrackerRect& frame,
        const std::weak_ptr<orvanta::augmentations::AugmentationNativeCallback::WebViewCreatedCallback>& callback);
    void showViewForAugmentationWithPosePerspectiveGlViewnum(const std::shared_ptr<platform::ui::View>& view,
                                                             const std::string& augmentationId,
                                                             const std::array<float, 16>& pose,
                                                             const std::array<float, 16>& perspective,
                                                             unsigned glViewNum);
    void removeViewForAugmentation(const std::shared_ptr<platform::ui::View>& view, const std::string& augmentationId);
    unsigned getGLViewNumForAugmentation(const orvanta::augmentations::Augmentation& augmentation) const;

    // ---- run control
    void startTracking();
    // Stops the core, then drops the cached augmentations and, with nothing tracked, the augmentations in use.
    void stopTracking();
    bool isRunning() const;
    // 0 recognition and tracking, 1 fixed placement (tracked as 0), 2 training, 4 frames ignored.
    int trackerMode() const { return m_trackerMode.load(); }
    void setTrackerMode(int mode) { m_trackerMode.store(mode); }
    void setupGlCameraWithScreenSizeWithCameraSize(float screenWidth, float screenHeight, float cameraWidth,
                                                   float cameraHeight);
    void setScreenBufferSize(int width, int height);
    // The thread owning the GL context of all engine drawing; null when no context could be made. Other threads'
    // GL work is posted to it (one EGL context is current on one thread only).
    platform::gl::GLThread* graphicsContext() const;
    // The crop of the camera frame assessed in training; {0, 0, 640, 480} at construction.
    TrackerRect trainingCropRect() const;
    void setTrainingCropRect(const TrackerRect& rect);

    // ---- audio: the OpenAL context of audio augmentations, recreated whenever tracking of anything starts
    // (outside mode 4). Failures are logged on the "Lumora" channel (40008) and leave no context.
    void createAudioContext();
    void destroyAudioContext();
    // Accepted from hosts that ask for them; the engine keeps no audio diagnostics or positioning of its own.
    void startAudioDiagnostics() {}
    void resetAudioPositioning() {}
    void stopAudioDiagnostics() {}
    const platform::audio::AudioDevice* audioDevice() const;

    // ---- application overlays: host loaders asked in order of registration (not owned; they outlive the tracker)
    void registerApplicationLoader(LKApplicationLoader* loader);
    VectorApplicationLoader& appLoader();
    // Runs the augmentation store's jobs on threads of their own.
    LMAugmentationLoader& loader();

    // ---- frames (capture thread): platform::Exception "UnsupportedImageFormat" for another pixel format,
    // "UnsupportedImageSize" for a luma plane other than 640 x 480 or planes of different row lengths. The
    // rotation rate (x, y, z) may be null. Frames from a second thread wait for the one under way: the engine takes
    // one frame at a time.
    void useImageWithGyro(const TrackerCameraFrame& frame, const double* rotationRate);
    // Sensor values handed to the core with each frame, in the device's axes; written from the sensor threads.
    void setLatestAcceleration(const std::optional<std::array<double, 3>>& acceleration);
    // The horizontal accuracy (metres) goes with the place: the engine looks for triggers that have a place only near
    // a location whose accuracy it trusts (above 0, below 50 m).
    void setLatestLocation(const std::optional<std::pair<double, double>>& latitudeLongitude,
                           double horizontalAccuracy = 0);
    // The location last handed in, with its horizontal accuracy (metres); none before one or after a none.
    std::optional<std::pair<std::pair<double, double>, double>> latestLocation() const;
    // The heading's raw x, y, z.
    void setLatestHeading(const std::optional<std::array<double, 3>>& heading);

    // ---- drawing (graphics thread)
    void updateState();
    bool drawWithViewNumber(unsigned view);
    std::vector<std::string> getTrackedNimboIds() const;
    // A tap at a point of the camera image (pixels, truncated).
    void findAugmentation(TrackerPoint point);
    // Column-major: the camera's principal point as translation, its focal lengths as scale, z flipped.
    std::array<float, 16> cameraTransform() const;
    // The crop of the camera image onto the frame buffer last drawn: corners (0,1-f) (1,1-f) (0,f) (1,f).
    std::array<float, 8> backgroundTextureCoordinates() const;

    // ---- touches and gestures from the screen, points in camera-image pixels (truncated toward zero). Recogniser
    // states 1-4 pass as they are, others as 0; touch phases 0 began, 1 moved, 2 stationary (as moved), 3 ended,
    // 4 cancelled become 1, 2, 2, 3, 4, others 0.
    static int coreGestureState(int recognizerState);
    static int coreTouchPhase(int touchPhase);
    void didPanWithTranslationVelocityLatestTouchRecognizerState(TrackerPoint translation, TrackerPoint velocity,
                                                                 TrackerPoint latestTouch, int state);
    void didPinchWithScaleAtLocationAngleRecognizerState(float scale, TrackerPoint location, float angle, int state);
    void didRotateWithAngleAtLocationRecognizerState(float angle, TrackerPoint location, int state);
    void didTouchAtLocationWithPhase(TrackerPoint location, int phase);
    // A double tap: with an augmentation attached to the camera it fades out, else the augmentations hear it.
    void attachAugmentationAtPoint(TrackerPoint point);
    // Where an augmentation attached to the camera is shown; the core's errors pass (while attached, a logic
    // error "Changing Attachment whilst attached to camera").
    void setLandscapeRotationPortraitRotationForAugmentationAttachedToCameraWithRect(int landscapeRotation,
                                                                                     int portraitRotation,
                                                                                     const TrackerRect& rect);

    // ---- content in (refused with std::invalid_argument, and logged, when a required id is missing)
    void addModel(const LKTrigger& trigger) override;
    void useModelFromTestDataWithId(const std::vector<std::uint8_t>& data, const std::string& worldId);
    void addNimbo(const LMNimbo& nimbo) override;
    void addOverlay(const LKOverlay& overlay) override;
    void deleteNimbo(const std::string& nimboId) override;
    void deleteWorld(const std::string& worldId) override;
    void deleteOverlay(const std::string& overlayId) override;

    // The core's action for one call-to-action event; empty for types 0, 2 and unknown ones, and for an event that
    // lacks the value its action needs (logged). A random event keeps the sub-events that give an action, in order.
    static std::shared_ptr<orvanta::augmentations::CallToAction>
    getCTAFromLMCallToActionEvent(const LMCallToActionEvent& event);

    // ---- queries
    std::shared_ptr<orvanta::lumora::WorldModel> getWorldWithIdString(const std::string& worldId);
    std::shared_ptr<LKTrigger> getModelWithId(const std::string& worldId);
    std::shared_ptr<LMNimbo> getNimboWithId(const std::string& nimboId) override;
    std::shared_ptr<LKOverlay> getOverlayWithId(const std::string& overlayId);
    std::vector<std::shared_ptr<LKTrigger>> getModels() override;
    std::vector<std::shared_ptr<LMNimbo>> getNimbos() override;
    std::vector<std::shared_ptr<LMNimbo>> getNimbosWithOverlayId(const std::string& overlayId) override;
    std::set<std::string> getOverlayIdsForNimboId(const std::string& nimboId) override;
    std::map<std::string, std::string> getOverlaysWithRevision() override;
    // The world ids detection searches for now.
    std::set<std::string> getDetectableModels();

    // ---- augmentation data
    void insertDataForOverlayWithRevisionTarred(const std::vector<std::uint8_t>& data, const std::string& overlayId,
                                                const std::string& revision, bool tarred) override;
    void insertDataFromFileForOverlayWithRevisionTarred(const std::string& path, const std::string& overlayId,
                                                        const std::string& revision, bool tarred) override;
    void insertEmptyDataForOverlayWithRevision(const std::string& overlayId, const std::string& revision) override;
    void failedToGetDataForAugmentation(const std::string& overlayId) override;

    // ---- training: the engine's rating of a whole trigger picture (8-bit RGBA rows, width x 4 bytes each): 0
    // unsuitable, 1 usable, 2 good; none for pixels that do not make such a picture.
    std::optional<int> assessImage(const std::vector<std::uint8_t>& rgba, int width, int height) override;

    // ---- the engine's requests, posted to the data source on the main thread without waiting
    void getDataForOverlayPriority(const std::shared_ptr<const orvanta::lumora::Overlay>& overlay, int priority);
    void getDataForOverlayIdPriority(const std::string& overlayId, int priority);

    // ---- fixed placement on a trained picture (main thread, the creation screens)
    // Switches to fixed placement (mode 1), trains the picture in the crop of trainingCropRect (rounded to whole
    // pixels) with the orientation of the device (1 portrait, 2 upside down, 3 landscape left, 4 landscape right):
    // the default box, or snapped to the picture's rectangle found in the grey image; returns the trained region
    // (four bytes a pixel, the fourth unused). A grey picture of four bytes a pixel is turned grey first.
    // platform::Exception "Invalid Image format" for pixels that do not make the picture they claim.
    TrackerImage setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(const TrackerImage& colour,
                                                                                   const TrackerImage& grey,
                                                                                   int deviceOrientation,
                                                                                   bool useDefaultPose,
                                                                                   bool drawTraining);
    // The trained region of the training image; an empty image before any training.
    TrackerImage setupImageForFixedPoseWithBackground();
    static int fixedPoseOrientationCode(int deviceOrientation);
    // trainingCropRect in whole pixels: corners rounded half up.
    static TrackerRect integerTrainingCrop(const TrackerRect& crop);
    // The pose the training computed (rotation, then translation), once trained.
    std::optional<std::array<double, 12>> trainingPose() const;
    void setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        const std::string& overlayId, int type, float rotation, const std::string& dataURL, bool ignoreGravity,
        float aspectRatio, int pitch, bool hasLocalData);
    void setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(
        const std::string& overlayId, int type, const std::string& dataURL, const std::vector<TrackerPoint3D>& anchors,
        bool hasLocalData);
    void setFixedAugmentationDragMode(int mode);
    void removeFixedAugmentation();
    // Corners 0, 1 and 3 of the movable augmentation.
    std::vector<TrackerPoint3D> getFixedAugmentationAnchorPointsWorldPositions();
    std::vector<TrackerPoint3D> getFixedAugmentationAnchorPointsServerUnits();

    // ---- server-side matching: while on, the engine hands a half-size grey copy of a searched frame (at most one a
    // second, only while nothing is tracked) to the data source as a match request, on the main thread
    void setServerSideMatching(bool on);
    void sendMatchRequest(const std::shared_ptr<LMMatchRequest>& request);
    // The JPEG (quality 0.7) of 8-bit grey rows; empty for rows that do not make a picture.
    static std::vector<std::uint8_t> greyJPEG(const std::uint8_t* pixels, int width, int height, int stride);

    // ---- preloading, caches, clean-up
    void preloadAugmentations() override;
    // True when a download was requested now or one is pending.
    bool preloadAugmentation(const std::string& overlayId);
    void removeUnusedAugmentations();
    void invalidateCacheForNimbo(const std::string& nimboId) override;
    // The first link whose overlay data is not stored decides (2); 3 when every link's data is there.
    int getDownloadStatus(const std::string& nimboId) override;
    void invalidateCachedNimbos();
    void clearAugmentationCache();

    // The engine's records, for the core tracker and tests.
    orvanta::lumora::WorldModelStore& worldModelStore();
    orvanta::lumora::NimboStore& nimboStore();
    orvanta::lumora::OverlayStore& overlayStore();
    orvanta::lumora::AugmentationStore& augmentationStore();
    // The database detection searches: every stored model that verified.
    orvanta::vision::tracking::VisualTrackingModelDatabase& modelDatabase();
    orvanta::lumora::Tracker& coreTracker();

private:
    void convertOldStoresToNewStores();
    void tearDown();

    struct Engine;
    std::string m_diskPath;
    std::atomic<int> m_trackerMode{0};
    std::atomic<int> m_screenBufferWidth{640};
    std::atomic<int> m_screenBufferHeight{480};
    mutable std::mutex m_sensorMutex;
    std::mutex m_frameMutex;
    std::optional<std::array<double, 3>> m_latestAcceleration;
    std::optional<std::pair<double, double>> m_latestLocation;
    std::optional<std::array<double, 3>> m_latestHeading;
    TrackerRect m_trainingCropRect{0, 0, 640, 480};
    std::optional<std::array<double, 12>> m_trainingPose;
    double m_latestLocationAccuracy = 0;
    std::unique_ptr<Engine> m_engine;
};

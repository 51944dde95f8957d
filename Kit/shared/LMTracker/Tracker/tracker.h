#pragma once
// The one object through which the data layer drives the engine: it owns the content stores under a disk path
// (world models, nimbos, overlays with their data), converts the data layer's models into the engine's records and
// back, and sends the engine's requests for missing data to its data source on the main thread.
//
// Only one exists at a time (the engine's model database and caches are process-wide). Content calls come from the
// data manager's tracker queue and its insert threads; the stores keep their own locks, the bridge takes none.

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
class CallToAction;
}
namespace orvanta::vision::tracking {
class VisualTrackingModelDatabase;
}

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
};

class Tracker : public LMTrackerContentStores {
public:
    // Makes the core's source of track states: the engine's visual tracker over the model database by default.
    using VisualTrackerFactory =
        std::function<std::unique_ptr<orvanta::lumora::VisualTrackerSource>(orvanta::lumora::LumoraDetectionManager&)>;

    // Builds the stores under diskPath (clear empties them first) and converts a legacy "/links" store, then removes
    // the overlays no nimbo uses. platform::Exception "TrackerCreationFailure" while another Tracker exists.
    Tracker(const std::string& diskPath, bool clear);
    Tracker(const std::string& diskPath, bool clear, const VisualTrackerFactory& makeVisualTracker);
    ~Tracker() override;
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    const std::string& diskPath() const { return m_diskPath; }
    // Not owned; its owner keeps it alive for the tracker's life (or sets null first).
    void setDataSource(TrackerDataSource* dataSource) override;
    TrackerDataSource* dataSource() const;

    // Not owned; its owner keeps it alive for the tracker's life (or sets null first).
    void setDelegate(TrackerDelegate* delegate);
    TrackerDelegate* delegate() const;

    // ---- events from the engine, passed to the delegate (errors on the main thread, without waiting)
    void didReceiveTrackerEventWithInfo(int code, const nlohmann::json& info);
    void didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string& augmentationId,
                                                                int type, const nlohmann::json& info);
    void didReceiveErrorEventWithInfo(int code, const nlohmann::json& info);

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

    // ---- frames (capture thread): platform::Exception "UnsupportedImageFormat" for another pixel format,
    // "UnsupportedImageSize" for a luma plane other than 640 x 480 or planes of different row lengths. The
    // rotation rate (x, y, z) may be null.
    void useImageWithGyro(const TrackerCameraFrame& frame, const double* rotationRate);
    // Sensor values handed to the core with each frame, in the device's axes; written from the sensor threads.
    void setLatestAcceleration(const std::optional<std::array<double, 3>>& acceleration);
    // The horizontal accuracy (metres) goes with the place: the engine looks for triggers that have a place only near
    // a location whose accuracy it trusts (above 0, below 50 m).
    void setLatestLocation(const std::optional<std::pair<double, double>>& latitudeLongitude,
                           double horizontalAccuracy = 0);

    // ---- drawing (graphics thread)
    void updateState();
    bool drawWithViewNumber(unsigned view);
    std::vector<std::string> getTrackedNimboIds() const;
    // Column-major: the camera's principal point as translation, its focal lengths as scale, z flipped.
    std::array<float, 16> cameraTransform() const;
    // The crop of the camera image onto the frame buffer last drawn: corners (0,1-f) (1,1-f) (0,f) (1,f).
    std::array<float, 8> backgroundTextureCoordinates() const;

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

    // ---- augmentation data
    void insertDataForOverlayWithRevisionTarred(const std::vector<std::uint8_t>& data, const std::string& overlayId,
                                                const std::string& revision, bool tarred) override;
    void insertDataFromFileForOverlayWithRevisionTarred(const std::string& path, const std::string& overlayId,
                                                        const std::string& revision, bool tarred) override;
    void insertEmptyDataForOverlayWithRevision(const std::string& overlayId, const std::string& revision) override;
    void failedToGetDataForAugmentation(const std::string& overlayId) override;

    // ---- the engine's requests, posted to the data source on the main thread without waiting
    void getDataForOverlayPriority(const std::shared_ptr<const orvanta::lumora::Overlay>& overlay, int priority);
    void getDataForOverlayIdPriority(const std::string& overlayId, int priority);

    // ---- preloading, caches, clean-up
    void preloadAugmentations() override;
    // True when a download was requested now or one is pending.
    bool preloadAugmentation(const std::string& overlayId);
    void removeUnusedAugmentations();
    void invalidateCacheForNimbo(const std::string& nimboId) override;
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

    struct Engine;
    std::string m_diskPath;
    std::atomic<int> m_trackerMode{0};
    std::atomic<int> m_screenBufferWidth{640};
    std::atomic<int> m_screenBufferHeight{480};
    mutable std::mutex m_sensorMutex;
    std::optional<std::array<double, 3>> m_latestAcceleration;
    std::optional<std::pair<double, double>> m_latestLocation;
    double m_latestLocationAccuracy = 0;
    std::unique_ptr<Engine> m_engine;
};

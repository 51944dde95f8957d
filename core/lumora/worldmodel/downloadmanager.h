#pragma once

// Decides per overlay id whether something must still come from the
// application before an augmentation can be shown (the overlay record or its
// data) and asks for it through a DownloadCallback. A request is repeated only
// at a higher priority; a pending record or data request is forgotten once it
// is satisfied or has failed.
//
// Priorities: 1 preload, 2 preload of one overlay, 3 urgent (a tracked
// nimbo). Overlay status: 0 no data and nothing pending, 1 to 3 pending at
// that priority, 4 data present. Lock order: this manager, then the overlay
// store, then its data store; events are handed over with no lock held.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/lumora/worldmodel/contentrecords.h"
#include "vision/visualtracking/common/thread.h"

namespace orvanta::lumora {

class DownloadManager;
class NimboStore;
class OverlayStore;
class WorldModelStore;

class DownloadEvent {
public:
    explicit DownloadEvent(std::weak_ptr<DownloadManager> manager) : m_manager(std::move(manager)) {}
    virtual ~DownloadEvent() = default;

    // Report the request satisfied or failed; nothing when the manager is gone.
    virtual void completed();
    virtual void failed();
    virtual std::string getOverlayId() const = 0;

protected:
    std::weak_ptr<DownloadManager> m_manager;
};

class DataRequired : public DownloadEvent {
public:
    DataRequired(std::weak_ptr<DownloadManager> manager, OverlayConstPtr overlay, int priority)
        : DownloadEvent(std::move(manager)), m_overlay(std::move(overlay)), m_priority(priority) {}
    std::string getOverlayId() const override { return m_overlay->id; }

    const OverlayConstPtr m_overlay;
    const int m_priority;
};

class OverlayRequired : public DownloadEvent {
public:
    OverlayRequired(std::weak_ptr<DownloadManager> manager, std::string overlayId, int priority)
        : DownloadEvent(std::move(manager)), m_overlayId(std::move(overlayId)), m_priority(priority) {}
    std::string getOverlayId() const override { return m_overlayId; }
    // Then asks for the overlay's data at preload priority.
    void completed() override;

    const std::string m_overlayId;
    const int m_priority;
};

class DownloadCallback {
public:
    virtual ~DownloadCallback() = default;
    // The receiver owns the event.
    virtual void onDownloadEvent(DownloadEvent* event) = 0;
};

class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
public:
    // Always owned by a shared pointer.
    static std::shared_ptr<DownloadManager> create(OverlayStore* overlays, DownloadCallback* callback);

    // True when a request was posted now or one at least as urgent is
    // pending; false when nothing is needed. Without a callback a needed
    // request throws std::runtime_error "Can't load data without a callback".
    bool requestData(const std::string& overlayId, int priority);
    int getDownloadStatus(const std::string& overlayId);
    static bool canDisplayWithoutData(const OverlayConstPtr& overlay, int priority);
    OverlayConstPtr getOverlay(const std::string& overlayId);
    std::string getDataPath(const std::string& overlayId, const std::string& revision);
    void downloadCompleted(const std::string& overlayId);
    void failedToGetData(const std::string& overlayId);

private:
    DownloadManager(OverlayStore* overlays, DownloadCallback* callback) : m_overlays(overlays), m_callback(callback) {}
    int checkNeedsData(const Overlay& overlay, int priority);
    int getDownloadStatusLocked(const std::string& overlayId);
    void dropIfArrived(const std::string& overlayId);
    void post(DownloadEvent* event);

    OverlayStore* m_overlays;
    DownloadCallback* m_callback;
    vision::Mutex m_mutex;
    std::map<std::string, int> m_pending;
    // Overlay records asked for and not yet arrived.
    std::set<std::string> m_pendingRecords;
};

// The download status of a whole nimbo: 0 nimbo or its world not stored, 1
// some data not requested, 2 data pending, 3 everything present. The first
// link (in stored order) whose data is missing decides.
int getNimboDownloadStatus(NimboStore& nimbos, WorldModelStore& worldModels, DownloadManager& downloads,
                           const std::string& nimboId);

} // namespace orvanta::lumora

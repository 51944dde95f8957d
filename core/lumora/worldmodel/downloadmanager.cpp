/*
 * Tracks which overlay records and data have been requested, so that repeated calls do not post
 * the same request again. requestData posts an OverlayRequired event for an overlay not in the
 * store and a DataRequired event when a stored one lacks needed data. The receiver answers through
 * completed or failed on the event, which reaches the manager by a weak pointer and does nothing
 * once the manager is gone. One mutex guards both pending collections and is not held while an
 * event is posted.
 */
#include "core/lumora/worldmodel/downloadmanager.h"

#include <stdexcept>

#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/worldmodelstore.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::lumora {

using vision::LOG_ERROR;
using vision::lumoraLogger;
using vision::ScopedLock;

void DownloadEvent::completed() {
    if (auto manager = m_manager.lock())
        manager->downloadCompleted(getOverlayId());
}

void DownloadEvent::failed() {
    if (auto manager = m_manager.lock())
        manager->failedToGetData(getOverlayId());
}

// The record must be in the store before this is called: requestData drops the pending mark only
// when it finds the record, and then asks for the data at priority 1 whatever the record's own
// priority was.
void OverlayRequired::completed() {
    DownloadEvent::completed();
    if (auto manager = m_manager.lock())
        manager->requestData(m_overlayId, 1);
}

std::shared_ptr<DownloadManager> DownloadManager::create(OverlayStore* overlays, DownloadCallback* callback) {
    // The constructor is private, which rules out std::make_shared; the shared pointer is needed
    // because weak_from_this gives events their link back.
    return std::shared_ptr<DownloadManager>(new DownloadManager(overlays, callback));
}

void DownloadManager::post(DownloadEvent* event) {
    // Owned at once so that the event is freed when there is no callback; release then passes it
    // to the receiver.
    std::unique_ptr<DownloadEvent> owned(event);
    if (!m_callback)
        throw std::runtime_error("Can't load data without a callback");
    m_callback->onDownloadEvent(owned.release());
}

bool DownloadManager::requestData(const std::string& overlayId, int priority) {
    const OverlayConstPtr overlay = m_overlays->get(overlayId);
    if (!overlay) {
        // One record request until it arrives or fails: the augmentation
        // store asks on every frame while a slot waits.
        {
            ScopedLock lock(m_mutex);
            if (!m_pendingRecords.insert(overlayId).second)
                return true;
        }
        try {
            post(new OverlayRequired(weak_from_this(), overlayId, priority));
        } catch (...) {
            ScopedLock lock(m_mutex);
            // Without this a failed post would leave the id marked as pending, and later calls
            // would return true without asking.
            m_pendingRecords.erase(overlayId);
            throw;
        }
        return true;
    }
    ScopedLock lock(m_mutex);
    m_pendingRecords.erase(overlayId);
    const int needs = checkNeedsData(*overlay, priority);
    if (needs != 2)
        return needs == 1;
    // Recorded before unlocking, so that a second caller at the same priority finds it pending.
    // The lock is then released because the receiver may report back from inside the callback, and
    // that takes the same mutex.
    m_pending[overlay->id] = priority;
    lock.unlock();
    post(new DataRequired(weak_from_this(), overlay, priority));
    return true;
}

// Returns 0 when no data is needed, 1 when a request at least as urgent is pending and 2 when one
// must be posted. Pending at 1 and asked at 3 gives 2; pending at 3 and asked at 1 gives 1.
int DownloadManager::checkNeedsData(const Overlay& overlay, int priority) {
    if (!overlay.hasLocalData && overlay.type <= AugmentationTypeClickArea) {
        if (overlay.type == AugmentationTypeApplication || overlay.type == AugmentationTypeWeb ||
            overlay.type == AugmentationTypeClickArea)
            return 0;
        // At priority 3 these types are shown without local data; at 1 or 2 their data is still
        // requested.
        if ((overlay.type == AugmentationTypeVideo || overlay.type == AugmentationTypeAnimation) && priority == 3)
            return 0;
    }
    const int status = getDownloadStatusLocked(overlay.id);
    if (status == 4)
        return 0;
    return status < priority ? 2 : 1;
}

// The caller must hold m_mutex.
void DownloadManager::dropIfArrived(const std::string& overlayId) {
    const auto pending = m_pending.find(overlayId);
    if (pending != m_pending.end() && m_overlays->hasData(overlayId))
        m_pending.erase(pending);
}

int DownloadManager::getDownloadStatusLocked(const std::string& overlayId) {
    dropIfArrived(overlayId);
    if (m_overlays->hasData(overlayId))
        return 4;
    const auto pending = m_pending.find(overlayId);
    return pending == m_pending.end() ? 0 : pending->second;
}

int DownloadManager::getDownloadStatus(const std::string& overlayId) {
    ScopedLock lock(m_mutex);
    return getDownloadStatusLocked(overlayId);
}

// Repeats the type rules of checkNeedsData, so the two must change together.
bool DownloadManager::canDisplayWithoutData(const OverlayConstPtr& overlay, int priority) {
    if (!overlay || overlay->hasLocalData || overlay->type > AugmentationTypeClickArea)
        return false;
    if (overlay->type == AugmentationTypeApplication || overlay->type == AugmentationTypeWeb ||
        overlay->type == AugmentationTypeClickArea)
        return true;
    return (overlay->type == AugmentationTypeVideo || overlay->type == AugmentationTypeAnimation) && priority == 3;
}

OverlayConstPtr DownloadManager::getOverlay(const std::string& overlayId) { return m_overlays->get(overlayId); }

std::string DownloadManager::getDataPath(const std::string& overlayId, const std::string& revision) {
    return m_overlays->getDataPath(overlayId, revision);
}

void DownloadManager::downloadCompleted(const std::string& overlayId) {
    ScopedLock lock(m_mutex);
    dropIfArrived(overlayId);
    const auto pending = m_pending.find(overlayId);
    // Still pending after the arrival check means completion was reported but the store has no
    // data. The entry is removed all the same, so that the data can be requested again.
    if (pending != m_pending.end()) {
        lumoraLogger.getStream(LOG_ERROR, lumoraLogger.getBaseCode()) << "Invalid Download" << std::endl;
        m_pending.erase(pending);
    }
}

void DownloadManager::failedToGetData(const std::string& overlayId) {
    ScopedLock lock(m_mutex);
    // The id may come from either kind of event, so both collections are cleared.
    m_pending.erase(overlayId);
    m_pendingRecords.erase(overlayId);
}

int getNimboDownloadStatus(NimboStore& nimbos, WorldModelStore& worldModels, DownloadManager& downloads,
                           const std::string& nimboId) {
    const NimboPtr nimbo = nimbos.get(nimboId);
    if (!nimbo || !worldModels.get(nimbo->worldId))
        return 0;
    // Statuses 4, 0, 2 give 1 without a look at the third link; a nimbo with no links gives 3.
    for (const NimboLinkPtr& link : nimbo->links) {
        const int status = downloads.getDownloadStatus(link->overlayId);
        if (status < 4)
            return status == 0 ? 1 : 2;
    }
    return 3;
}

} // namespace orvanta::lumora

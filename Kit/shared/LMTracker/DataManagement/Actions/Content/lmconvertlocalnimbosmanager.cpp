/*
 * Uploads local-only overlays one at a time and remembers which overlay replaced each. start
 * subscribes to notifications and reads the local overlay ids; those whose kept file is small
 * enough are queued in m_overlaysToUpload. uploadNextOverlay converts one queued id when the
 * network and sync state allow, and is called again after each result, status change, nimbo change
 * and retry delay. The callbacks compare the reporting action with the stored one, so reports from
 * replaced actions are ignored. A queue without a value means the manager is not started.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmconvertlocalnimbosmanager.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"

namespace {
constexpr int kWiFi = 2; // the combined network status on Wi-Fi
}

std::shared_ptr<LMConvertLocalNimbosManager> LMConvertLocalNimbosManager::sharedManager() {
    // A shared_ptr has to own the manager, because weak_from_this, used for observers and
    // delegates, is empty otherwise.
    static const std::shared_ptr<LMConvertLocalNimbosManager> shared = std::make_shared<LMConvertLocalNimbosManager>();
    return shared;
}

// Leaves no observer or delayed call registered under an address that is about to become invalid.
LMConvertLocalNimbosManager::~LMConvertLocalNimbosManager() { stop(); }

void LMConvertLocalNimbosManager::setDataManagerForTesting(std::function<std::shared_ptr<LKDataManager>()> dataManager) {
    m_dataManager = std::move(dataManager);
}

std::shared_ptr<LKDataManager> LMConvertLocalNimbosManager::dataManager() const {
    return m_dataManager ? m_dataManager() : LKDataManager::sharedDataManager();
}

void LMConvertLocalNimbosManager::start() {
    // Calling start again empties the queue and reads the ids anew, while m_observing keeps the
    // observers from being added twice.
    m_overlaysToUpload = std::set<std::string>();
    if (!m_observing) {
        auto& center = platform::NotificationCenter::defaultCenter();
        // The observers hold a weak pointer; a strong one in the notification center would keep
        // the manager alive and its destructor from running.
        std::weak_ptr<LMConvertLocalNimbosManager> weakSelf = weak_from_this();
        center.addObserver(this, kLMNetworkManagerCombinedNetworkStatusChange, nullptr,
                           [weakSelf](const platform::Notification& note) {
                               auto self = weakSelf.lock();
                               if (!self)
                                   return;
                               // The status the change carries; the data manager's when it carries none.
                               int status = -1;
                               const auto found = note.userInfo.find("newNetworkStatus");
                               if (found != note.userInfo.end())
                                   if (const int* carried = std::any_cast<int>(&found->second))
                                       status = *carried;
                               if (status < 0) {
                                   auto manager = self->dataManager();
                                   // Without a manager the status is 0, which is not kWiFi and so
                                   // cancels a running upload.
                                   status = manager ? manager->combinedNetworkStatus() : 0;
                               }
                               self->networkStatusUpdated(status);
                           });
        center.addObserver(this, kLKNimbosChangedNotification, nullptr, [weakSelf](const platform::Notification&) {
            if (auto self = weakSelf.lock())
                self->didSyncNimbos();
        });
        center.addObserver(this, "LKActionAddOverlay_SUCCESS", nullptr, [weakSelf](const platform::Notification&) {
            if (auto self = weakSelf.lock())
                self->overlayAdded();
        });
        m_observing = true;
    }
    checkLocalOverlays();
}

void LMConvertLocalNimbosManager::stop() {
    if (m_observing) {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        m_observing = false;
    }
    platform::cancelPreviousPerformRequestsWithTarget(this);
    // The member is emptied before cancel, so a report that comes during the cancel no longer
    // matches it and is ignored.
    if (auto read = std::exchange(m_getLocalOverlaysAction, nullptr))
        read->cancel();
    if (auto convert = std::exchange(m_convertNimbosAction, nullptr))
        convert->cancel();
    m_overlaysToUpload.reset();
}

std::shared_ptr<LKOverlay> LMConvertLocalNimbosManager::replacementForOverlay(
    const std::shared_ptr<LKOverlay>& overlay) const {
    // An overlay without a replacement, or a null one, is handed back unchanged.
    if (!overlay || !overlay->uuid)
        return overlay;
    const auto found = m_replacedOverlays.find(*overlay->uuid);
    return found == m_replacedOverlays.end() ? overlay : found->second;
}

void LMConvertLocalNimbosManager::overlayAdded() { checkLocalOverlays(); }

void LMConvertLocalNimbosManager::checkLocalOverlays() {
    if (auto running = std::exchange(m_getLocalOverlaysAction, nullptr))
        running->cancel();
    auto manager = dataManager();
    if (!manager)
        return;
    auto read = LMActionGetLocalOverlayIds::create(weak_from_this());
    // Stored before the start, so that a result delivered while startAction is still running is
    // recognised.
    m_getLocalOverlaysAction = read;
    manager->startAction(read);
}

void LMConvertLocalNimbosManager::uploadNextOverlay() {
    if (m_convertNimbosAction || !m_overlaysToUpload || m_overlaysToUpload->empty())
        return;
    auto manager = dataManager();
    // Returning here leaves the id queued, and a later nimbo change tries again.
    if (!manager || manager->nimbosSyncState() != 3 || !manager->createdNimboDictionary().empty())
        return;
    // Uploads of up to 20 MiB go over Wi-Fi only, whatever started this check.
    if (manager->combinedNetworkStatus() != kWiFi)
        return;
    // A set is ordered, so this is the smallest id. It is copied because the element may be erased
    // while the id is still needed.
    const std::string overlayId = *m_overlaysToUpload->begin();
    auto convert = LMActionConvertLocalNimbosForOverlay::create(overlayId, weak_from_this());
    if (!convert) {
        // An id no action can be made for (not a valid overlay id) is never uploaded.
        m_overlaysToUpload->erase(overlayId);
        // Each such call follows an erase, so the recursion ends at the latest when the queue is
        // empty.
        uploadNextOverlay();
        return;
    }
    // The callbacks receive the action and read the overlay id back from here.
    convert->setUserData(overlayId);
    m_convertNimbosAction = convert;
    manager->startAction(convert);
}

// The id stays queued, so the upload starts again once Wi-Fi returns.
void LMConvertLocalNimbosManager::cancelUpload() {
    if (auto convert = std::exchange(m_convertNimbosAction, nullptr))
        convert->cancel();
}

void LMConvertLocalNimbosManager::networkStatusUpdated(int status) {
    if (status == kWiFi)
        uploadNextOverlay();
    else
        cancelUpload();
}

void LMConvertLocalNimbosManager::didSyncNimbos() { uploadNextOverlay(); }

void LMConvertLocalNimbosManager::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                            const std::any& result) {
    if (action && action == m_getLocalOverlaysAction) {
        m_getLocalOverlaysAction.reset();
        auto manager = dataManager();
        const auto* ids = std::any_cast<std::vector<std::string>>(&result);
        if (ids && manager && m_overlaysToUpload)
            for (const auto& id : *ids) {
                const auto path = manager->placeheldAugDataPathForAugId(id);
                std::error_code error;
                // With an error_code, file_size reports a missing file through error instead of
                // throwing. A file of exactly kMaxUploadBytes is still accepted.
                const auto size = path ? std::filesystem::file_size(*path, error) : 0;
                if (path && !error && size <= kMaxUploadBytes)
                    m_overlaysToUpload->insert(id);
            }
        uploadNextOverlay();
        return;
    }
    if (action && action == m_convertNimbosAction) {
        // Must come before uploadNextOverlay, which returns at once while a conversion is set.
        m_convertNimbosAction.reset();
        const auto* id = std::any_cast<std::string>(&action->userData());
        if (id) {
            if (m_overlaysToUpload)
                m_overlaysToUpload->erase(*id);
            if (const auto* uploaded = std::any_cast<std::shared_ptr<LKOverlay>>(&result))
                m_replacedOverlays[*id] = *uploaded;
        }
        uploadNextOverlay();
    }
}

void LMConvertLocalNimbosManager::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                         const platform::Error& error) {
    if (action && action == m_getLocalOverlaysAction) {
        // A failed read is not repeated by itself; the next start or added overlay reads the ids
        // again.
        m_getLocalOverlaysAction.reset();
        return;
    }
    if (action && action == m_convertNimbosAction) {
        m_convertNimbosAction.reset();
        const auto* id = std::any_cast<std::string>(&action->userData());
        QXLog(0, "Convert Nimbos for %s failed with error %s", id ? id->c_str() : "?",
              error.localizedDescription().c_str());
        std::weak_ptr<LMConvertLocalNimbosManager> weakSelf = weak_from_this();
        // The failed id is still queued, and the conditions are checked afresh after the delay.
        // Registering the call under this lets stop cancel it.
        platform::performAfterDelay(this, kRetryDelay, [weakSelf] {
            if (auto self = weakSelf.lock())
                self->uploadNextOverlay();
        });
    }
}

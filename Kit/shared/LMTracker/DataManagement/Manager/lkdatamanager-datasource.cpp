// The data manager as the tracker's data source: local data first, else a download whose priority follows the
// engine's; what arrives is poured into the tracker's stores on a thread of its own.
#include <algorithm>
#include <thread>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "Kit/shared/QXUtilityFW/qxreachability.h"
#include "platform/foundation/url.h"

namespace {

// Single files; every other kind of data is a tar archive.
bool isTarred(std::int32_t type) {
    return !(type == kLMAugTypeImage || type == kLMAugTypeVideo || type == kLMAugTypeModelLGF ||
             type == kLMAugTypeScript);
}

int actionPriorityFor(int dataPriority, int fallback) {
    switch (dataPriority) {
    case 3: return 8;
    case 2: return 0;
    case 1: return -8;
    default: return fallback;
    }
}

} // namespace

std::shared_ptr<LMActionGetAugmentationData> LMActionGetAugmentationData::create(
    std::weak_ptr<LKActionDelegate> delegate, const std::shared_ptr<LKOverlay>& overlay) {
    if (!overlay)
        return nullptr;
    auto action = std::make_shared<LMActionGetAugmentationData>(std::move(delegate));
    action->setAutochainResults(true);
    auto download = LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsGetAugmentationData);
    download->setInput(LMDictionary{{"overlay", overlay}});
    action->addOp(download);
    return action;
}

std::optional<std::string> LKDataManager::localDataPathForOverlay(const LKOverlay& overlay) const {
    if (overlay.augDataURL) {
        auto url = platform::URL::URLWithString(*overlay.augDataURL);
        if (url && url->scheme() == "file" && !url->path().empty())
            return url->path();
    }
    if (overlay.uuid)
        return LMResourceManager::dataURLForAugmentation(*overlay.uuid);
    return std::nullopt;
}

void LKDataManager::getDataForOverlayPriority(const std::shared_ptr<LKOverlay>& overlay, int priority) {
    if (!overlay)
        return;
    QXLog(0, "Getting overlay data for overlay: %s Priority:%d", overlay->uuid.value_or("").c_str(), priority);
    if (auto path = localDataPathForOverlay(*overlay)) {
        insertDataForOverlay(overlay, std::nullopt, *path);
        return;
    }
    auto action = LMActionGetAugmentationData::create(
        std::static_pointer_cast<LKActionDelegate>(shared_from_this()), overlay);
    action->setUserData(LMDictionary{{"overlay", overlay}, {"priority", priority}});
    action->setPriority(actionPriorityFor(priority, action->priority()));
    const bool preloadFeature = (enabledFeaturesSwitch() & kLKFeatureOverlayPreload) != 0;
    if (priority == 1) {
        if (!preloadFeature)
            return;
        m_preloadActions.push_back(action);
        if (m_combinedNetworkStatus == kQXReachableViaWiFi)
            startAction(action);
        return;
    }
    startAction(action);
}

void LKDataManager::getDataForIdPriority(const std::string& overlayId, int priority) {
    // An overlay known only by its id is fetched by the overlay sync of the data-action layer; until that is
    // wired the engine hears at once that the data cannot be had, so it may ask again rather than wait.
    QXLog(0, "Getting overlay with id: %s Priority:%d", overlayId.c_str(), priority);
    failedToGetDataForOverlayIdPriorityWithError(overlayId, priority, std::nullopt);
}

void LKDataManager::insertDataForOverlay(const std::shared_ptr<LKOverlay>& overlay,
                                         std::optional<std::vector<std::uint8_t>> data,
                                         std::optional<std::string> path) {
    auto tracker = this->tracker();
    if (!tracker || !overlay || !overlay->uuid)
        return;
    const std::string id = *overlay->uuid;
    const std::string revision = overlay->revisionId.value_or("");
    const bool tarred = isTarred(overlay->augType);
    ++m_insertsInFlight;
    std::weak_ptr<LKDataManager> weakSelf = shared_from_this();
    std::thread([weakSelf, tracker, id, revision, tarred, data = std::move(data), path = std::move(path)] {
        QXLog(0, "Inserting augmentation data for aug %s", id.c_str());
        try {
            if (data)
                tracker->insertDataForOverlayWithRevisionTarred(*data, id, revision, tarred);
            else if (path)
                tracker->insertDataFromFileForOverlayWithRevisionTarred(*path, id, revision, tarred);
        } catch (const std::exception& e) {
            // The store refused it; the engine hears the data is missing and may ask again.
            QXContext::handleExceptionException(QX_WHERE, e);
            try {
                tracker->failedToGetDataForAugmentation(id);
            } catch (const std::exception& again) {
                QXContext::handleExceptionException(QX_WHERE, again);
            }
        }
        if (auto self = weakSelf.lock())
            --self->m_insertsInFlight;
    }).detach();
}

void LKDataManager::gotDataForOverlay(const std::vector<std::uint8_t>& data, const std::shared_ptr<LKOverlay>& overlay) {
    insertDataForOverlay(overlay, data, std::nullopt);
}

void LKDataManager::failedToGetDataForOverlayPriorityWithError(const std::shared_ptr<LKOverlay>& overlay, int priority,
                                                               const std::optional<platform::Error>& error) {
    if (overlay && overlay->uuid)
        failedToGetDataForOverlayIdPriorityWithError(*overlay->uuid, priority, error);
}

void LKDataManager::failedToGetDataForOverlayIdPriorityWithError(const std::string& overlayId, int /*priority*/,
                                                                 const std::optional<platform::Error>& error) {
    QXLog(0, "getAugmentationDataFailedWithError: %s", error ? error->domain.c_str() : "(none)");
    if (auto tracker = this->tracker()) {
        try {
            tracker->failedToGetDataForAugmentation(overlayId);
        } catch (const std::exception& e) {
            QXContext::handleExceptionException(QX_WHERE, e);
        }
    }
}

void LKDataManager::preloadAugmentationsInTracker() {
    auto tracker = this->tracker();
    if (tracker && m_combinedNetworkStatus == kQXReachableViaWiFi &&
        (enabledFeaturesSwitch() & kLKFeatureOverlayPreload)) {
        tracker->preloadAugmentations();
        m_pendingPreload = false;
    } else {
        m_pendingPreload = true;
    }
}

void LKDataManager::cancelPendingPreloads() {
    auto pending = m_preloadActions;
    for (const auto& action : pending) {
        auto sequence = std::dynamic_pointer_cast<LMActionPlus>(action);
        if (!sequence || sequence->hasStarted())
            continue;
        const auto* info = std::any_cast<LMDictionary>(&action->userData());
        const auto* overlay = info ? lmdict::get<std::shared_ptr<LKOverlay>>(info, "overlay") : nullptr;
        if (overlay && *overlay)
            failedToGetDataForOverlayPriorityWithError(*overlay, 1, std::nullopt);
        action->cancel();
        m_preloadActions.erase(std::remove(m_preloadActions.begin(), m_preloadActions.end(), action),
                               m_preloadActions.end());
    }
    m_pendingPreload = true;
}

void LKDataManager::setCombinedNetworkStatus(int status) {
    m_combinedNetworkStatus = status;
    if (status != kQXReachableViaWiFi)
        cancelPendingPreloads();
    else if (m_pendingPreload)
        preloadAugmentationsInTracker();
}

// The data manager as the tracker's data source: local data first, else a download whose priority follows the
// engine's; what arrives is poured into the tracker's stores on a thread of its own.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "Kit/shared/QXUtilityFW/qxreachability.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/url.h"

namespace fs = std::filesystem;

namespace {

// Single files; every other kind of data is a tar archive.
bool isTarred(std::int32_t type) {
    // Anything not listed here counts as tarred, so a new single-file type must be added or the
    // store will be told to expect an archive.
    return !(type == kLMAugTypeImage || type == kLMAugTypeVideo || type == kLMAugTypeModelLGF ||
             type == kLMAugTypeScript);
}

// Maps the engine's data priority to an action priority: 3 gives 8, 2 gives 0 and 1 gives -8. Any
// other value keeps the fallback, for which the callers pass the action's own priority, so the
// setPriority that follows changes nothing.
int actionPriorityFor(int dataPriority, int fallback) {
    switch (dataPriority) {
    case 3: return 8;
    case 2: return 0;
    case 1: return -8;
    default: return fallback;
    }
}

} // namespace

// Wraps a single download of the overlay's data in an action that reports to the delegate. It
// gives null only for a null overlay, a case getDataForOverlayPriority has already ruled out,
// which is why that method uses the result without a check.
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

// Tries three sources in order: a file URL on the overlay itself, the file held on the phone when
// the URL equals the configured placeholder video, and last what the resource manager has for the
// uuid. An empty result sends getDataForOverlayPriority on to a download.
std::optional<std::string> LKDataManager::localDataPathForOverlay(const LKOverlay& overlay) const {
    if (overlay.augDataURL) {
        auto url = platform::URL::URLWithString(*overlay.augDataURL);
        if (url && url->scheme() == "file" && !url->path().empty())
            return url->path();
        // The placeholder URL stands for data that was made on the phone, so the held file is used
        // instead. It must exist as a regular file; otherwise the search goes on to the resource
        // manager.
        const auto placeholder = serviceConfiguration().placeholderVideoURL;
        if (placeholder && *overlay.augDataURL == *placeholder && overlay.uuid)
            if (auto path = placeheldAugDataPathForAugIdAndAugType(*overlay.uuid, overlay.augType);
                path && fs::is_regular_file(*path))
                return path;
    }
    if (overlay.uuid)
        return LMResourceManager::dataURLForAugmentation(*overlay.uuid);
    return std::nullopt;
}

// Answers the tracker's request for an overlay's data. A local path goes straight to an insert;
// otherwise an action is built, a page preload for web overlays and a data download for the rest,
// and this manager becomes its delegate.
void LKDataManager::getDataForOverlayPriority(const std::shared_ptr<LKOverlay>& overlay, int priority) {
    if (!overlay)
        return;
    QXLog(0, "Getting overlay data for overlay: %s Priority:%d", overlay->uuid.value_or("").c_str(), priority);
    if (auto path = localDataPathForOverlay(*overlay)) {
        insertDataForOverlay(overlay, std::nullopt, *path);
        return;
    }
    std::shared_ptr<LKAction> action;
    if (overlay->augType == kLMAugTypeWeb) {
        // The maker may be unset or may return null. Both are reported as a failed fetch, so the
        // tracker is not left waiting for an answer.
        auto make = currentMakers().preloadWebPage;
        action = make ? make(*this, overlay) : nullptr;
        if (!action) {
            failedToGetDataForOverlayPriorityWithError(overlay, priority, std::nullopt);
            return;
        }
        action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    } else {
        action = LMActionGetAugmentationData::create(std::static_pointer_cast<LKActionDelegate>(shared_from_this()),
                                                     overlay);
    }
    // The overlay and priority travel with the action. cancelPendingPreloads reads the "overlay"
    // entry back to tell the tracker which data will not come, so the key and the stored type must
    // stay the same in both places.
    action->setUserData(LMDictionary{{"overlay", overlay}, {"priority", priority}});
    action->setPriority(actionPriorityFor(priority, action->priority()));
    const bool preloadFeature = (enabledFeaturesSwitch() & kLKFeatureOverlayPreload) != 0;
    // Priority 1 is a preload: it needs the feature switch and is started here on WiFi only. Off
    // WiFi it stays in the list unstarted, where cancelPendingPreloads can find it.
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

// Hands data or a file path to the tracker on a detached thread, so a large insert does not hold
// up the caller. Without a tracker, an overlay or a uuid nothing happens and nothing is reported.
void LKDataManager::insertDataForOverlay(const std::shared_ptr<LKOverlay>& overlay,
                                         std::optional<std::vector<std::uint8_t>> data,
                                         std::optional<std::string> path) {
    auto tracker = this->tracker();
    if (!tracker || !overlay || !overlay->uuid)
        return;
    // Everything the thread needs is copied out of the overlay first, so the thread never touches
    // the shared overlay object while others may be changing it.
    const std::string id = *overlay->uuid;
    const std::string revision = overlay->revisionId.value_or("");
    const bool tarred = isTarred(overlay->augType);
    // Counted before the thread exists, so there is no moment when an insert is under way but
    // missing from the count.
    ++m_insertsInFlight;
    // The thread holds the manager weakly, so a running insert does not keep it alive; if the
    // manager has gone by the end, there is no count left to lower. The tracker is captured
    // directly because the insert itself needs it.
    std::weak_ptr<LKDataManager> weakSelf = shared_from_this();
    const std::int32_t type = overlay->augType;
    std::thread([weakSelf, tracker, id, revision, tarred, type, data = std::move(data), path = std::move(path)] {
        insertNow(*tracker, id, revision, type, tarred, data ? &*data : nullptr, path ? &*path : nullptr);
        if (auto self = weakSelf.lock())
            --self->m_insertsInFlight;
    }).detach();
}

// Does the insert on whatever thread calls it: insertDataForOverlay calls it from its own thread,
// the cacheAccessory methods directly. Data wins if both pointers are set, and with neither set
// nothing is stored.
void LKDataManager::insertNow(LMTrackerContentStores& tracker, const std::string& id, const std::string& revision,
                              std::int32_t type, bool tarred, const std::vector<std::uint8_t>* data,
                              const std::string* path) {
    QXLog(0, "Inserting augmentation data for aug %s of type %d", id.c_str(), type);
    try {
        if (data)
            tracker.insertDataForOverlayWithRevisionTarred(*data, id, revision, tarred);
        else if (path)
            tracker.insertDataFromFileForOverlayWithRevisionTarred(*path, id, revision, tarred);
    } catch (const std::exception& e) {
        // The store refused it; the engine hears the data is missing and may ask again.
        QXContext::handleExceptionException(QX_WHERE, e);
        // Telling the tracker can throw as well. It is caught here because an exception that
        // leaves a detached thread's function ends the process.
        try {
            tracker.failedToGetDataForAugmentation(id);
        } catch (const std::exception& again) {
            QXContext::handleExceptionException(QX_WHERE, again);
        }
    }
}

// Stores an empty entry under the overlay's id and revision, for content such as a preloaded web
// page that has no data of its own to store. It follows the same thread and counting rules as
// insertDataForOverlay.
void LKDataManager::insertEmptyDataForOverlay(const std::shared_ptr<LKOverlay>& overlay) {
    auto tracker = this->tracker();
    if (!tracker || !overlay || !overlay->uuid)
        return;
    const std::string id = *overlay->uuid;
    const std::string revision = overlay->revisionId.value_or("");
    ++m_insertsInFlight;
    std::weak_ptr<LKDataManager> weakSelf = shared_from_this();
    std::thread([weakSelf, tracker, id, revision] {
        // An exception is reported and goes no further, so the count below is still lowered and
        // the thread ends normally.
        try {
            tracker->insertEmptyDataForOverlayWithRevision(id, revision);
        } catch (const std::exception& e) {
            QXContext::handleExceptionException(QX_WHERE, e);
        }
        if (auto self = weakSelf.lock())
            --self->m_insertsInFlight;
    }).detach();
}

void LKDataManager::preloadedWebPageForLink(const std::shared_ptr<LKOverlay>& overlay) {
    insertEmptyDataForOverlay(overlay);
}

// Used when only the id is known, so there is no overlay to look up local data with and a sync
// action is started at once. With priority 1 it joins the preload list first and is taken out
// again if it cannot start.
void LKDataManager::getDataForIdPriority(const std::string& overlayId, int priority) {
    auto make = currentMakers().syncOverlay;
    auto action = make ? make(*this, overlayId) : nullptr;
    if (!action) {
        failedToGetDataForOverlayIdPriorityWithError(overlayId, priority, std::nullopt);
        return;
    }
    action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    action->setUserData(LMDictionary{{"overlayid", overlayId}, {"priority", priority}});
    action->setPriority(actionPriorityFor(priority, action->priority()));
    if (priority == 1)
        m_preloadActions.push_back(action);
    if (!startAction(action))
        forgetPreloadAction(action);
}

// Passes a finished download to the store and then updates the forced preloads. The insert runs on
// its own thread, so the success notification can go out before the store has taken the data.
void LKDataManager::gotDataForOverlay(const std::vector<std::uint8_t>& data, const std::shared_ptr<LKOverlay>& overlay) {
    insertDataForOverlay(overlay, data, std::nullopt);
    if (!overlay || !overlay->uuid)
        return;
    // Only the first nimbo waiting for the overlay is told.
    for (auto& [nimboId, awaited] : m_forcedPreloadOverlays) {
        // A nimbo waiting for overlays a and b says nothing when a arrives; when b arrives its set
        // is empty and it finishes with result 1. A set that was empty from the start is skipped
        // here, because the erase removes nothing.
        if (!awaited.erase(*overlay->uuid))
            continue;
        if (awaited.empty()) {
            // The nimbo is looked up by id, and a bare one with an empty name stands in when none
            // was recorded. The conditional yields its own pointer, so the object outlives the map
            // entry that the finish method erases.
            auto nimbo = m_forcedPreloadNimbos.find(nimboId);
            forcePreloadNimboFinishedWithResult(nimbo != m_forcedPreloadNimbos.end() ? nimbo->second
                                                                                     : LKNimbo::nimboWithNameAndId("", nimboId),
                                                1);
        }
        // Leaving at once is required: finishing a nimbo erases its entry from the map this loop
        // is walking.
        return;
    }
}

void LKDataManager::failedToGetDataForOverlayPriorityWithError(const std::shared_ptr<LKOverlay>& overlay, int priority,
                                                               const std::optional<platform::Error>& error) {
    if (overlay && overlay->uuid)
        failedToGetDataForOverlayIdPriorityWithError(*overlay->uuid, priority, error);
}

// The common end of failed fetches: it shows the alert, tells the tracker, then fails a forced
// preload that was waiting for the overlay.
void LKDataManager::failedToGetDataForOverlayIdPriorityWithError(const std::string& overlayId, int priority,
                                                                 const std::optional<platform::Error>& error) {
    QXLog(0, "getAugmentationDataFailedWithError: %s", error ? error->domain.c_str() : "(none)");
    // Only priority 3 raises the alert; a failed background preload with priority 1 stays silent.
    if (priority == 3 && m_downloadErrorAlertPresenter)
        m_downloadErrorAlertPresenter(error);
    if (auto tracker = this->tracker()) {
        try {
            tracker->failedToGetDataForAugmentation(overlayId);
        } catch (const std::exception& e) {
            QXContext::handleExceptionException(QX_WHERE, e);
        }
    }
    // One missing overlay fails the whole nimbo, even if others it waits for are still on their
    // way. As in gotDataForOverlay, the loop must end after the call because the entry is erased
    // from the map being walked.
    for (const auto& [nimboId, awaited] : m_forcedPreloadOverlays) {
        if (!awaited.count(overlayId))
            continue;
        auto nimbo = m_forcedPreloadNimbos.find(nimboId);
        forcePreloadNimboFailedWithError(
            nimbo != m_forcedPreloadNimbos.end() ? nimbo->second : LKNimbo::nimboWithNameAndId("", nimboId), error);
        return;
    }
}

// Asks the tracker to preload when there is a tracker, WiFi and the feature switch. If one is
// lacking, the wish is kept in m_pendingPreload, and setCombinedNetworkStatus tries again when
// WiFi is reported.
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
    // The loop walks a copy because it removes entries from m_preloadActions as it goes.
    auto pending = m_preloadActions;
    for (const auto& action : pending) {
        // Actions already started are left to finish, and so are those that are not an
        // LMActionPlus, since only that type is asked whether it has started.
        auto sequence = std::dynamic_pointer_cast<LMActionPlus>(action);
        if (!sequence || sequence->hasStarted())
            continue;
        const auto* info = std::any_cast<LMDictionary>(&action->userData());
        const auto* overlay = info ? lmdict::get<std::shared_ptr<LKOverlay>>(info, "overlay") : nullptr;
        // The tracker hears of the failure before the cancel. Priority 1 is passed so that no
        // alert appears.
        if (overlay && *overlay)
            failedToGetDataForOverlayPriorityWithError(*overlay, 1, std::nullopt);
        action->cancel();
        m_preloadActions.erase(std::remove(m_preloadActions.begin(), m_preloadActions.end(), action),
                               m_preloadActions.end());
    }
    // Marks the preload as still wanted, so that the next change to WiFi asks the tracker for it
    // again.
    m_pendingPreload = true;
}

// The status is stored first because preloadAugmentationsInTracker reads it. Going off WiFi drops
// the waiting preloads; coming back on runs the one that was put off.
void LKDataManager::setCombinedNetworkStatus(int status) {
    m_combinedNetworkStatus = status;
    if (status != kQXReachableViaWiFi)
        cancelPendingPreloads();
    else if (m_pendingPreload)
        preloadAugmentationsInTracker();
}

// ---------------------------------------------------------------------------------------------------------------
// Forced preloads of single nimbos

const char* const kLKForcePreloadNimboSucceeded = "LKDATAMANAGER_FORCE_PRELOAD_NIMBO_SUCCEEDED";
// Posted with the nimbo under "nimbo" and, when one is known, the error under "error".
const char* const kLKForcePreloadNimboFailed = "LKDATAMANAGER_FORCE_PRELOAD_NIMBO_FAILED";
// Posted with only the id, under "nimboId", because no nimbo was obtained.
const char* const kLKForcePreloadNimboNotFound = "LKDATAMANAGER_FORCE_PRELOAD_NIMBO_NOT_FOUND";

// Forces a preload when only the id is known: it starts an action to get the nimbo, with the id as
// user data. No maker, no action or a refused start all end as not found.
void LKDataManager::forcePreloadNimboWithId(const std::string& nimboId) {
    if (m_forcedPreloadOverlays.count(nimboId))
        return;
    // The empty set marks the request as running, so a second call for the same id returns at the
    // top. Each ending erases it, which lets the id be asked for again.
    m_forcedPreloadOverlays[nimboId] = {};
    auto make = currentMakers().getNimbo;
    auto action = make ? make(*this, nimboId) : nullptr;
    if (!action) {
        forcePreloadNimboNotFound(nimboId);
        return;
    }
    action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    action->setUserData(nimboId);
    if (!startAction(action))
        forcePreloadNimboNotFound(nimboId);
}

// Collects the overlays the nimbo links to and waits for those the tracker agrees to preload.
// gotDataForOverlay and the failure methods then settle the outcome.
void LKDataManager::forcePreloadNimbo(const std::shared_ptr<LKNimbo>& nimbo) {
    if (!nimbo || !nimbo->uuid)
        return;
    const std::string id = *nimbo->uuid;
    // Recorded before the tracker check, so the nimbo is still known if the engine is not there
    // yet.
    m_forcedPreloadNimbos[id] = nimbo;
    auto tracker = this->tracker();
    if (!tracker)
        return; // the engine's arrival asks again
    auto& awaited = m_forcedPreloadOverlays[id];
    try {
        // Links without an overlay id are passed over, as are overlays for which
        // preloadAugmentation returns false. If the tracker throws partway, the ids gathered so
        // far are still awaited.
        if (auto record = tracker->getNimboWithId(id))
            for (const auto& link : record->links)
                if (link.overlayId && tracker->preloadAugmentation(*link.overlayId))
                    awaited.insert(*link.overlayId);
    } catch (const std::exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    // With nothing to wait for, no arrival would ever end the preload, so it finishes here with
    // result 0; a preload that had to wait ends with 1.
    if (m_forcedPreloadOverlays[id].empty())
        forcePreloadNimboFinishedWithResult(nimbo, 0);
}

void LKDataManager::forcePreloadNimboFinishedWithResult(const std::shared_ptr<LKNimbo>& nimbo, int result) {
    const std::string id = nimbo && nimbo->uuid ? *nimbo->uuid : "";
    QXLog(0, "Force preload nimbo %s finished with result %d", id.c_str(), result);
    // Both entries go before the notification is posted, so an observer that asks for the same
    // nimbo again is not turned away as a duplicate.
    m_forcedPreloadNimbos.erase(id);
    m_forcedPreloadOverlays.erase(id);
    platform::NotificationCenter::defaultCenter().postNotificationName(
        kLKForcePreloadNimboSucceeded, std::static_pointer_cast<void>(shared_from_this()),
        {{"nimbo", nimbo}, {"result", result}});
}

void LKDataManager::forcePreloadNimboFailedWithError(const std::shared_ptr<LKNimbo>& nimbo,
                                                     const std::optional<platform::Error>& error) {
    const std::string id = nimbo && nimbo->uuid ? *nimbo->uuid : "";
    QXLog(0, "Force preload nimbo %s failed with error %s", id.c_str(), error ? error->domain.c_str() : "(none)");
    m_forcedPreloadNimbos.erase(id);
    m_forcedPreloadOverlays.erase(id);
    platform::UserInfo info{{"nimbo", nimbo}};
    if (error)
        info["error"] = *error;
    platform::NotificationCenter::defaultCenter().postNotificationName(
        kLKForcePreloadNimboFailed, std::static_pointer_cast<void>(shared_from_this()), std::move(info));
}

void LKDataManager::forcePreloadNimboNotFound(const std::string& nimboId) {
    QXLog(0, "Force preload nimbo %s not found", nimboId.c_str());
    m_forcedPreloadOverlays.erase(nimboId);
    platform::NotificationCenter::defaultCenter().postNotificationName(
        kLKForcePreloadNimboNotFound, std::static_pointer_cast<void>(shared_from_this()), {{"nimboId", nimboId}});
}

// ---------------------------------------------------------------------------------------------------------------
// Files of overlays made on the phone

std::optional<std::string> LKDataManager::placeheldAugDataDirForAugId(const std::optional<std::string>& augId) const {
    // The id becomes a directory name, so a missing id or one that LMIsSafeId refuses gives no
    // path at all. Reading and deleting both get their directory here, and deleting removes
    // everything below it.
    if (!augId || !LMIsSafeId(*augId))
        return std::nullopt;
    return m_storagePath + "/placeheldaugdata/" + *augId;
}

std::optional<std::string> LKDataManager::placeheldAugDataPathForAugIdAndAugType(const std::string& augId,
                                                                                std::int32_t type) const {
    auto dir = placeheldAugDataDirForAugId(augId);
    if (!dir)
        return std::nullopt;
    const char* extension = type == kLMAugTypeImage ? ".png" : type == kLMAugTypeVideo ? ".mp4" : "";
    return *dir + "/" + augId + extension;
}

// Finds a held file when the type is not known, by listing the directory and taking the last name
// in sorted order: of abc.mp4 and abc.png it picks abc.png.
std::optional<std::string> LKDataManager::placeheldAugDataPathForAugId(const std::string& augId) const {
    auto dir = placeheldAugDataDirForAugId(augId);
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    // With the error code, a directory that cannot be opened gives an empty listing instead of an
    // exception, and so no path.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*dir, ec))
        names.push_back(entry.path().filename().string());
    if (names.empty())
        return std::nullopt;
    std::sort(names.begin(), names.end());
    return *dir + "/" + names.back();
}

void LKDataManager::deletePlaceheldAugDataForAugId(const std::string& augId) {
    if (augId.empty())
        return;
    if (auto dir = placeheldAugDataDirForAugId(augId))
        std::thread([path = *dir] { deletePlaceheldAugDataAtPath(path); }).detach();
}

void LKDataManager::deletePlaceheldAugDataAtPath(const std::string& path) {
    std::error_code ec;
    // The error code form reports a failed removal without throwing, which matters on a detached
    // thread. A directory that does not exist is not an error.
    fs::remove_all(path, ec);
}

void LKDataManager::cacheAccessory(const std::shared_ptr<LKOverlay>& overlay) {
    if (!overlay || !overlay->uuid)
        return;
    if (auto path = placeheldAugDataPathForAugIdAndAugType(*overlay->uuid, overlay->augType))
        cacheAccessoryFile(overlay, *path);
}

// Inserts on the caller's thread, so the store has taken or refused the file by the time this
// returns. These inserts are not part of m_insertsInFlight.
void LKDataManager::cacheAccessoryFile(const std::shared_ptr<LKOverlay>& overlay, const std::string& path) {
    auto tracker = this->tracker();
    if (tracker && overlay && overlay->uuid)
        insertNow(*tracker, *overlay->uuid, overlay->revisionId.value_or(""), overlay->augType,
                  isTarred(overlay->augType), nullptr, &path);
}

void LKDataManager::cacheAccessoryData(const std::shared_ptr<LKOverlay>& overlay, const std::vector<std::uint8_t>& data) {
    auto tracker = this->tracker();
    if (tracker && overlay && overlay->uuid)
        insertNow(*tracker, *overlay->uuid, overlay->revisionId.value_or(""), overlay->augType,
                  isTarred(overlay->augType), &data, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Matching and rating

void LKDataManager::sendMatchRequest(const std::any& request) {
    // One match runs at a time: a request that comes while another is held is dropped, not queued.
    if (m_actionMatchImage || m_ssmState != 1)
        return;
    auto make = currentMakers().matchImage;
    auto action = make ? make(*this, request, LMLocationManager::sharedManager().location()) : nullptr;
    if (!action)
        return;
    action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    // Held before it starts, so the check at the top sees it. If the start is refused the hold is
    // released, or no later request would get through.
    replaceHeldAction(m_actionMatchImage, action);
    if (!startAction(action))
        m_actionMatchImage.reset();
}

// Gives the reduced size for an image with too many pixels, or nothing when it can stay as it is.
// Written as a negated comparison, the test also turns away sides that are not a number.
std::optional<std::pair<int, int>> LKDataManager::trainingImageSize(double width, double height) {
    const double pixels = width * height;
    if (!(width > 0) || !(height > 0) || pixels <= kTrainingImageMaxPixels)
        return std::nullopt;
    // The limit is on the area while the factor applies to both sides, hence the root: at four
    // times the limit the factor is 0.5 and each side is halved. Sides are rounded down, and one
    // that would reach 0 is held at 1.
    const double factor = std::sqrt(kTrainingImageMaxPixels / pixels);
    return std::pair{std::max(1, static_cast<int>(std::floor(width * factor))),
                     std::max(1, static_cast<int>(std::floor(height * factor)))};
}

LKTrainingImage LKDataManager::downsizeTrainingImage(const LKTrainingImage& image) {
    const auto size = trainingImageSize(image.width, image.height);
    // The image is returned unchanged if it is small enough, or if its buffer is shorter than four
    // bytes per pixel require, because the loops below would read past its end.
    if (!size || image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
        return image;
    LKTrainingImage out;
    out.width = size->first;
    out.height = size->second;
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // Each target pixel averages the source pixels it covers; the result is opaque.
    const double sx = static_cast<double>(image.width) / out.width;
    const double sy = static_cast<double>(image.height) / out.height;
    for (int y = 0; y < out.height; ++y) {
        const int y0 = static_cast<int>(y * sy);
        // Rows y0 up to but not including y1 feed one target row. Reducing 5 rows to 2 gives a
        // step of 2.5, so the first takes rows 0 and 1 and the second rows 2 to 4, with no gap or
        // overlap. At least one row is taken, so the divisor below is never zero.
        const int y1 = std::max(y0 + 1, std::min(image.height, static_cast<int>((y + 1) * sy)));
        for (int x = 0; x < out.width; ++x) {
            const int x0 = static_cast<int>(x * sx);
            const int x1 = std::max(x0 + 1, std::min(image.width, static_cast<int>((x + 1) * sx)));
            std::uint64_t sum[3] = {0, 0, 0};
            for (int yy = y0; yy < y1; ++yy)
                for (int xx = x0; xx < x1; ++xx) {
                    const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(yy) * image.width + xx) * 4];
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            const std::uint64_t n = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
            std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4];
            // Adding half the count rounds to the nearest value instead of down: a sum of 5 over 2
            // pixels gives (5 + 1) / 2 = 3.
            for (int c = 0; c < 3; ++c)
                q[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
            q[3] = 255;
        }
    }
    return out;
}

// Rates how well an image suits the engine, as 0.1, 0.5 or 0.9. It throws before any work is done
// if the engine is not loaded, so callers must check fullyLoaded first.
float LKDataManager::assessImage(const LKTrainingImage& image) {
    if (!fullyLoaded())
        throw platform::Exception("Cannot call -assessImage on LKDataManager unless fully loaded",
                                  "the engine has not been loaded yet");
    auto tracker = this->tracker();
    auto small = downsizeTrainingImage(image);
    // The reduced pixels go with the reduced width and height; the original sizes would not match
    // the buffer.
    std::optional<int> rating = tracker ? tracker->assessImage(small.rgba, small.width, small.height) : std::nullopt;
    // The engine rates 0, 1 or 2; anything else is held to the nearest end, no rating is the lowest.
    const int r = std::clamp(rating.value_or(0), 0, 2);
    return r == 0 ? 0.1f : r == 1 ? 0.5f : 0.9f;
}

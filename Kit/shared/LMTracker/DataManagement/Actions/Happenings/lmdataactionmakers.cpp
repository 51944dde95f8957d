/*
 * Builds the data actions that the data manager starts by itself, and puts them into its table of
 * makers. The makers give their actions no delegate, so whoever starts one has to attach to it if
 * the outcome matters. A maker may return null when it lacks what the action needs, such as a
 * tracker or a match request.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmdataactionmakers.h"

#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmsyncactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"

namespace {
constexpr double kSyncDistanceMetres = 1000.0;
}

std::shared_ptr<LKAction> LMMakeSyncTriggersAndNimbos(LKDataManager& manager) {
    auto tracker = manager.tracker();
    if (!tracker)
        return nullptr;
    // What the tracker holds goes to the service as known, so only what is new or changed comes back.
    std::vector<std::shared_ptr<LKNimbo>> nimbos;
    for (const auto& held : tracker->getNimbos()) {
        if (!held || !held->nimboId)
            continue;
        // A fresh nimbo with an empty name carries just the id and the revision, so the tracker's
        // own object is neither sent nor changed.
        auto nimbo = LKNimbo::nimboWithNameAndId("", *held->nimboId);
        nimbo->revisionId = held->revisionId;
        nimbos.push_back(std::move(nimbo));
    }
    return LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
        LMLocationManager::sharedManager().location(), kSyncDistanceMetres, tracker->getModels(), std::move(nimbos),
        tracker->getOverlaysWithRevision(), LKDataManager::kNimboBatchLimit, LMResourceManager::offlineJSONURL(), {});
}

std::shared_ptr<LKAction> LMMakeSyncChannels(LKDataManager& manager) {
    // The second argument tells the action whether a user is registered at this moment; a later
    // login does not change an action already made.
    return std::make_shared<LMActionSyncChannels>(LMLocationManager::sharedManager().location(),
                                                  manager.registeredUser() != nullptr, std::weak_ptr<LKActionDelegate>());
}

// Takes base by value and overwrites only the makers set below, so others already in it survive.
// Calls of this kind can therefore be chained.
LKDataManagerMakers LMDataActionMakers(LKDataManagerMakers base) {
    base.syncTriggersAndNimbos = LMMakeSyncTriggersAndNimbos;
    base.syncChannels = LMMakeSyncChannels;
    base.getCurrentUser = [](LKDataManager&) -> std::shared_ptr<LKAction> { return LMActionGetCurrentUser::create({}); };
    base.logoutUser = [](LKDataManager& manager) -> std::shared_ptr<LKAction> {
        return LKActionLogoutUser::create(manager, {});
    };
    base.getMyChannels = [](LKDataManager&) -> std::shared_ptr<LKAction> {
        return LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsMine, {});
    };
    base.syncOverlay = [](LKDataManager&, const std::string& overlayId) -> std::shared_ptr<LKAction> {
        return LMActionSyncOverlay::actionWithIdDelegate(overlayId, {});
    };
    base.matchImage = [](LKDataManager&, const std::any& request,
                         const std::optional<LKLocation>& location) -> std::shared_ptr<LKAction> {
        // The pointer form of any_cast gives null for another type instead of throwing, so a
        // foreign request and an empty pointer both end as no action.
        const auto* matchRequest = std::any_cast<std::shared_ptr<LMMatchRequest>>(&request);
        if (!matchRequest || !*matchRequest)
            return nullptr;
        return LMActionMatchImage::actionWithRequestLocationDelegate(*matchRequest, location, {});
    };
    return base;
}

/*
 * Fills the gaps in a set of services from the shared data manager and leaves members already set
 * as they are. The manager is settled first, because the tracker and two of the functions are
 * taken from it.
 */
#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimboservices.h"

#include "Kit/LumoraKit/Controllers/AddNimbo/lmplacementtracker.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmconvertlocalnimbosmanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"

LMAddNimboServices LMAddNimboServices::resolved() const {
    LMAddNimboServices out = *this;
    if (!out.dataManager)
        out.dataManager = LKDataManager::sharedDataManager();
    // Stays null when the manager has no bridge tracker, so users of the result must check it.
    if (!out.tracker && out.dataManager)
        if (auto bridge = trackerOfDataManager(*out.dataManager))
            out.tracker = std::make_shared<LMBridgePlacementTracker>(bridge);
    // Held weakly, so the functions alone do not keep the manager alive; once it is gone they
    // answer null.
    std::weak_ptr<LKDataManager> manager = out.dataManager;
    if (!out.startAction)
        out.startAction = [manager](const std::shared_ptr<LKAction>& action) -> std::shared_ptr<LKAction> {
            auto dm = manager.lock();
            return dm && action ? dm->startAction(action) : nullptr;
        };
    if (!out.registeredUser)
        out.registeredUser = [manager]() -> std::shared_ptr<LKUser> {
            auto dm = manager.lock();
            return dm ? dm->registeredUser() : nullptr;
        };
    if (!out.replacementForOverlay)
        out.replacementForOverlay = [](const std::shared_ptr<LKOverlay>& overlay) {
            return LMConvertLocalNimbosManager::sharedManager()->replacementForOverlay(overlay);
        };
    return out;
}

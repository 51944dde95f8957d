/*
 * Completes a set of maker functions, through which the data manager obtains its actions, with
 * those for the content actions. The web page maker goes in first, LMDataActionMakers then extends
 * the set, and three more makers are assigned to what it returns. The makers here create an action
 * and leave starting it to the caller.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmcontentactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmwebpreloader.h"

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"

LKDataManagerMakers LMContentActionMakers(LKDataManagerMakers base) {
    // A web overlay's page is preloaded in a real web view (none without a display: the request then fails).
    base.preloadWebPage = [](LKDataManager&, const std::shared_ptr<LKOverlay>& overlay) -> std::shared_ptr<LKAction> {
        // Guards the dereference below; null means there is no page to preload.
        if (!overlay || !overlay->augDataURL)
            return nullptr;
        return LMActionPreloadWebPage::create(*overlay->augDataURL, makeLMWebPreloader, {});
    };
    // Makers assigned after this call replace any that it set under the same name.
    base = LMDataActionMakers(std::move(base));
    base.getFailedAnywheres = [](LKDataManager&) -> std::shared_ptr<LKAction> {
        return LMActionGetFailedAnywheres::actionWithDelegate({});
    };
    base.changeSubscriptions = [](LKDataManager&, const std::vector<std::string>& subscribe,
                                  const std::vector<std::string>& unsubscribe) -> std::shared_ptr<LKAction> {
        return LMActionChangeSubscriptions::create(subscribe, unsubscribe, {}, {});
    };
    base.getNimbo = [](LKDataManager&, const std::string& nimboId) -> std::shared_ptr<LKAction> {
        return LMActionGetNimbo::create(nimboId, {});
    };
    return base;
}

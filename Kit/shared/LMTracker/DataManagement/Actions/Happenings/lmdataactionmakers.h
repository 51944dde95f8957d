#pragma once
// The makers through which the data manager starts the data actions it runs on its own: the nimbo sync (around the
// current location, 1000 m, a batch of 20, with what the tracker holds as known), the channel sync, the current
// user, the logout, the user's own channels, one overlay by id and server-side matching. The content actions add
// theirs in LMContentActionMakers. The product and the tests install them with LKDataManager::setMakers.

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"

// base with these makers filled in; its tracker maker is kept.
LKDataManagerMakers LMDataActionMakers(LKDataManagerMakers base = {});

// The sync the nimbo timer starts: null without a tracker.
std::shared_ptr<LKAction> LMMakeSyncTriggersAndNimbos(LKDataManager& manager);
// The sync the channel timer starts, around the current location.
std::shared_ptr<LKAction> LMMakeSyncChannels(LKDataManager& manager);

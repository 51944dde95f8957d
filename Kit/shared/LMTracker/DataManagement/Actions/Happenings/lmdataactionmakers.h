#pragma once
// The makers through which the data manager starts the data actions it runs on its own timers: the nimbo sync
// (around the current location, 1000 m, a batch of 20, with what the tracker holds as known) and the channel sync.
// The product and the tests install them with LKDataManager::setMakers.

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"

// base with the sync makers filled in; its other makers (the tracker, account actions) are kept.
LKDataManagerMakers LMDataActionMakers(LKDataManagerMakers base = {});

// The sync the nimbo timer starts: null without a tracker.
std::shared_ptr<LKAction> LMMakeSyncTriggersAndNimbos(LKDataManager& manager);
// The sync the channel timer starts, around the current location.
std::shared_ptr<LKAction> LMMakeSyncChannels(LKDataManager& manager);

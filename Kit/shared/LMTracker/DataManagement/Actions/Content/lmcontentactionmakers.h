#pragma once
// Every maker the data manager needs from the data actions: those of LMDataActionMakers and the content actions'
// own (the check for failed anywheres, subscription changes after a channel sync, one stored nimbo for a forced
// preload). What the product installs with LKDataManager::setMakers.

#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmdataactionmakers.h"

// base with every data-action maker filled in; its tracker maker is kept.
LKDataManagerMakers LMContentActionMakers(LKDataManagerMakers base = {});

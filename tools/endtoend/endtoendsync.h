#pragma once
// The nimbo sync the end-to-end run gives the data manager: near a place, every trigger, nimbo and overlay the
// service holds there goes into the tracker's stores.

#include <memory>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lklocation.h"

namespace lumora::tools {

std::shared_ptr<LKAction> makeNimboSync(LKDataManager& manager, const LKLocation& place, double metres);

} // namespace lumora::tools

#pragma once
// The bridge Tracker as the data manager's engine: what the product (and the tools that stand in for it) put in
// the data manager's makers before opening it.

#include <memory>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"

class Tracker;

// Builds the Tracker over the disk path, on the data manager's tracker queue. Only one Tracker exists at a time,
// and one of a manager just closed may still be on its way out (its hand-over to main, an insert thread): the
// build waits for it up to waitSeconds, then raises "TrackerCreationFailure" as the Tracker does.
std::shared_ptr<LMTrackerContentStores> makeTrackerForDataManager(const std::string& diskPath, bool clear,
                                                                  double waitSeconds = 10.0);

// The makers with the bridge Tracker as the engine; the others are kept as given.
LKDataManagerMakers makersWithTracker(LKDataManagerMakers makers);

// The manager's engine as the bridge Tracker (frames, drawing); null before it is loaded.
std::shared_ptr<Tracker> trackerOfDataManager(const LKDataManager& manager);

#pragma once
// The web view a page is preloaded in: the toolkit's real web view, off screen (in no window), on the main thread.

#include <memory>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"

// Null while the toolkit has not started (no display): a web view needs it.
std::shared_ptr<LMPreloadWebView> makeLMWebPreloader();

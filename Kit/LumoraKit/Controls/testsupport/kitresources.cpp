/*
 * Points the main bundle at the LUMORA_UI_ASSETS_DIR folder, then switches the kit to that bundle
 * through process-wide shared options.
 */
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"

#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "platform/foundation/application.h"

void useDrawnKitResources() {
    platform::Bundle::mainBundle().setResourcePath(LUMORA_UI_ASSETS_DIR);
    LMGlobalOptions::sharedOptions().setUseMainBundle(true);
}

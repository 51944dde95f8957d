#pragma once

// Makes the images that the build draws (build/uiassets/LumoraKit Resources.bundle) the kit's resource bundle: the
// application's resource folder becomes build/uiassets and the kit is told to use the application's bundle.
void useDrawnKitResources();

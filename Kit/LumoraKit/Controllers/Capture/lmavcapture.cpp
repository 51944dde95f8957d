#include "Kit/LumoraKit/Controllers/Capture/lmavcapture.h"

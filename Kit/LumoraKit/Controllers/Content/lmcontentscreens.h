#pragma once
// The organizer's pages: the explore, search and profile screens.

#include "Kit/LumoraKit/Controllers/Content/lmfindviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbosviewcontroller.h"

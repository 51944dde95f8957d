#include "Kit/LumoraKit/Kernel/lkviewcontroller-private.h"

// Until the kit's screens are built into the kit there is no root to present.
LKViewControllerPrivate::RootMaker LKViewControllerPrivate::defaultRootMaker() { return {}; }

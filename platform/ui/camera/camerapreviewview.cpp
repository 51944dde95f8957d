#include "platform/ui/camera/camerapreviewview.h"

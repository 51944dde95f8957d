#include "platform/media/capturesession.h"

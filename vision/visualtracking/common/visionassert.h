#pragma once

// Internal consistency checks of the vision engine. They stay active in every
// build: a failed check writes one line to standard error and aborts.

namespace orvanta::vision {

[[noreturn]] void reportAssertionFailure(const char* file, int line, const char* function, const char* expression);

} // namespace orvanta::vision

#define VISION_ASSERT(condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::orvanta::vision::reportAssertionFailure(__FILE__, __LINE__, __func__, #condition);                       \
    } while (false)

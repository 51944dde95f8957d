#include "vision/visualtracking/common/visionassert.h"

#include <cstdlib>
#include <iostream>

namespace orvanta::vision {

void reportAssertionFailure(const char* file, int line, const char* function, const char* expression) {
    // Deliberately unlocked and outside the log channels: the process is about
    // to end and must not depend on any state that may be the cause.
    std::cerr << file << ":" << line << ": " << function << ": Assertion `" << expression << "' failed." << std::endl;
    std::abort();
}

} // namespace orvanta::vision

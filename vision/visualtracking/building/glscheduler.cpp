#include "vision/visualtracking/building/glscheduler.h"

#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {

void GLScheduler::schedule(Task* task, bool waitUntilDone) {
    if (!m_thread.run([task] { task->doWork(); }, waitUntilDone))
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "GL thread stopped: GPU task not run" << std::endl;
}

} // namespace orvanta::vision::tracking

/*
 * Carries posted events from the queue to the registered callbacks. Posting only appends; the
 * draining loop pops one event at a time and passes it to the list.
 */
#include "core/augmentations/event/augmentationevent.h"

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::augmentations {

void AugmentationCallbackList::add(AugmentationCallback* callback) {
    vision::ScopedLock lock(m_mutex);
    m_callbacks.push_back(callback);
}

void AugmentationCallbackList::notify(AugmentationEvent* event) {
    vision::ScopedLock lock(m_mutex);
    for (AugmentationCallback* callback : m_callbacks)
        callback->processEvent(event);
}

void AugmentationEventQueue::postEvent(AugmentationEvent* p) {
    VISION_ASSERT(p != 0);
    m_queue.push(p);
}

void AugmentationEventQueue::dispatchEvents() {
    // Each pass owns its event, so it is deleted even when a callback throws.
    while (std::unique_ptr<AugmentationEvent> event = m_queue.pop())
        m_callbacks.notify(event.get());
}

} // namespace orvanta::augmentations

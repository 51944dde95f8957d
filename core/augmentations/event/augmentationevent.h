#pragma once

// What augmentations report, the queue they post it to, and the callbacks
// that receive it. Augmentations post from any thread; the core tracker drains
// the queue on the graphics thread and hands every event to each registered
// callback in registration order. The kind of an event is told by its dynamic
// type.

#include <string>
#include <vector>

#include "core/augmentations/event/calltoaction.h"
#include "core/augmentations/event/ptrqueue.h"
#include "vision/visualtracking/common/thread.h"

namespace orvanta::augmentations {

class AugmentationEvent {
public:
    explicit AugmentationEvent(std::string id) : m_id(std::move(id)) {}
    virtual ~AugmentationEvent() = default;

    std::string m_id;      // the posting augmentation's link id
    int m_overlayType = 0; // its runtime overlay type, set by the poster
};

namespace AugmentationEvents {

#define LUMORA_PLAIN_EVENT(Name)                                                                                       \
    class Name : public AugmentationEvent {                                                                            \
    public:                                                                                                            \
        using AugmentationEvent::AugmentationEvent;                                                                    \
    };

LUMORA_PLAIN_EVENT(AugmentationStarted)
LUMORA_PLAIN_EVENT(AugmentationAttachedToCamera)
LUMORA_PLAIN_EVENT(AugmentationDetachedFromCamera)
LUMORA_PLAIN_EVENT(AugmentationResigned)
LUMORA_PLAIN_EVENT(AugmentationSelected)

#undef LUMORA_PLAIN_EVENT

// Playback jumped or drifted by more than 2 s.
class AugmentationSeekEvent : public AugmentationEvent {
public:
    AugmentationSeekEvent(std::string id, double position) : AugmentationEvent(std::move(id)), m_position(position) {}
    double m_position; // seconds
};

// A call to action was triggered; an event without an action is ignored.
class AugmentationAction : public AugmentationEvent {
public:
    AugmentationAction(std::string id, CallToActionPtr action)
        : AugmentationEvent(std::move(id)), m_action(std::move(action)) {}
    CallToActionPtr m_action;
};

} // namespace AugmentationEvents

// An augmentation failed; m_permanent tells that trying again cannot help.
class AugmentationErrorEvent : public AugmentationEvent {
public:
    AugmentationErrorEvent(std::string id, std::string message, bool permanent)
        : AugmentationEvent(std::move(id)), m_message(std::move(message)), m_permanent(permanent) {}
    std::string m_message;
    bool m_permanent;
};

class AugmentationCallback {
public:
    virtual ~AugmentationCallback() = default;
    // The event stays owned by the queue; do not keep the pointer.
    virtual void processEvent(AugmentationEvent* event) = 0;
};

class AugmentationCallbackList {
public:
    // No duplicate check and no removal. Must not be called from processEvent.
    void add(AugmentationCallback* callback);
    // Every callback in registration order, under the list's mutex.
    void notify(AugmentationEvent* event);

private:
    std::vector<AugmentationCallback*> m_callbacks;
    vision::Mutex m_mutex;
};

class AugmentationEventQueue {
public:
    AugmentationEventQueue() = default;
    AugmentationEventQueue(const AugmentationEventQueue&) = delete;
    AugmentationEventQueue& operator=(const AugmentationEventQueue&) = delete;
    virtual ~AugmentationEventQueue() = default;

    // Takes ownership of the event (which must not be null). Any thread.
    virtual void postEvent(AugmentationEvent* event);

    // Hands each queued event, oldest first, to the callbacks and deletes it;
    // events posted meanwhile are delivered in the same call. The queue's
    // lock is not held while the callbacks run. Graphics thread.
    void dispatchEvents();

    AugmentationCallbackList& callbacks() { return m_callbacks; }
    size_t pendingEvents() const { return m_queue.size(); }

private:
    PtrQueue<AugmentationEvent> m_queue;
    AugmentationCallbackList m_callbacks;
};

} // namespace orvanta::augmentations

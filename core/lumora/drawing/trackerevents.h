#pragma once

// What the core tracker tells its surroundings. Events live on the sender's stack and are delivered synchronously;
// receivers tell them apart by dynamic type and copy what they need to keep.

#include <string>
#include <utility>
#include <vector>

namespace orvanta::lumora {

class TrackerEvent {
public:
    virtual ~TrackerEvent() = default;
};

class TrackingAnythingStarted : public TrackerEvent {};
class TrackingAnythingFinished : public TrackerEvent {};
class AnyNimboStarted : public TrackerEvent {};
class EveryNimboFinished : public TrackerEvent {};
class StartedDetatchingAugmentationFromCameraEvent : public TrackerEvent {};
class TrackingFeedbackEvent : public TrackerEvent {};

class WorldFoundEvent : public TrackerEvent {
public:
    explicit WorldFoundEvent(std::string id) : worldId(std::move(id)) {}
    std::string worldId;
};

class WorldDroppedEvent : public TrackerEvent {
public:
    explicit WorldDroppedEvent(std::string id) : worldId(std::move(id)) {}
    std::string worldId;
};

class NimboStarted : public TrackerEvent {
public:
    NimboStarted(std::string nimbo, std::string world) : nimboId(std::move(nimbo)), worldId(std::move(world)) {}
    std::string nimboId;
    std::string worldId;
};

class GLViewsRequiredEvent : public TrackerEvent {
public:
    explicit GLViewsRequiredEvent(unsigned views) : count(views) {}
    unsigned count;
};

// The running augmentations of a tracked world: (overlay id, link id) pairs, sorted.
class NimboStateChangeEvent : public TrackerEvent {
public:
    NimboStateChangeEvent(std::vector<std::pair<std::string, std::string>> running, std::string world,
                          std::string nimbo)
        : states(std::move(running)), worldId(std::move(world)), nimboId(std::move(nimbo)) {}
    std::vector<std::pair<std::string, std::string>> states;
    std::string worldId;
    std::string nimboId; // empty while the world has no nimbo bound
};

class FinishedAttachingAugmentationToCameraEvent : public TrackerEvent {
public:
    explicit FinishedAttachingAugmentationToCameraEvent(bool keep) : keepCamera(keep) {}
    bool keepCamera;
};

#define LUMORA_NIMBO_DETACH_EVENT(Name)                                                                                \
    class Name : public TrackerEvent {                                                                                 \
    public:                                                                                                            \
        Name(std::string world, std::string nimbo) : worldId(std::move(world)), nimboId(std::move(nimbo)) {}          \
        std::string worldId;                                                                                           \
        std::string nimboId;                                                                                           \
    };

LUMORA_NIMBO_DETACH_EVENT(StartedDetachingNimbo)
LUMORA_NIMBO_DETACH_EVENT(FinishedDetachingNimbo)
LUMORA_NIMBO_DETACH_EVENT(StartedReattachingNimbo)
LUMORA_NIMBO_DETACH_EVENT(FinishedReattachingNimbo)

#undef LUMORA_NIMBO_DETACH_EVENT

// Receives tracker events on the sender's thread; must not call back into operations that take the tracker's locks.
class TrackerCallback {
public:
    virtual ~TrackerCallback() = default;
    virtual void onTrackerEvent(const TrackerEvent& event) = 0;
};

} // namespace orvanta::lumora

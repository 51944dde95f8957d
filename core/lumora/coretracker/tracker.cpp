/*
 * Turns camera frames into tracked nimbo records and draws them. The frame input runs the visual
 * tracker and keeps its results in m_trackStates under the state mutex; updateState, on the
 * graphics thread, merges them into m_trackedNimbos, then loads and updates the visible records
 * for draw. Code that needs both mutexes takes the state mutex before the tracking mutex. Events
 * are gathered in a list while a mutex is held and sent after its release, so that callbacks can
 * call back into the tracker. A record is released by resetting its augmentable, and updateState
 * later removes it where its GL resources live.
 */
#include "core/lumora/coretracker/tracker.h"

#include "core/augmentations/media/animationvideoloader.h"
#include "core/lumora/coretracker/modelplacementworld.h"
#include "vision/visualtracking/building/gametracker.h"
#include "vision/visualtracking/building/gpudeskew.h"
#include "core/lumora/drawing/augmentationstore.h"
#include "core/lumora/drawing/yccbackgrounddrawing.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/worldmodelstore.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"

#include <algorithm>
#include <cmath>

namespace orvanta::lumora {

using augmentations::Matrix4d;
using augmentations::SE3d;
using vision::ScopedLock;

namespace {

Matrix4d zeroMatrix() {
    Matrix4d m;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m(i, j) = 0.0;
    return m;
}

// Row by row, each element summed in index order.
Matrix4d multiply(const Matrix4d& a, const Matrix4d& b) {
    Matrix4d c;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            c(i, j) = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j) + a(i, 3) * b(3, j);
    return c;
}

// Returns a reference, so the fallback has to be static. A released record thus has an empty id,
// which sorts before every other one; mergeTrackStates relies on that.
const std::string& worldIdOf(const std::shared_ptr<Augmentable>& augmentable) {
    static const std::string none;
    return augmentable ? augmentable->getWorldId() : none;
}

} // namespace

namespace {

// A copy of an event a nimbo's list sends, to be sent later; null for a kind the lists never send.
std::unique_ptr<TrackerEvent> copyListEvent(const TrackerEvent& event) {
    // The sender may pass a temporary, as NimboDetacher::send does, so an event that has to wait
    // needs an owned copy of its concrete type.
    if (const auto* change = dynamic_cast<const NimboStateChangeEvent*>(&event))
        return std::make_unique<NimboStateChangeEvent>(*change);
    if (const auto* e = dynamic_cast<const StartedDetachingNimbo*>(&event))
        return std::make_unique<StartedDetachingNimbo>(*e);
    if (const auto* e = dynamic_cast<const FinishedDetachingNimbo*>(&event))
        return std::make_unique<FinishedDetachingNimbo>(*e);
    if (const auto* e = dynamic_cast<const StartedReattachingNimbo*>(&event))
        return std::make_unique<StartedReattachingNimbo>(*e);
    if (const auto* e = dynamic_cast<const FinishedReattachingNimbo*>(&event))
        return std::make_unique<FinishedReattachingNimbo>(*e);
    return nullptr;
}

} // namespace

namespace {

// One table serves adding, removing and redirecting, so a callback added to the channels is
// removed from the same set.
vision::Logger* const coreChannels[] = {&vision::lumoraLogger, &vision::visualTrackingLogger, &vision::graphicsLogger,
                                        &vision::lumoraGraphicsLogger, &vision::augmentationsLogger};

} // namespace

void addLoggerEventCallbackToCoreChannels(vision::LoggerEventCallback* callback, int level) {
    for (vision::Logger* channel : coreChannels)
        channel->addEventCallback(callback, level);
}

void removeLoggerEventCallbackFromCoreChannels(vision::LoggerEventCallback* callback) {
    for (vision::Logger* channel : coreChannels)
        channel->removeEventCallback(callback);
}

// The channels receive the address of the stream, not a copy, so it has to outlive their use of
// it.
void setCoreChannelsOutput(std::ostream& stream, int level) {
    for (vision::Logger* channel : coreChannels) {
        channel->setOutputStream(&stream);
        channel->setOutputLevel(level);
    }
}

// While a list is set, copyable events are queued in it; a kind that copyListEvent does not know
// goes out at once, ahead of those waiting. Without a list everything is forwarded directly.
void ForwardingTrackerCallback::onTrackerEvent(const TrackerEvent& event) {
    if (m_pending) {
        if (auto copy = copyListEvent(event)) {
            m_pending->push_back(std::move(copy));
            return;
        }
    }
    m_tracker.notifyTrackerCallbacks(event);
}

Tracker::Nimbo::Nimbo(const AugmentableState& state)
    : augmentable(state.augmentable), pose(state.pose), visible(state.valid), gameTracker(state.gameTracker),
      list(worldIdOf(state.augmentable)) {}

// The factory receives *m_detectionManager, so that member must be initialised before
// m_visualTracker. The declarations in the class fix this order, not the order written here.
Tracker::Tracker(const vision::tracking::Camera& camera, NimboStore* nimbos, AugmentationStore* augmentations,
                 BackgroundDrawingManager* background, const VisualTrackerFactory& makeVisualTracker)
    : m_camera(camera), m_projection(zeroMatrix()), m_attachedProjection(zeroMatrix()),
      m_detectionManager(std::make_unique<LumoraDetectionManager>(nimbos)),
      m_visualTracker(makeVisualTracker(*m_detectionManager)),
      m_nimbos(nimbos), m_augmentations(augmentations), m_background(background) {
    VISION_ASSERT(m_background && m_visualTracker);
    // Three buffers change roles by swapping: the capture thread fills the back one, the ready one
    // holds the newest complete picture, and the display one is what draw shows. A copy into the
    // back buffer can therefore run while the graphics thread draws.
    m_displayBuffer = m_background->allocateFrameBuffer();
    m_readyBuffer = m_background->allocateFrameBuffer();
    m_backBuffer = m_background->allocateFrameBuffer();
    m_augmentations->setEventQueue(&m_eventQueue);
    m_eventQueue.callbacks().add(this);
    m_placementWorld = std::make_shared<ModelPlacementWorld>();
    m_trainingManager.setCamera(camera);
}

Tracker::~Tracker() {
    // The store holds a pointer to a member of this object and is not owned here, so the pointer
    // is withdrawn before the queue goes away.
    m_augmentations->setEventQueue(nullptr);
    // Goes first because the factory built it on m_detectionManager, which is destroyed later with
    // the other members.
    m_visualTracker.reset();
    m_trackedNimbos.clear();
    m_background->freeFrameBuffer(m_displayBuffer);
    m_background->freeFrameBuffer(m_readyBuffer);
    m_background->freeFrameBuffer(m_backBuffer);
}

void Tracker::notifyTrackerCallbacks(const TrackerEvent& event) {
    // Indexing with the size read again on each turn lets a callback add another one during the
    // event; an iterator might be invalidated by that.
    for (size_t i = 0; i < m_trackerCallbacks.size(); ++i)
        m_trackerCallbacks[i]->onTrackerEvent(event);
}

// Callers release their mutexes before this. The list is left empty so that updateState can fill
// it again for its next phase.
void Tracker::send(PendingEvents& events) {
    for (const auto& event : events)
        notifyTrackerCallbacks(*event);
    events.clear();
}

// ---- start, stop, queries

void Tracker::startTracking() {
    ScopedLock lock(m_stateMutex);
    // Just a request: processFrame resets the visual tracker before its next run, so the reset
    // does not cut into a frame being processed.
    m_resetPending = true;
    m_state = Tracking;
}

void Tracker::stopTracking() {
    PendingEvents events;
    {
        ScopedLock state(m_stateMutex);
        ScopedLock tracking(m_trackingMutex);
        // Has to come before the state becomes Stopped, since resetTracking does nothing in that
        // state and itself sets Tracking.
        resetTracking(events);
        m_state = Stopped;
    }
    send(events);
}

bool Tracker::isRunning() const {
    ScopedLock lock(m_stateMutex);
    return m_state != Stopped;
}

// Expects both mutexes to be held by the caller and leaves the sending to it. Besides emptying the
// track states it marks a reset as pending, which makes processFrame throw away the results of a
// frame that is being tracked at this moment.
void Tracker::resetTracking(PendingEvents& events) {
    if (m_state == Stopped)
        return;
    m_attachStartTime = -1.0;
    m_fadeOutStartTime = -1.0;
    detachAugmentationFromCamera();
    m_state = Tracking;
    m_resetPending = true;
    m_trackStates.clear();
    for (auto& nimbo : m_trackedNimbos) {
        // A record already released has had its world reported, so skipping it avoids a second
        // WorldDroppedEvent.
        if (!nimbo->augmentable)
            continue;
        // The id is taken before the release, because the record cannot give it through its
        // augmentable afterwards.
        events.push_back(std::make_unique<WorldDroppedEvent>(nimbo->augmentable->getWorldId()));
        nimbo->augmentable.reset(); // removed on the graphics thread by the next update
    }
    if (m_trackingAnything) {
        events.push_back(std::make_unique<TrackingAnythingFinished>());
        m_trackingAnything = false;
    }
}

void Tracker::cleanUpAugmentationsIfNoActiveModel() {
    PendingEvents events;
    {
        ScopedLock state(m_stateMutex);
        // A single remaining track state keeps every record. The state mutex stays held through
        // the release, so no new state can arrive between the check and the loop.
        if (m_trackStates.empty()) {
            ScopedLock tracking(m_trackingMutex);
            for (auto& nimbo : m_trackedNimbos) {
                if (!nimbo->augmentable)
                    continue;
                events.push_back(std::make_unique<WorldDroppedEvent>(nimbo->augmentable->getWorldId()));
                nimbo->augmentable.reset();
            }
        }
    }
    send(events);
    // The lists, their augmentations and the queued destructions hold GL resources: the graphics thread removes
    // the released records and destroys what is queued in its next update.
}

void Tracker::getDetectableWorlds(std::vector<std::string>& worlds) const {
    // Emptied before the check, so without a store the caller gets an empty list and not its
    // earlier content.
    worlds.clear();
    if (!m_worldModels)
        return;
    struct Collect : WorldModelStore::IterationCallback {
        explicit Collect(std::vector<std::string>& out) : out(out) {}
        void operator()(const std::shared_ptr<WorldModel>& model) override { out.push_back(model->getWorldId()); }
        std::vector<std::string>& out;
    } collect(worlds);
    m_worldModels->iterate(collect);
}

std::vector<std::string> Tracker::getTrackedNimboIds() const {
    ScopedLock lock(m_trackingMutex);
    // Records that are not loaded yet, or are released and waiting for removal, count too: there
    // is one entry per record.
    std::vector<std::string> ids;
    for (const auto& nimbo : m_trackedNimbos)
        ids.push_back(nimbo->list.getNimboId());
    return ids;
}

std::map<std::string, std::shared_ptr<AugmentationSlot>> Tracker::slotsForTesting() const {
    ScopedLock lock(m_trackingMutex);
    std::map<std::string, std::shared_ptr<AugmentationSlot>> slots;
    // The map is keyed by link id, so when two nimbos share a link the slot visited last replaces
    // the earlier one.
    for (const auto& nimbo : m_trackedNimbos)
        for (const auto& slot : nimbo->list.getSlots())
            slots[slot->getLinkId()] = slot;
    return slots;
}

// ---- frame input

void Tracker::useImageWithGyro(const uint8_t* luma, const uint8_t* chroma, uint32_t width, uint32_t height,
                               uint32_t stride, int bitsPerPixel, double time, const double* rotationRate) {
    VISION_ASSERT(bitsPerPixel == 8);
    // The frame borrows the two planes without copying them, so they must stay valid until
    // processFrame has returned. Image and gyro are set first because processFrame works on what
    // was set last.
    m_frame.width = width;
    m_frame.height = height;
    m_frame.stride = stride;
    m_frame.monoBytes = luma;
    m_frame.chromaBytes = chroma;
    m_frame.chromaLayout = 0;
    m_visualTracker->setImage(m_frame, time);
    if (rotationRate)
        m_visualTracker->setGyro(rotationRate, time);
    processFrame(time);
}

void Tracker::useImageForBackgroundOnly(const vision::tracking::Frame& frame) {
    ScopedLock lock(m_stateMutex);
    // Writes straight into the ready buffer, as the back buffer belongs to the capture thread. The
    // state mutex is held during the whole copy, or updateState could swap the buffer to the
    // display while it is half written.
    if (m_background->copyFrameIntoBuffer(frame, m_readyBuffer))
        m_newBackgroundFrame = true;
}

void Tracker::useAcceleration(double x, double y, double z, double time) {
    const double vector[3] = {x, y, z};
    m_visualTracker->setAcceleration(vector, time);
    // The visual tracker gets each sample, but the kept one is not replaced by an older one: with
    // a sample from 10.0 s stored, one from 9.9 s is passed on and otherwise ignored. Equal times
    // replace.
    if (m_accelerationTime <= time) {
        m_acceleration = numerics::Vector<3, double>(x, y, z);
        m_accelerationTime = time;
    }
}

void Tracker::processFrame(double time) {
    {
        ScopedLock lock(m_stateMutex);
        if (m_state != Tracking && m_state != NimboDetached) {
            // Released during the copy so that the graphics thread does not wait for it.
            lock.unlock();
            // The back buffer belongs to the capture thread; only the swap is shared.
            const bool copied = m_background->copyFrameIntoBuffer(m_frame, m_backBuffer);
            lock.lock();
            // A failed copy leaves the ready buffer and the flag alone, so the previous picture
            // stays on display.
            if (copied) {
                std::swap(m_backBuffer, m_readyBuffer);
                m_newBackgroundFrame = true;
            }
            return;
        }
        if (m_resetPending) {
            m_visualTracker->reset();
            m_resetPending = false;
        }
    }
    // Runs without the state mutex, since tracking a frame takes long and updateState needs that
    // mutex every frame. The state may therefore change meanwhile and is checked again below.
    m_visualTracker->processFrame(time);
    const bool copied = m_background->copyFrameIntoBuffer(m_frame, m_backBuffer);
    PendingEvents events;
    std::vector<vision::tracking::TrackingResult> results;
    {
        ScopedLock lock(m_stateMutex);
        if (copied) {
            std::swap(m_backBuffer, m_readyBuffer);
            m_newBackgroundFrame = true;
        }
        // A stop or a restart during the tracking makes these results stale, and storing them
        // would bring back worlds that resetTracking has just dropped. The camera picture swapped
        // in above is still good to show.
        if ((m_state != Tracking && m_state != NimboDetached) || m_resetPending)
            return;
        results = m_visualTracker->getTrackingResults();
        updateTrackStates(results);
        m_activePartition = m_detectionManager->getActivePartition();
        // mergeTrackStates walks states and records side by side and needs the states in ascending
        // order of world id.
        std::stable_sort(m_trackStates.begin(), m_trackStates.end(),
                         [](const AugmentableState& a, const AugmentableState& b) {
                             return worldIdOf(a.augmentable) < worldIdOf(b.augmentable);
                         });
        // In this state the track states are kept current for updateState, but no start or finish
        // is reported and the game trackers do not run. The event list is still empty here, so
        // returning loses nothing.
        if (m_state == NimboDetached)
            return;
        // Reports changes between none and some, not each world: going from 0 to 2 states sends
        // one start, from 2 to 1 nothing, and from 1 to 0 one finish.
        if (!m_trackStates.empty() && !m_trackingAnything) {
            events.push_back(std::make_unique<TrackingAnythingStarted>());
            m_trackingAnything = true;
        } else if (m_trackStates.empty() && m_trackingAnything) {
            events.push_back(std::make_unique<TrackingAnythingFinished>());
            m_trackingAnything = false;
        }
    }
    send(events);
    runGameTrackers(results);
}

void Tracker::updateTrackStates(const std::vector<vision::tracking::TrackingResult>& results) {
    // Fixed before anything is appended, so that the matching flags and the clean-up at the end
    // concern just the states of earlier frames.
    const size_t existing = m_trackStates.size();
    std::vector<bool> matched(existing, false);
    for (const auto& result : results) {
        if (!result.trackableModel)
            continue;
        auto augmentable = std::make_shared<AugmentableVisualTrackingModel>(result.trackableModel);
        const std::string& worldId = augmentable->getWorldId();
        bool found = false;
        for (size_t i = 0; i < existing && !found; ++i) {
            if (worldIdOf(m_trackStates[i].augmentable) != worldId)
                continue;
            matched[i] = true;
            // Only pose and validity are replaced. The state keeps its augmentable and its game
            // tracker container, which the record in m_trackedNimbos shares; a new container would
            // cut that link.
            m_trackStates[i].pose = result.pose;
            m_trackStates[i].valid = result.poseValid;
            found = true;
        }
        if (!found)
            m_trackStates.push_back({std::move(augmentable), result.pose, result.poseValid,
                                     std::make_shared<GameTrackerContainer>(result.trackableModel)});
    }
    // Runs from the back so that an erase does not shift indices still to be visited. With A, B, C
    // and B unmatched, index 1 goes after C was checked, and A is still at 0. States appended
    // above lie beyond this range and stay.
    for (size_t i = existing; i-- > 0;)
        if (!matched[i])
            m_trackStates.erase(m_trackStates.begin() + static_cast<std::ptrdiff_t>(i));
}

// ---- per-frame update

void Tracker::mergeTrackStates(PendingEvents& events) {
    // One walk over two sequences sorted by world id. With records A and C and states B and C,
    // state B passes A, which is dropped, and is inserted before C; state C then finds its record
    // and refreshes it. Inserting at that place keeps the records sorted for the next frame.
    std::vector<std::string> dropped;
    std::vector<std::string> found;
    // When detachNimbo takes the record over it stays, with its world, and nothing is reported.
    // Otherwise it is released here and removed in the second phase of updateState.
    const auto drop = [&](Nimbo& nimbo) {
        if (!nimbo.augmentable || detachNimbo(nimbo, m_updateTime))
            return;
        dropped.push_back(nimbo.augmentable->getWorldId());
        nimbo.augmentable.reset();
    };
    size_t n = 0;
    for (const AugmentableState& state : m_trackStates) {
        const std::string& stateId = worldIdOf(state.augmentable);
        for (;;) {
            // A released record has an empty id, which is not greater than any state's id, so the
            // walk steps over it. A world seen again before that removal gets a new record.
            if (n == m_trackedNimbos.size() || worldIdOf(m_trackedNimbos[n]->augmentable) > stateId) {
                m_trackedNimbos.insert(m_trackedNimbos.begin() + static_cast<std::ptrdiff_t>(n),
                                       std::make_unique<Nimbo>(state));
                found.push_back(stateId);
                ++n;
                break;
            }
            Nimbo& nimbo = *m_trackedNimbos[n];
            if (worldIdOf(nimbo.augmentable) == stateId && nimbo.augmentable) {
                nimbo.pose = state.pose;
                nimbo.visible = state.valid;
                // The world is still recognised but has no usable pose, so the detacher gets its
                // chance. The result does not matter, as the record stays either way.
                if (!state.valid)
                    detachNimbo(nimbo, m_updateTime);
                ++n;
                break;
            }
            drop(nimbo);
            ++n;
        }
    }
    // Records left after the last state belong to worlds that are no longer tracked.
    for (; n < m_trackedNimbos.size(); ++n)
        drop(*m_trackedNimbos[n]);
    // The walk meets drops and finds in mixed order; collecting them apart lets every drop be
    // reported before the first find.
    for (const std::string& id : dropped)
        events.push_back(std::make_unique<WorldDroppedEvent>(id));
    for (const std::string& id : found)
        events.push_back(std::make_unique<WorldFoundEvent>(id));
}

void Tracker::updateState() {
    m_backgroundAdvances = false;
    const double t = augmentations::nimboTime();
    m_freshBackgroundFrame = false;
    m_backgroundOpacity = 1.0;
    m_drawTrainingImage = false;
    PendingEvents events;
    std::string partition;

    // One time for the whole frame: mergeTrackStates hands it to detachNimbo, and the lists are
    // updated with the same value in phase 4.
    m_updateTime = t;

    // Phase 1: the tracked nimbos follow the track states (or the placement, the camera flight, the detacher).
    {
        ScopedLock state(m_stateMutex);
        ScopedLock tracking(m_trackingMutex);
        bool resetRequested = false;
        if (m_state == FixedPlacement) {
            // The background does not advance here, so draw shows no camera picture and a new
            // frame stays waiting in the ready buffer.
            updateFixedPlacement();
        } else if (m_state == Stopped || m_state == Tracking) {
            m_backgroundAdvances = true;
            mergeTrackStates(events);
        } else if (m_state == AttachedToCamera) {
            m_backgroundAdvances = true;
            resetRequested = updateCameraAttachment(events, t);
        } else if (m_state == NimboDetached) {
            m_backgroundAdvances = true;
            mergeDetachedTrackStates(events, t);
        }
        // Done while both mutexes are still held, as resetTracking expects.
        if (resetRequested)
            resetTracking(events);
        // Without a new frame the display buffer keeps its picture. The fresh flag tells draw to
        // upload the swapped one.
        if (m_backgroundAdvances && m_newBackgroundFrame) {
            std::swap(m_displayBuffer, m_readyBuffer);
            m_newBackgroundFrame = false;
            m_freshBackgroundFrame = true;
        }
        // Copied because phase 4 looks up nimbos without holding the state mutex.
        partition = m_activePartition;
    }
    sendDeferredDetachEvents();
    send(events);

    // Phase 2: released records go, on this thread, where their GL resources live.
    std::vector<std::unique_ptr<Nimbo>> removed;
    {
        ScopedLock tracking(m_trackingMutex);
        for (auto it = m_trackedNimbos.begin(); it != m_trackedNimbos.end();) {
            if ((*it)->augmentable) {
                ++it;
                continue;
            }
            removed.push_back(std::move(*it));
            it = m_trackedNimbos.erase(it);
        }
        // Sent when the records change between none and some. A record counts from its insertion,
        // even if its nimbo has not been loaded.
        if (m_anyNimboStarted && m_trackedNimbos.empty()) {
            m_anyNimboStarted = false;
            events.push_back(std::make_unique<EveryNimboFinished>());
        } else if (!m_anyNimboStarted && !m_trackedNimbos.empty()) {
            m_anyNimboStarted = true;
            events.push_back(std::make_unique<AnyNimboStarted>());
        }
    }
    for (auto& nimbo : removed)
        nimbo->list.clear();
    removed.clear();
    send(events);

    // Phase 3.
    m_augmentations->destroyPendingAugmentations();
    // No mutex is held here, because processEvent runs from this call and takes the tracking mutex
    // in forEachSlotOfLink.
    m_eventQueue.dispatchEvents();

    // Phase 4: bind, load and update the visible nimbos.
    unsigned views = 1;
    std::vector<std::shared_ptr<GameTrackerContainer>> wantFrames;
    {
        ScopedLock tracking(m_trackingMutex);
        // The lists' state changes wait with NimboStarted until the mutex is released, in the order they came.
        m_forwardingCallback.collectInto(&events);
        // The events list is local to this function, so the callback must not keep pointing at it.
        // A destructor ends the collecting on every way out of the block, an exception included,
        // and does so before the mutex is released.
        struct StopCollecting {
            ForwardingTrackerCallback& callback;
            ~StopCollecting() { callback.collectInto(nullptr); }
        } stopCollecting{m_forwardingCallback};
        for (auto& nimboPtr : m_trackedNimbos) {
            Nimbo& nimbo = *nimboPtr;
            // A record released by a stop or clean-up on another thread since phase 2 waits for removal.
            if (!nimbo.visible || !nimbo.augmentable)
                continue;
            if (!nimbo.loaded) {
                const NimboPtr record = m_nimbos->getNimboForWorld(nimbo.augmentable->getWorldId(), partition);
                if (!record) {
                    // Not stored (yet), or stored outside the active partition: tried again next frame.
                    if (!nimbo.missingReported) {
                        // Written once per record, although the lookup is repeated every frame
                        // until a nimbo turns up.
                        vision::lumoraLogger.getStream(vision::LOG_WARNING, 0)
                            << "No nimbo for world " << nimbo.augmentable->getWorldId() << " in partition \""
                            << partition << "\"; not started" << std::endl;
                        nimbo.missingReported = true;
                    }
                    continue;
                }
                const Vector3d* geometry = nimbo.augmentable->getModelGeometry();
                for (int i = 0; i < 3; ++i)
                    record->modelCorners[i] = geometry[i];
                nimbo.list.m_nimbo = record;
                m_augmentations->loadNimbo(nimbo.list, record, geometry[0], geometry[1], geometry[2]);
                createDetacher(nimbo, record);
                // Added after the load, so the callback hears the list from its first update on.
                nimbo.list.addTrackerCallback(&m_forwardingCallback);
                nimbo.loaded = true;
                // Queued before the list's first update below, so whatever that update reports
                // reaches the callbacks after NimboStarted.
                events.push_back(std::make_unique<NimboStarted>(record->id, nimbo.augmentable->getWorldId()));
            } else {
                m_augmentations->update(nimbo.list);
            }
            // View numbers start at 0, so a highest view of 2 asks for 3 views. Hidden records and
            // those without a nimbo do not count, and the result is at least 1.
            views = std::max(views, static_cast<unsigned>(nimbo.list.m_highestGLView + 1));
            // The pointer is shared between threads and may still be null. Acquire ordering makes
            // what was written before a matching release store visible here.
            vision::tracking::GameTracker* gameTracker =
                nimbo.gameTracker ? nimbo.gameTracker->tracker.load(std::memory_order_acquire) : nullptr;
            // The list's update stands first in the condition so that it runs every frame; the
            // other two terms just limit the handover to one per record.
            if (nimbo.list.update(t, -1.0, gameTracker) && nimbo.gameTracker && !nimbo.gameTrackerHandedOver) {
                nimbo.gameTrackerHandedOver = true;
                wantFrames.push_back(nimbo.gameTracker);
            }
        }
    }
    // Handed to the frame input after the tracking mutex is released: the state mutex comes first.
    if (!wantFrames.empty()) {
        ScopedLock state(m_stateMutex);
        m_gameTrackers.insert(m_gameTrackers.end(), wantFrames.begin(), wantFrames.end());
    }
    send(events);
    // The callbacks hear of the count when it changes, not every frame.
    if (views != m_glViewCount) {
        m_glViewCount = views;
        notifyTrackerCallbacks(GLViewsRequiredEvent(views));
    }

    // Phase 5: what the updates posted is delivered this frame.
    m_eventQueue.dispatchEvents();
}

// ---- calls to action

namespace {

// Lets a lambda serve where a slot callback object is expected. The calls below run it before they
// return, so capturing locals by reference is fine there.
template <class Effect> class SlotFunctor : public AugmentationSlotCallback {
public:
    explicit SlotFunctor(Effect effect) : m_effect(std::move(effect)) {}
    void operator()(AugmentationSlot& slot) override { m_effect(slot); }

private:
    Effect m_effect;
};

template <class Effect> SlotFunctor<Effect> slotFunctor(Effect effect) { return SlotFunctor<Effect>(std::move(effect)); }

} // namespace

// The callback runs with the tracking mutex held, and a link id found in several nimbos is acted
// on in each of them.
void Tracker::forEachSlotOfLink(AugmentationSlotCallback& callback, const std::string& linkId) {
    ScopedLock tracking(m_trackingMutex);
    for (auto& nimbo : m_trackedNimbos)
        nimbo->list.forEachSlotWithLinkId(callback, linkId);
}

void Tracker::processEvent(augmentations::AugmentationEvent* event) {
    using namespace augmentations::CTA;
    auto* actionEvent = dynamic_cast<augmentations::AugmentationEvents::AugmentationAction*>(event);
    if (!actionEvent || !actionEvent->m_action)
        return;
    // Owned by the event, so the pointer and the casts made from it are good for the duration of
    // this call.
    augmentations::CallToAction* action = actionEvent->m_action.get();
    if (auto* random = dynamic_cast<ActionRandom*>(action)) {
        // The choice made at the previous firing is performed now; an empty random does nothing.
        augmentations::CallToActionPtr chosen = random->nextAction();
        if (!chosen)
            return;
        // The choice goes back through the queue instead of being performed here, so a chosen
        // action that is itself random is resolved in the same way. Id and overlay type are
        // carried over to keep the link to the original event.
        auto* repost = new augmentations::AugmentationEvents::AugmentationAction(actionEvent->m_id, chosen);
        repost->m_overlayType = actionEvent->m_overlayType;
        m_eventQueue.postEvent(repost);
        return;
    }
    if (auto* start = dynamic_cast<ActionStartLink*>(action)) {
        vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Starting the aug related to: " << start->m_linkId
                                                             << std::endl;
        auto activate = slotFunctor([](AugmentationSlot& slot) { slot.activate(); });
        forEachSlotOfLink(activate, start->m_linkId);
    } else if (auto* stop = dynamic_cast<ActionStopLink*>(action)) {
        vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Stopping the aug related to: " << stop->m_linkId
                                                             << std::endl;
        auto reset = slotFunctor([](AugmentationSlot& slot) { slot.resetAndDeactivate(); });
        forEachSlotOfLink(reset, stop->m_linkId);
    } else if (auto* fullscreen = dynamic_cast<ActionFullscreen*>(action)) {
        vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Making this aug fullscreen: "
                                                             << fullscreen->m_linkId << std::endl;
        attachFullscreenLink(fullscreen->m_linkId, fullscreen->m_keepCamera);
    } else if (dynamic_cast<ActionFullscreenCancel*>(action)) {
        // With nothing attached to the camera the action has no effect.
        if (getAttachedAugmentation())
            fadeOutAugmentations(0.5);
    } else if (auto* custom = dynamic_cast<ActionCustom*>(action)) {
        // A slot without an augmentation at this moment is skipped, and the payload is not kept
        // for later.
        auto pass = slotFunctor([&](AugmentationSlot& slot) {
            if (auto augmentation = slot.getAugmentation())
                augmentation->performCustomAction(custom->m_payload);
        });
        forEachSlotOfLink(pass, custom->m_linkId);
    } else if (auto* pause = dynamic_cast<ActionPauseLink*>(action)) {
        auto pauseSlot = slotFunctor([](AugmentationSlot& slot) { slot.pause(); });
        forEachSlotOfLink(pauseSlot, pause->m_linkId);
    } else if (auto* load = dynamic_cast<ActionLoadLink*>(action)) {
        auto loadSlot = slotFunctor([](AugmentationSlot& slot) { slot.setLoadRequested(true); });
        forEachSlotOfLink(loadSlot, load->m_linkId);
    } else if (auto* remove = dynamic_cast<ActionDeleteLink*>(action)) {
        auto unload = slotFunctor([](AugmentationSlot& slot) { slot.unloadIfInactive(); });
        forEachSlotOfLink(unload, remove->m_linkId);
    } else if (auto* asset = dynamic_cast<ActionFullscreenAsset*>(action)) {
        attachFullscreenAsset(asset->m_assetName, asset->m_linkId, asset->m_keepCamera);
    }
}

// ---- drawing

void Tracker::setupGLCamera(double cameraWidth, double cameraHeight, double screenWidth, double screenHeight,
                            int orientation) {
    // Depth limits of the view along the camera axis: what lies nearer than 0.01 or farther than
    // 50 is clipped.
    const double n = 0.01, f = 50.0;
    // The camera puts pixel i's centre at i: the view's edges are the outer
    // edges of the first and last pixels, half a pixel beyond their centres.
    const double l = (-0.5 - m_camera.cx) / m_camera.fx * n;
    // With a width of 640, cx = 319.5 and fx = 500, the edges are l = -0.0064 and r = 0.0064. The
    // view is then symmetric, p(0, 2) is 0 and p(0, 0) is 0.02 / 0.0128 = 1.5625.
    const double r = (cameraWidth - 0.5 - m_camera.cx) / m_camera.fx * n;
    const double b = (-0.5 - m_camera.cy) / m_camera.fy * n;
    const double t = (cameraHeight - 0.5 - m_camera.cy) / m_camera.fy * n;
    Matrix4d p = zeroMatrix();
    p(0, 0) = 2 * n / (r - l);
    p(0, 2) = (r + l) / (r - l);
    // b belongs to the first image row and is the smaller value, so this scale is negative. It
    // turns the image's downward y into the upward y of clip space, and row 0 lands at the top.
    p(1, 1) = 2 * n / (b - t);
    p(1, 2) = (b + t) / (b - t);
    p(2, 2) = -(f + n) / (f - n);
    p(2, 3) = -2 * f * n / (f - n);
    p(3, 2) = -1;
    Matrix4d d = Matrix4d::identity();
    // The camera looks along positive z, while the projection above expects negative z in front of
    // the eye.
    d(2, 2) = -1;
    Matrix4d m = multiply(p, d);
    // Keeps the picture's proportions while its width fills the view. A 1600 x 900 screen and a
    // 640 x 480 camera give 1.778 / 1.333 = 1.333, so y is stretched by a third and the top and
    // bottom are cropped. A narrower screen gives less than 1 and leaves bands.
    m_aspectScale = (screenWidth / screenHeight) / (cameraWidth / cameraHeight);
    {
        ScopedLock tracking(m_trackingMutex);
        m_imageWidth = cameraWidth;
        m_imageHeight = cameraHeight;
    }
    Matrix4d s = Matrix4d::identity();
    s(1, 1) = m_aspectScale;
    m = multiply(s, m);
    // Orientations 0, 1 and 2 turn the picture by -90, -180 and -270 degrees; any other value
    // leaves it as it is.
    double theta = 0;
    if (orientation == 0)
        theta = -M_PI / 2;
    else if (orientation == 1)
        theta = -M_PI;
    else if (orientation == 2)
        theta = -3 * M_PI / 2;
    if (orientation >= 0 && orientation <= 2) {
        const auto rotation = numerics::SO3<double>::exp(numerics::Vector<3, double>(0, 0, theta)).matrix();
        Matrix4d rot = Matrix4d::identity();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                rot(i, j) = rotation(i, j);
        // Multiplied from the left, so the turn comes after the aspect scale. In the other order
        // the scale would stretch the wrong axis of a picture turned by 90 degrees.
        m = multiply(rot, m);
    }
    m_projection = m;
    // For content fixed to the screen: x and y pass through unchanged and w stays as it is, so
    // there is no perspective.
    m_attachedProjection = Matrix4d::identity();
    m_attachedProjection(2, 2) = -100;
}

bool Tracker::draw(int view) {
    bool drew = false;
    {
        ScopedLock tracking(m_trackingMutex);
        // Several views may be drawn per frame, and the background belongs to one of them: view 0,
        // or -1.
        if (view == 0 || view == -1) {
            if (m_drawTrainingImage) {
                m_background->drawTrainingImage(m_projection);
                drew = true;
            } else {
                m_background->releaseTrainingImageGL();
            }
        }
        const bool anyVisible = std::any_of(m_trackedNimbos.begin(), m_trackedNimbos.end(),
                                            [](const auto& nimbo) { return nimbo->visible && nimbo->augmentable; });
        // The camera picture appears only with at least one visible record, and not while the
        // background stands still, as in a fixed placement.
        if (anyVisible && (view == 0 || view == -1) && m_backgroundAdvances) {
            m_background->drawLastFrame(m_displayBuffer, m_backgroundOpacity, m_freshBackgroundFrame ? 1 : 0);
            m_freshBackgroundFrame = false; // uploaded once; later views reuse the textures
            drew = true;
        }
        // Two passes over all records: first the content that follows each tracked pose, then the
        // content attached to the camera, which so comes after every nimbo's tracked content. The
        // |= does not short-circuit, so each list is drawn even when an earlier one already was.
        for (auto& nimbo : m_trackedNimbos)
            if (nimbo->visible && nimbo->augmentable)
                drew |= nimbo->list.draw(nimbo->pose, m_projection, view, 0);
        for (auto& nimbo : m_trackedNimbos)
            if (nimbo->visible && nimbo->augmentable)
                drew |= nimbo->list.draw(SE3d(), m_attachedProjection, view, 1);
    }
    // Dispatched without the tracking mutex, so handlers may take the tracker's locks in their usual order.
    m_eventQueue.dispatchEvents();
    return drew;
}

// Gives 0 when no slot holds the augmentation, which a caller cannot tell from a real view 0. The
// search goes nimbo by nimbo and ends after the first one that contains it.
int Tracker::getGLViewForAugmentation(const augmentations::Augmentation* augmentation) const {
    struct Inspector : AugmentationSlotCallback {
        explicit Inspector(const augmentations::Augmentation* wanted) : wanted(wanted) {}
        void operator()(AugmentationSlot& slot) override {
            if (slot.getAugmentation().get() == wanted) {
                found = true;
                view = slot.getGLViewNumber();
            }
        }
        const augmentations::Augmentation* wanted;
        int view = 0;
        bool found = false;
    };
    Inspector inspector(augmentation);
    for (const auto& nimbo : m_trackedNimbos) {
        nimbo->list.forEachSlot(inspector);
        if (inspector.found)
            break;
    }
    return inspector.view;
}

} // namespace orvanta::lumora

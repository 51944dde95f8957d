// What the user does with the augmented view beyond watching it: nimbos detached when their picture is lost,
// augmentations flown onto the camera, touches and gestures, fixed placement on a trained picture, and training.

#include "core/lumora/coretracker/modelplacementworld.h"
#include "core/lumora/coretracker/tracker.h"

#include "core/augmentations/augmentationmovable.h"
#include "core/augmentations/media/animationvideoloader.h"
#include "core/lumora/drawing/yccbackgrounddrawing.h"
#include "core/lumora/tracker/nimbogeometry.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/worldmodelstore.h"
#include "vision/visualtracking/building/gametracker.h"
#include "vision/visualtracking/building/gpudeskew.h"
#include "vision/visualtracking/common/logger.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvanta::lumora {

using augmentations::Augmentation;
using augmentations::SE3d;
using augmentations::Vector3d;
using vision::ScopedLock;

namespace {

// Adapts a lambda to the AugmentationSlotCallback interface that the active lists call for each
// slot. The lambda is held by value but usually captures locals by reference, so an instance must
// not outlive the block that builds it.
template <class Effect> class EachSlot : public AugmentationSlotCallback {
public:
    explicit EachSlot(Effect effect) : m_effect(std::move(effect)) {}
    void operator()(AugmentationSlot& slot) override { m_effect(slot); }

private:
    Effect m_effect;
};

// Deduces the lambda's type, which cannot be written out, so callers can declare the adapter with
// auto.
template <class Effect> EachSlot<Effect> eachSlot(Effect effect) { return EachSlot<Effect>(std::move(effect)); }

// Appends a copy of the event when it is an Event. The copy is built as the concrete type, because
// copying through the TrackerEvent base would lose the derived part. The result says whether it
// matched, so calls can be chained.
template <class Event> bool copyIfA(const TrackerEvent& event, std::vector<std::unique_ptr<TrackerEvent>>& out) {
    if (const auto* typed = dynamic_cast<const Event*>(&event)) {
        out.push_back(std::make_unique<Event>(*typed));
        return true;
    }
    return false;
}

} // namespace

// Receives what the nimbos' detachers report while the tracker's locks are held. The events are
// copied, since the reference need not outlive this call; sendDeferredDetachEvents delivers them
// later.
void Tracker::DeferredDetachEvents::onTrackerEvent(const TrackerEvent& event) {
    // The chain stops at the first type that matches, so an event is stored at most once; an event
    // of another type matches nothing and is not kept.
    copyIfA<StartedDetachingNimbo>(event, events) || copyIfA<FinishedDetachingNimbo>(event, events) ||
        copyIfA<StartedReattachingNimbo>(event, events) || copyIfA<FinishedReattachingNimbo>(event, events);
}

// Delivers the detach events gathered so far, in the order they were reported. It must be called
// without the tracking mutex, which it takes itself.
void Tracker::sendDeferredDetachEvents() {
    std::vector<std::unique_ptr<TrackerEvent>> events;
    {
        ScopedLock tracking(m_trackingMutex);
        // Swapping empties the shared list under the lock and leaves a local one to walk.
        // Callbacks then run unlocked and may call back into the tracker, and events reported
        // meanwhile go into the next batch.
        events.swap(m_detachEvents.events);
    }
    for (const auto& event : events)
        notifyTrackerCallbacks(*event);
}

int Tracker::getState() const {
    ScopedLock lock(m_stateMutex);
    return m_state;
}

// Entries whose augmentable has been reset are being dropped and have no world id any more, so
// they are left out.
std::vector<Tracker::NimboPose> Tracker::nimboPosesForTesting() const {
    ScopedLock tracking(m_trackingMutex);
    std::vector<NimboPose> poses;
    for (const auto& nimbo : m_trackedNimbos)
        if (nimbo->augmentable)
            poses.push_back({nimbo->augmentable->getWorldId(), nimbo->pose, nimbo->visible});
    return poses;
}

// ---- game trackers

Tracker::GameTrackerContainer::GameTrackerContainer(std::shared_ptr<const vision::tracking::TrackableModel> model)
    : model(std::move(model)) {}

// Defaulted here rather than in the header, because the unique_ptr member needs the complete
// GameTracker type to destroy it and the header has only a forward declaration.
Tracker::GameTrackerContainer::~GameTrackerContainer() = default;

// Works in two stages: under the state mutex it matches the containers to this frame's results and
// copies the list, then it runs the trackers from the copy without that mutex. The slow image work
// therefore does not hold up the graphics thread.
void Tracker::runGameTrackers(const std::vector<vision::tracking::TrackingResult>& results) {
    std::vector<std::shared_ptr<GameTrackerContainer>> trackers;
    {
        ScopedLock state(m_stateMutex);
        for (auto it = m_gameTrackers.begin(); it != m_gameTrackers.end();) {
            // Results are matched by the identity of the model object, not by world id, so a
            // container belongs to one model instance.
            const auto found = std::find_if(results.begin(), results.end(), [&](const auto& result) {
                return result.trackableModel == (*it)->model;
            });
            if (found == results.end()) {
                // A model with no result this frame loses its place in the list. The container
                // itself lives on as long as a track state, a nimbo or another owner still shares
                // it.
                it = m_gameTrackers.erase(it);
                continue;
            }
            (*it)->pose = found->pose;
            (*it)->valid = found->poseValid;
            ++it;
        }
        // The copied shared pointers keep every container alive through the unlocked loop below,
        // even if the member list changes meanwhile.
        trackers = m_gameTrackers;
    }
    // GPU work and the mask run without the state mutex.
    for (const auto& entry : trackers) {
        const Vector3d* geometry = entry->model->getModelGeometry().points;
        // The tracker is made on the first run for its world, here on the capture thread, and kept
        // for the life of the container. This comes before the validity test, so a world whose
        // pose is currently invalid still gets its tracker.
        if (!entry->owned) {
            std::string world;
            // The world id is needed for the log line alone; with metadata of another type it
            // stays empty and the tracker is made all the same.
            if (const auto* meta = dynamic_cast<const LumoraVisualTrackingModelMetaData*>(entry->model->getMetaData().get()))
                world = meta->m_worldModelMetaData->getWorldId();
            vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Allocating GameTracker for: " << world << std::endl;
            entry->owned = std::make_unique<vision::tracking::GameTracker>(m_scheduler, m_camera);
            // The release store publishes the pointer after construction is complete, so another
            // thread that loads it with acquire order sees a finished object. The owning pointer
            // is left to the capture thread.
            entry->tracker.store(entry->owned.get(), std::memory_order_release);
        }
        // Without a valid pose there is nothing to place the model's plane by, so the tracker
        // misses this frame but keeps what it has.
        if (!entry->valid)
            continue;
        vision::tracking::GameTracker& tracker = *entry->owned;
        // The frame is set before the update reads it.
        tracker.setCurrentFrame(m_frame.monoBytes, m_frame.chromaBytes, m_frame.width, m_frame.height, m_frame.stride);
        // The reference plane is taken once, while the countdown lies between 1 and
        // kReferenceCountdown, and from the current frame and its inliers. At zero, above the
        // limit or with a reference already present, the frame goes straight to the update.
        if (tracker.countdown() > 0 && tracker.countdown() <= vision::tracking::GameTracker::kReferenceCountdown &&
            !tracker.hasReference())
            tracker.setupPlane(entry->pose, geometry, m_visualTracker->getInliers(entry->model.get()),
                               m_frame.monoBytes, m_frame.chromaBytes, m_frame.width, m_frame.height, m_frame.stride);
        tracker.update(entry->pose, geometry);
        // The tracker was given bare pointers into the current frame; clearing them keeps it from
        // holding on to image memory after this call.
        tracker.setCurrentFrame(nullptr, nullptr, 0, 0, 0);
    }
}

// ---- detaching

void Tracker::setDetachingEnabled(bool enabled) {
    // Read by detachNimbo when a nimbo is about to be lost. Turning it off prevents further
    // detaching but does not end a detached mode already running; stopDetachedNimbo does that.
    ScopedLock lock(m_stateMutex);
    m_detachingEnabled = enabled;
}

// Turns a nimbo whose picture was lost into a detached one instead of dropping it. All the
// refusals come before the first change, so after false the nimbo, the state and the detection
// manager are as they were and the caller can drop the nimbo normally.
bool Tracker::detachNimbo(Nimbo& nimbo, double time) {
    if (!m_detachingEnabled || !nimbo.detacher || !nimbo.augmentable)
        return false;
    // Only the detached world may be detected meanwhile; a world no longer stored cannot be, so the nimbo goes.
    std::shared_ptr<const WorldModelMetaData> world;
    // With a store set, the store decides: a world it no longer holds, or holds without metadata,
    // refuses the detach. The tracked model's own metadata is consulted just when no store was
    // set.
    if (m_worldModels) {
        const auto model = m_worldModels->get(nimbo.augmentable->getWorldId());
        if (!model || !model->m_metaData)
            return false;
        world = model->m_metaData;
    } else if (const auto* tracked = dynamic_cast<const AugmentableVisualTrackingModel*>(nimbo.augmentable.get())) {
        world = tracked->getWorldModelMetaData();
    }
    if (!world)
        return false;
    // The detacher is first given the last tracked pose as a valid one, which gives it a starting
    // point; from then on mergeDetachedTrackStates feeds it and the nimbo shows the pose it
    // returns.
    nimbo.detacher->update(nimbo.pose, true, time);
    nimbo.pose = nimbo.detacher->getPose();
    nimbo.visible = true;
    m_state = NimboDetached;
    // Restricts detection to this world. stopDetachedNimbo lifts the restriction again.
    m_detectionManager->setDetachedWorld(world);
    return true;
}

// Merges two lists ordered by ascending world id: the track states and the tracked nimbos. With
// nimbos A and C and states B and C, A is treated as lost, B is inserted before C, and C is
// updated. The walk relies on that order, and inserting at the place found preserves it.
void Tracker::mergeDetachedTrackStates(PendingEvents& events, double time) {
    std::vector<std::string> dropped;
    std::vector<std::string> found;
    // A nimbo with a detacher survives the loss of its picture: the detacher is told that there is
    // no valid pose and supplies one of its own, and the nimbo stays visible. One without a
    // detacher is dropped by resetting its augmentable. The entry itself stays in the list, so the
    // index of the walk remains right.
    const auto lost = [&](Nimbo& nimbo) {
        // Already dropped earlier; returning here prevents a second dropped event for the same
        // world.
        if (!nimbo.augmentable)
            return;
        if (nimbo.detacher) {
            nimbo.detacher->update(SE3d(), false, time);
            nimbo.pose = nimbo.detacher->getPose();
            nimbo.visible = true;
            return;
        }
        dropped.push_back(nimbo.augmentable->getWorldId());
        nimbo.augmentable.reset();
    };
    size_t n = 0;
    for (const AugmentableState& state : m_trackStates) {
        const std::string stateId = state.augmentable ? state.augmentable->getWorldId() : std::string();
        // Steps over nimbos until the one for this state is found or the place to insert it is
        // reached. The index carries on from one state to the next, so the whole merge is a single
        // pass.
        for (;;) {
            // An entry that is being dropped yields an empty id. That sorts before a real id, so
            // the walk passes over it through lost(), which does nothing for it.
            const std::string nimboId = n < m_trackedNimbos.size() && m_trackedNimbos[n]->augmentable
                                            ? m_trackedNimbos[n]->augmentable->getWorldId()
                                            : std::string();
            // The end test must come first in the block as a whole, because the lines after it
            // index the list at n.
            if (n == m_trackedNimbos.size() || nimboId > stateId) {
                m_trackedNimbos.insert(m_trackedNimbos.begin() + static_cast<std::ptrdiff_t>(n),
                                       std::make_unique<Nimbo>(state));
                found.push_back(stateId);
                ++n;
                break;
            }
            Nimbo& nimbo = *m_trackedNimbos[n];
            if (nimbo.augmentable && nimboId == stateId) {
                // With a detacher the tracked pose is not shown directly: it goes through the
                // detacher, which decides the pose on display, and the nimbo is visible even while
                // the state is invalid. Without one the tracked pose and its validity are taken as
                // they are.
                if (nimbo.detacher) {
                    nimbo.detacher->update(state.pose, state.valid, time);
                    nimbo.pose = nimbo.detacher->getPose();
                    nimbo.visible = true;
                } else {
                    nimbo.pose = state.pose;
                    nimbo.visible = state.valid;
                }
                ++n;
                break;
            }
            lost(nimbo);
            ++n;
        }
    }
    // Nimbos left after the last state have ids greater than any state's, so they had no result
    // this frame.
    for (; n < m_trackedNimbos.size(); ++n)
        lost(*m_trackedNimbos[n]);
    // Drops are reported before finds, so a listener hears that the old world went before it hears
    // of the new one.
    for (const std::string& id : dropped)
        events.push_back(std::make_unique<WorldDroppedEvent>(id));
    for (const std::string& id : found)
        events.push_back(std::make_unique<WorldFoundEvent>(id));
}

// Gives a nimbo the means to detach later by working out the pose it flies to on screen. Without a
// viewport link in its record, or without an attachment rectangle, it gets no detacher, and
// detachNimbo then refuses it.
void Tracker::createDetacher(Nimbo& nimbo, const NimboPtr& record) {
    if (!record->viewport)
        return;
    // One copy of the settings is taken, so the emptiness test and the pose computation use the
    // same rectangle even if another thread changes it in between.
    const ScreenRect rect = attachmentSettings().rect;
    if (rect.empty()) {
        vision::lumoraLogger.getStream(vision::LOG_WARNING, 0)
            << "No camera attachment rectangle; nimbo " << record->id << " cannot detach" << std::endl;
        return;
    }
    const NimboGeometry geometry(record);
    SE3d pose;
    // Runs for each slot that carries the viewport link. The corners come from the record's
    // geometry rather than from the augmentation, so the pose does not depend on the augmentation
    // being loaded. With several such slots the last one visited counts.
    auto calculatePose = eachSlot([&](AugmentationSlot& slot) {
        const auto link = slot.getLink();
        if (!link)
            return;
        pose = calculateCameraAttachmentPose(geometry.getLinkCorners(*link), rect);
    });
    nimbo.list.forEachSlotWithLinkId(calculatePose, *record->viewport);
    // The detacher reports into m_detachEvents, not to the callbacks directly, since it is updated
    // while the tracker's locks are held.
    nimbo.detacher.emplace(pose, &m_detachEvents, record->id, record->worldId);
}

void Tracker::stopDetachedNimbo() {
    ScopedLock state(m_stateMutex);
    // Done whatever the state, so detection is not left restricted to one world even if the mode
    // has already ended.
    m_detectionManager->setDetachedWorld(nullptr);
    if (m_state != NimboDetached)
        return;
    m_state = Tracking;
    ScopedLock tracking(m_trackingMutex);
    // Without its detacher a nimbo is handled like an ordinary tracked one again, so it lasts only
    // as long as its world has a track state.
    for (auto& nimbo : m_trackedNimbos)
        nimbo->detacher.reset();
}

// ---- camera attachment

void Tracker::setCameraAttachment(float x, float y, float width, float height, int landscapeRotation,
                                  int portraitRotation) {
    // The rectangle and rotations are checked before any lock is taken or member written.
    // Finiteness is tested separately, because comparisons with NaN are false and a plain size
    // test can let it through. Rotations such as 0, 90, -90 or 270 pass; 45 is refused.
    const ScreenRect rect{x, y, width, height};
    if (rect.empty() || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height))
        throw std::invalid_argument("Empty camera attachment rectangle");
    if (landscapeRotation % 90 != 0 || portraitRotation % 90 != 0)
        throw std::invalid_argument("Camera attachment rotations must be multiples of 90 degrees");
    // Held until the settings are stored, so no augmentation can become attached between the test
    // and the change. The attachment mutex is the innermost lock, taken after the state mutex.
    ScopedLock lock(m_stateMutex);
    // Changing the rectangle under an attached augmentation would make it jump.
    if (m_attachedAugmentation)
        throw std::logic_error("Changing Attachment whilst attached to camera");
    ScopedLock settings(m_attachmentMutex);
    m_attachment = {rect, landscapeRotation, portraitRotation};
}

SE3d Tracker::calculateCameraAttachmentPose(const std::vector<Vector3d>& corners, const ScreenRect& rect,
                                            int rotation) const {
    return cameraAttachmentPose(m_camera, corners, rect, rotation);
}

// Hands out a copy made under the attachment mutex, so rectangle and rotations belong together and
// the caller needs no lock while computing with them.
Tracker::AttachmentSettings Tracker::attachmentSettings() const {
    ScopedLock settings(m_attachmentMutex);
    return m_attachment;
}

// Chooses between the landscape and portrait rotation by the shape of the corners, then computes
// the pose as the overload with an explicit rotation does.
SE3d Tracker::calculateCameraAttachmentPose(const std::vector<Vector3d>& corners, const ScreenRect& rect) const {
    const AttachmentSettings settings = attachmentSettings();
    return cameraAttachmentPose(m_camera, corners, rect,
                                attachmentRotationFor(corners, settings.landscapeRotation, settings.portraitRotation));
}

// Makes the nimbo of worldId the single carrier of the augmentation and starts its flight from the
// current pose to the camera pose. Checks and pose computation come first and events are sent
// last, both outside the tracker's locks; everything between happens in one locked step, so the
// graphics thread does not see a half-made attachment.
bool Tracker::attachAugmentationToCamera(const std::shared_ptr<Augmentation>& augmentation, const ScreenRect& rect,
                                         bool keepCamera, const std::string& worldId) {
    vision::lumoraLogger.getStream(vision::LOG_INFO, 0)
        << "Tracker Received request to attach augmentation " << (augmentation ? augmentation->getId() : "")
        << " to camera" << std::endl;
    if (!augmentation)
        return false;
    if (rect.empty()) {
        vision::lumoraLogger.getStream(vision::LOG_WARNING, 0)
            << "No camera attachment rectangle; " << augmentation->getId() << " stays in place" << std::endl;
        return false;
    }
    const std::vector<Vector3d> corners = augmentation->getAnchorPoints();
    // The camera pose is fitted to a quadrilateral, so any other number of anchor points is an
    // error. It throws before anything has changed.
    if (corners.size() != 4)
        throw std::runtime_error("Wrong number of corners on augmentation being attached to camera");
    const SE3d cameraPose = calculateCameraAttachmentPose(corners, rect);
    PendingEvents events;
    {
        ScopedLock state(m_stateMutex);
        ScopedLock tracking(m_trackingMutex);
        // The carrier is looked up again under the locks, because the world may have been lost
        // since the caller chose it. A nimbo that is being dropped has no augmentable and does not
        // match.
        Nimbo* carrier = nullptr;
        for (auto& nimbo : m_trackedNimbos)
            if (nimbo->augmentable && nimbo->augmentable->getWorldId() == worldId)
                carrier = nimbo.get();
        if (!carrier)
            return false; // being dropped
        // The other nimbos go only after the carrier is known to exist, so a refused request
        // leaves them alone. Their entries stay in the list without an augmentable, which is the
        // mark of a dropped nimbo.
        for (auto& nimbo : m_trackedNimbos) {
            if (nimbo.get() == carrier || !nimbo->augmentable)
                continue;
            events.push_back(std::make_unique<WorldDroppedEvent>(nimbo->augmentable->getWorldId()));
            nimbo->augmentable.reset();
        }
        const double now = augmentations::nimboTime();
        // With something already attached, the flight restarts from the carrier's present pose.
        // The start time, the finished flag and the keepCamera choice of the first attachment
        // stay, so the camera background does not begin its fade again.
        if (m_attachedAugmentation) {
            m_poseInterpolator = std::make_unique<PoseInterpolator>(carrier->pose, cameraPose, now, m_attachDuration);
            if (m_attachedAugmentation != augmentation)
                m_attachedAugmentation->setAttachedToCamera(false);
            augmentation->setAttachedToCamera(true);
            m_attachedAugmentation = augmentation;
        } else {
            // A first attachment sets up the full timing: updateCameraAttachment measures the
            // progress from this start time, and the cleared flag lets the finished event go out
            // once.
            m_attachStartTime = now;
            m_attachDuration = 1.0;
            m_attachFinishedSent = false;
            m_poseInterpolator = std::make_unique<PoseInterpolator>(carrier->pose, cameraPose, now, 1.0);
            augmentation->setAttachedToCamera(true);
            m_attachedAugmentation = augmentation;
            m_keepCamera = keepCamera;
            m_state = AttachedToCamera;
        }
    }
    // Sent after the block above has released both locks, so a callback may call back into the
    // tracker.
    send(events);
    return true;
}

void Tracker::detachAugmentationFromCamera() {
    // Nothing attached means nothing to undo, and the state is left alone; it may be one that has
    // nothing to do with the camera attachment.
    if (!m_attachedAugmentation)
        return;
    m_state = Tracking;
    m_attachedAugmentation->setAttachedToCamera(false);
    m_detectionManager->setDetachedWorld(nullptr);
    m_attachedAugmentation.reset();
    m_poseInterpolator.reset();
}

std::shared_ptr<Augmentation> Tracker::getAttachedAugmentation() const {
    ScopedLock lock(m_stateMutex);
    return m_attachedAugmentation;
}

// Moves the attached nimbo along its flight and derives the background's opacity, either from the
// progress of the attachment or, once a fade-out has started, from that of the fade.
bool Tracker::updateCameraAttachment(PendingEvents& events, double t) {
    bool reset = false;
    for (auto& nimbo : m_trackedNimbos) {
        if (!nimbo->augmentable || !m_poseInterpolator)
            continue;
        nimbo->pose = m_poseInterpolator->getPose(t);
        nimbo->visible = true;
        // The value -1 stands for no fade-out. Progress runs from 0 to 1: attached at 10.0 s for
        // 1.0 s, the time 10.25 gives p = 0.25 and a background opacity of 0.75. With keepCamera
        // the opacity is left as it is.
        if (m_fadeOutStartTime == -1.0) {
            const double p = std::min((t - m_attachStartTime) / m_attachDuration, 1.0);
            if (!m_keepCamera)
                m_backgroundOpacity = 1.0 - p;
            // The exact comparison is sound because std::min yields the literal 1.0 from the end
            // of the flight onwards. The flag keeps the event from being repeated on later frames.
            if (p == 1.0 && !m_attachFinishedSent) {
                events.push_back(std::make_unique<FinishedAttachingAugmentationToCameraEvent>(m_keepCamera));
                m_attachFinishedSent = true;
            }
        } else {
            // The background returns as the augmentation goes: started at 20.0 s and lasting 0.5
            // s, the time 20.25 gives q = 0.5 and an opacity of 0.5.
            double q = (t - m_fadeOutStartTime) / m_fadeOutDuration;
            if (q >= 1.0) {
                events.push_back(std::make_unique<WorldDroppedEvent>(nimbo->augmentable->getWorldId()));
                nimbo->augmentable.reset();
                // A frame may arrive well after the end, so q is cut back to 1 to keep the opacity
                // in range. The reset is left to the caller, because clearing the nimbos here
                // would disturb the list being walked.
                q = 1.0;
                reset = true;
            }
            if (!m_keepCamera)
                m_backgroundOpacity = q;
        }
    }
    return reset;
}

void Tracker::attachFullscreenLink(const std::string& linkId, bool keepCamera) {
    // Collected first: attaching takes the tracker's locks.
    std::vector<std::pair<std::shared_ptr<Augmentation>, std::string>> targets;
    // Read once, so that all targets are attached with the same rectangle.
    ScreenRect rect;
    {
        ScopedLock state(m_stateMutex);
        rect = attachmentSettings().rect;
        ScopedLock tracking(m_trackingMutex);
        for (auto& nimbo : m_trackedNimbos) {
            if (!nimbo->augmentable)
                continue;
            const std::string world = nimbo->augmentable->getWorldId();
            auto collect = eachSlot([&](AugmentationSlot& slot) {
                if (auto augmentation = slot.getAugmentation())
                    targets.emplace_back(augmentation, world);
            });
            nimbo->list.forEachSlotWithLinkId(collect, linkId);
        }
    }
    // Each call looks up its world again. The first successful one drops the nimbos of other
    // worlds, so targets from those are then refused; a further target in the same world replaces
    // the attached augmentation.
    for (const auto& [augmentation, world] : targets)
        attachAugmentationToCamera(augmentation, rect, keepCamera, world);
}

void Tracker::attachFullscreenAsset(const std::string& assetName, const std::string& linkId, bool keepCamera) {
    std::vector<std::pair<std::shared_ptr<Augmentation>, std::string>> targets;
    ScreenRect rect;
    {
        ScopedLock state(m_stateMutex);
        rect = attachmentSettings().rect;
        ScopedLock tracking(m_trackingMutex);
        for (auto& nimbo : m_trackedNimbos) {
            if (!nimbo->augmentable)
                continue;
            // The asset must be found by name, belong to the given link and have its augmentation
            // loaded already. A nimbo failing any of these is passed over without an error.
            const auto asset = std::dynamic_pointer_cast<Asset>(nimbo->list.getAssetManager().getAsset(assetName));
            if (!asset || !asset->getLink() || asset->getLink()->id != linkId || !asset->getAugmentation())
                continue;
            targets.emplace_back(asset->getAugmentation(), nimbo->augmentable->getWorldId());
        }
    }
    for (const auto& [augmentation, world] : targets)
        attachAugmentationToCamera(augmentation, rect, keepCamera, world);
}

// ---- touches and gestures

void Tracker::dispatchTouchEvent(int x, int y, augmentations::TouchEventBase& event) {
    ScopedLock tracking(m_trackingMutex);
    const double w = m_imageWidth, h = m_imageHeight;
    // Pixels become coordinates from -1 to 1 with y pointing up, y being scaled by the aspect
    // factor. In a 640 by 480 image the point (480, 120) gives nx = 0.5 and ny = 0.5 times
    // m_aspectScale. The ray runs straight along z, as in a view without perspective.
    const double nx = (x - w / 2) / (w / 2);
    const double ny = -((y - h / 2) / (h / 2)) * m_aspectScale;
    event.m_rayOrigin = Vector3d(nx, ny, -1);
    event.m_rayDirection = Vector3d(0, 0, 1);
    for (auto& nimbo : m_trackedNimbos)
        if (nimbo->augmentable)
            nimbo->list.dispatchTouchEvent(event, 1);
    // Null for other events. The original angle is kept because the loop below overwrites it for
    // each nimbo.
    auto* pinch = dynamic_cast<augmentations::TouchEventPinch*>(&event);
    const double pinchAngle = pinch ? pinch->m_angle : 0.0;
    for (auto& nimbo : m_trackedNimbos) {
        if (!nimbo->augmentable)
            continue;
        // The pose takes nimbo coordinates to camera coordinates, so its inverse brings the ray
        // back: the origin is the camera's centre and the direction passes through the touched
        // pixel. With no rotation and a translation of (0, 0, 5), the origin is (0, 0, -5), and a
        // touch on the principal point gives the direction (0, 0, 1).
        const auto rt = nimbo->pose.rotation().matrix().transpose();
        const Vector3d t = nimbo->pose.translation();
        event.m_rayOrigin = -(rt * t);
        event.m_rayDirection = numerics::normalize(
            rt * Vector3d((x - m_camera.cx) / m_camera.fx, (y - m_camera.cy) / m_camera.fy, 1.0));
        // A pinch's angle is measured in the picture's plane.
        if (pinch)
            pinch->m_angle = pinchAngle + numerics::SO3<double>::ln(nimbo->pose.rotation().inverse())[2];
        nimbo->list.dispatchTouchEvent(event, 0);
    }
    // Puts back the caller's angle. In the loop each correction likewise starts from the saved
    // value, so the nimbos' rotations do not add up.
    if (pinch)
        pinch->m_angle = pinchAngle;
}

namespace {

// The touch events need a ray when they are built, but the real one depends on the view and the
// nimbo. dispatchTouchEvent overwrites both values before an event is delivered.
const Vector3d kPlaceholderOrigin(0, 0, 0);
const Vector3d kPlaceholderDirection(0, 0, 1);

} // namespace

void Tracker::processTap(int x, int y) {
    vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Recieved a Tap event << " << x << ", " << y << std::endl;
    augmentations::TouchEventTap event(kPlaceholderOrigin, kPlaceholderDirection);
    dispatchTouchEvent(x, y, event);
}

// While an augmentation is attached to the camera, a double tap normally leaves that mode by
// fading out. If an active augmentation has its own cancel action for a select or double tap, the
// event is dispatched to the augmentations instead.
void Tracker::processDoubleTap(int x, int y) {
    vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Recieved a Double Tap event" << std::endl;
    // This query takes and releases the state mutex by itself, before the tracking mutex is taken
    // below, so the order of the two locks is kept.
    if (getAttachedAugmentation()) {
        bool blocked = false;
        {
            ScopedLock tracking(m_trackingMutex);
            // Looks at active slots with a loaded augmentation, and once one has blocked the exit
            // the remaining slots are skipped. The result is used after the lock is released,
            // because fadeOutAugmentations takes both locks.
            auto canExitFullscreen = eachSlot([&](AugmentationSlot& slot) {
                if (blocked || !slot.isActive())
                    return;
                if (auto augmentation = slot.getAugmentation())
                    blocked = augmentation->hasFullscreenCancelAction(augmentations::CTATriggerOnSelect) ||
                              augmentation->hasFullscreenCancelAction(augmentations::CTATriggerOnDoubleTap);
            });
            for (auto& nimbo : m_trackedNimbos)
                nimbo->list.forEachSlot(canExitFullscreen);
        }
        if (!blocked) {
            fadeOutAugmentations(0.5);
            return;
        }
    }
    augmentations::TouchEventDoubleTap event(kPlaceholderOrigin, kPlaceholderDirection);
    dispatchTouchEvent(x, y, event);
}

void Tracker::processTouch(int x, int y, int phase) {
    vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Recieved a Touch event" << std::endl;
    augmentations::TouchEventTouch event(kPlaceholderOrigin, kPlaceholderDirection, phase);
    dispatchTouchEvent(x, y, event);
}

void Tracker::processSwipe(int x, int y, int state) {
    vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Recieved a Swipe event" << std::endl;
    augmentations::TouchEventSwipe event(kPlaceholderOrigin, kPlaceholderDirection, state);
    dispatchTouchEvent(x, y, event);
}

void Tracker::processPinch(int x, int y, int state, double angle, double scale) {
    vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Recieved a Pinch event" << std::endl;
    augmentations::TouchEventPinch event(kPlaceholderOrigin, kPlaceholderDirection, state, scale, angle);
    dispatchTouchEvent(x, y, event);
}

void Tracker::processRotate(int x, int y, int state, double angle) {
    vision::lumoraLogger.getStream(vision::LOG_DEBUG, 0) << "Recieved a Rotate event" << std::endl;
    augmentations::TouchEventRotate event(kPlaceholderOrigin, kPlaceholderDirection, state, angle);
    dispatchTouchEvent(x, y, event);
}

void Tracker::fadeOutAugmentations(double duration) {
    {
        ScopedLock state(m_stateMutex);
        // A fade-out already running keeps its start time and duration; a second request is
        // ignored and sends no second event.
        if (m_fadeOutStartTime != -1.0)
            return;
        m_fadeOutStartTime = augmentations::nimboTime();
        // updateCameraAttachment divides by this duration, so a zero or negative request is
        // replaced by half a second.
        m_fadeOutDuration = duration > 0 ? duration : 0.5;
        ScopedLock tracking(m_trackingMutex);
        // A slot whose augmentation is not loaded has nothing to fade and is deactivated at once.
        auto fadeOut = eachSlot([&](AugmentationSlot& slot) {
            if (auto augmentation = slot.getAugmentation()) {
                augmentation->setTransitionDuration(duration);
                augmentation->fadeOut();
            } else {
                slot.deactivate();
            }
        });
        for (auto& nimbo : m_trackedNimbos)
            nimbo->list.forEachSlot(fadeOut);
    }
    // Sent with both locks released, and only when this call actually started the fade.
    notifyTrackerCallbacks(StartedDetatchingAugmentationFromCameraEvent());
}

// ---- fixed placement

void Tracker::setFixedMovableAugmentation(const std::string& overlayId, int /*overlayType*/,
                                          const std::string& /*dataUrl*/, const std::vector<Vector3d>& points,
                                          bool /*hasLocalData*/) {
    // The three points are the corner anchors of the placement. They are checked first, so a bad
    // call leaves an existing placement untouched.
    if (points.size() != 3)
        throw std::invalid_argument("A placement needs three anchor points");
    const TrainingBox rect = m_trainingManager.getModelRect(); // throws before any training
    const double scale = m_trainingManager.getScale();
    // Every placement uses the same nimbo id, so the earlier one has to leave the tracking state
    // and the store before the new one is added.
    removeFixedAugmentation();
    // The trained rectangle is in image pixels, and dividing by the scale gives model units: 800
    // by 600 pixels at scale 2 become 400 by 300.
    const double w = rect.width / scale, h = rect.height / scale;
    vision::lumoraLogger.getStream(vision::LOG_INFO, 0) << "Using model dimensions " << w << ", " << h << std::endl;
    const double m = std::min(w, h);
    std::vector<Vector3d> anchors;
    // The points come as fractions of the shorter side, with 0.5 at the picture's centre and z in
    // the opposite sense. With m = 300, (1, 0.5, 0.1) becomes (150, 0, -30). Using one length for
    // all axes keeps shapes undistorted on a picture that is not square.
    for (const Vector3d& p : points)
        anchors.emplace_back((p[0] - 0.5) * m, (p[1] - 0.5) * m, -m * p[2]);
    // The model is centred on the origin, as the anchors are, and given by three of its corners;
    // the fourth follows from them.
    m_placementWorld->setModelGeometry(Vector3d(-w / 2, -h / 2, 0), Vector3d(w / 2, -h / 2, 0),
                                       Vector3d(-w / 2, h / 2, 0));
    LinkPlacement placement{anchors, false, std::nullopt};
    auto link = std::make_shared<NimboLink>(ModelPlacementWorld::kLinkId, overlayId, "", 0, placement,
                                            std::make_pair(true, false));
    link->movable = true;
    auto nimbo = std::make_shared<lumora::Nimbo>(ModelPlacementWorld::kNimboId, ModelPlacementWorld::kPartition,
                                         ModelPlacementWorld::kWorldId, "0", std::vector<NimboLinkPtr>{link},
                                         static_cast<uint32_t>(-1), 1, std::nullopt);
    // The nimbo is stored before the tracking state names its partition, so the graphics thread
    // can find it as soon as it sees the placement.
    m_nimbos->add(nimbo);
    PendingEvents events;
    {
        ScopedLock state(m_stateMutex);
        ScopedLock tracking(m_trackingMutex);
        // Earlier tracking has to be cleared first: updateFixedPlacement demands exactly one track
        // state, the one pushed below. The reset and the new state share one locked step, so no
        // frame falls between them.
        resetTracking(events);
        m_state = FixedPlacement;
        // The pose is the one adopted from training and is marked valid from the start, since
        // nothing has to be recognised.
        m_trackStates.push_back({m_placementWorld, m_fixedPose, true, nullptr}); // no game tracker
        m_activePartition = ModelPlacementWorld::kPartition;
        events.push_back(std::make_unique<TrackingAnythingStarted>());
        m_trackingAnything = true;
        events.push_back(std::make_unique<WorldFoundEvent>(ModelPlacementWorld::kWorldId));
    }
    send(events);
}

// Works out the three anchor points from a rotation and the size of the trained picture, and hands
// them to setFixedMovableAugmentation in that method's fractional units. The overlay is fitted to
// the picture, turned in its plane and, for some models, stood upright.
void Tracker::setFixedMovableAugmentationWithRotation(const std::string& overlayId, int overlayType,
                                                      double rotation, const std::string& dataUrl,
                                                      bool ignoreGravity, double aspectRatio, int pitchMode) {
    const TrainingBox rect = m_trainingManager.getModelRect();
    const double scale = m_trainingManager.getScale();
    const double w = rect.width / scale, h = rect.height / scale;
    std::vector<Vector3d> points{Vector3d(-0.5, -0.5, 0), Vector3d(0.5, -0.5, 0), Vector3d(-0.5, 0.5, 0)};
    const auto rz = numerics::SO3<double>::exp(Vector3d(0, 0, rotation)).matrix();
    // Turns the picture's diagonal into the overlay's own axes to get its sides. A rotation of 90
    // degrees on a 400 by 300 picture gives u = 300 and t = 400, so the turned overlay still
    // covers the picture.
    const Vector3d v = rz.transpose() * Vector3d(w, h, 0);
    double u = std::fabs(v[0]), t = std::fabs(v[1]);
    // The aspect ratio is height over width. The side that is too long is shortened, so the
    // overlay does not grow: u = 400 and t = 300 with a ratio of 1 give 300 by 300. A negative
    // ratio keeps the sides as they are.
    if (aspectRatio >= 0) {
        const double r = t / u;
        if (r < aspectRatio)
            u = t / aspectRatio;
        else if (r > aspectRatio)
            t = u * aspectRatio;
    }
    for (Vector3d& p : points)
        p = rz * Vector3d(u * p[0], t * p[1], p[2]);
    bool standUp = false;
    // Standing up is considered for models alone, and not when gravity is to be ignored. Pitch
    // mode 2 asks for it outright, mode 0 leaves it to the device's attitude, and other modes keep
    // the model flat on the picture.
    if (overlayType == augmentations::AugmentationTypeModel && !ignoreGravity) {
        if (pitchMode == 2) {
            standUp = true;
        } else if (pitchMode == 0) {
            // The acceleration is written on the capture thread, so it is read under the state
            // mutex. The lock's scope closes before setFixedMovableAugmentation, which takes the
            // same mutex.
            ScopedLock lock(m_stateMutex);
            if (m_accelerationTime != -1.0) {
                const Vector3d g = numerics::normalize(m_acceleration);
                // The limit is 20 degrees in radians. Gravity (0, -9.8, 0) gives an angle of 0, so
                // the model stands up; (0, 0, -9.8) gives 90 degrees, so it stays flat. The
                // finiteness test covers a zero acceleration, which has no direction.
                standUp = std::isfinite(g[2]) && std::fabs(std::asin(g[2])) < 0.3490658503988659;
            }
        }
    }
    if (standUp) {
        // A quarter turn about x that takes (x, y, 0) to (x, 0, -y), so the overlay's height
        // points out of the picture plane.
        const auto rx = numerics::SO3<double>::exp(Vector3d(M_PI / 2, 0, 0)).matrix().transpose();
        for (Vector3d& p : points)
            p = rx * p;
    }
    const double m = std::min(w, h);
    // The exact inverse of the conversion in setFixedMovableAugmentation. With m = 300, the point
    // (-150, 75, -30) becomes (0, 0.75, 0.1), which that method turns back into the same point.
    for (Vector3d& p : points)
        p = Vector3d(p[0] / m + 0.5, p[1] / m + 0.5, -p[2] / m);
    setFixedMovableAugmentation(overlayId, overlayType, dataUrl, points, false);
}

void Tracker::removeFixedAugmentation() {
    PendingEvents events;
    {
        ScopedLock state(m_stateMutex);
        // In plain tracking there is no placement to remove, so this returns without resetting
        // recognition. In any other state, not just fixed placement, the tracking is reset.
        if (m_state == Tracking)
            return;
        ScopedLock tracking(m_trackingMutex);
        resetTracking(events);
    }
    send(events);
    // The nimbo leaves the store after the tracking state has let go of it, so a frame between the
    // two steps does not look for a missing nimbo.
    if (m_nimbos->get(ModelPlacementWorld::kNimboId))
        m_nimbos->remove(ModelPlacementWorld::kNimboId);
}

// Applies the fixed pose afresh on each update, so a pose adopted from a new training also reaches
// a nimbo that is already shown.
void Tracker::updateFixedPlacement() {
    if (m_trackStates.size() != 1)
        throw std::logic_error("Incorrect number of track states during placement");
    m_activePartition = ModelPlacementWorld::kPartition;
    m_trackStates[0].pose = m_fixedPose;
    int count = 0;
    for (auto& nimbo : m_trackedNimbos) {
        if (!nimbo->augmentable)
            continue;
        nimbo->pose = m_fixedPose;
        // Entries being dropped do not count, so a leftover from earlier tracking neither prevents
        // the new nimbo nor trips the check for more than one.
        ++count;
    }
    // On the first frame of a placement there is no nimbo yet; it is made from the single track
    // state, as for a recognised world.
    if (count == 0)
        m_trackedNimbos.push_back(std::make_unique<Nimbo>(m_trackStates[0]));
    else if (count >= 2)
        throw std::logic_error("Placement has more than one nimbo");
    // Copied here so that the frame about to be drawn uses one consistent choice, whatever
    // adoptTrainingPose sets later.
    m_drawTrainingImage = m_showTrainingImage;
}

// The shared pointer handed back keeps the augmentation alive after the tracking mutex is
// released, so callers can use it even if its nimbo is dropped meanwhile. The two texts let each
// caller name its own operation in the exception.
std::shared_ptr<Augmentation> Tracker::fixedAugmentation(const char* wrongCount, const char* noAugmentation) const {
    ScopedLock tracking(m_trackingMutex);
    const Nimbo* only = nullptr;
    int count = 0;
    for (const auto& nimbo : m_trackedNimbos)
        if (nimbo->augmentable) {
            only = nimbo.get();
            ++count;
        }
    // None and several are both refused, with the same message. Nimbos that are being dropped were
    // not counted.
    if (count != 1)
        throw std::logic_error(wrongCount);
    auto augmentation = only->list.getFirstAugmentation();
    if (!augmentation)
        throw std::runtime_error(noAugmentation);
    return augmentation;
}

void Tracker::setFixedAugmentationDragMode(int mode) {
    auto augmentation =
        fixedAugmentation("Wrong number of tracking Nimbos when change fixed augmentation drag mode requested",
                          "No active augs present to set drag mode on");
    // The placement's link is marked movable, but the loaded augmentation may still be of another
    // kind, so its type is tested rather than assumed.
    auto* movable = dynamic_cast<augmentations::AugmentationMovable*>(augmentation.get());
    if (!movable)
        throw std::runtime_error("Tried to set drag mode on non-movable augmentation");
    movable->setDragMode(mode);
}

std::vector<Vector3d> Tracker::getFixedAugmentationAnchorPointsWorldPositions() const {
    return fixedAugmentation("Wrong number of tracking Nimbos when fixed augmentation corners requested",
                             "No active augs present when fixed augmentation corners requested")
        ->getAnchorPoints();
}

std::vector<Vector3d> Tracker::getFixedAugmentationAnchorPointsServerUnits() const {
    // The same anchors as in world positions, converted one by one through the training manager,
    // so the units are those of the current training.
    std::vector<Vector3d> corners = getFixedAugmentationAnchorPointsWorldPositions();
    for (Vector3d& corner : corners)
        corner = m_trainingManager.toServerUnits(corner);
    return corners;
}

// ---- training

void Tracker::setupFixedPoseFromImage(Image& colour, const Image& grey, const TrainingBox& box, int orientation,
                                      bool show) {
    // Training is set up first. If it throws, the tracker's fixed pose and the picture on display
    // remain those of the previous training.
    m_trainingManager.setupTrainingWithSnapTo(colour, grey, box, orientation);
    adoptTrainingPose(show);
}

void Tracker::setupDefaultFixedPose(Image& colour, const Image& grey, const TrainingBox& box, int orientation,
                                    bool show) {
    m_trainingManager.setupDefaultTraining(colour, grey, box, orientation);
    adoptTrainingPose(show);
}

void Tracker::adoptTrainingPose(bool show) {
    // The pose is fetched before the locks, and then pose and display flag change together, so
    // that updateFixedPlacement does not pair one with the other's old value.
    const SE3d pose = m_trainingManager.getPose();
    {
        ScopedLock state(m_stateMutex);
        ScopedLock tracking(m_trackingMutex);
        m_fixedPose = pose;
        m_showTrainingImage = show;
    }
    // Called after the scope above has ended, because showTrainingImage takes the same two locks
    // itself.
    if (show)
        showTrainingImage();
}

void Tracker::setScheduler(vision::tracking::Scheduler* scheduler) {
    m_scheduler = scheduler;
    // The training manager's function holds a bare pointer to the deskewer, so it is taken away
    // before the deskewer is destroyed. A null scheduler ends here and leaves training without a
    // GPU deskewer.
    m_trainingManager.setDeskewer(nullptr);
    m_deskewer.reset();
    if (!scheduler)
        return;
    m_deskewer = std::make_unique<vision::tracking::GPUDeskewer>(scheduler);
    // The function captures this pointer, not the tracker; the unique_ptr keeps the object at the
    // same address until the next setScheduler or the tracker's end.
    vision::tracking::GPUDeskewer* deskewer = m_deskewer.get();
    m_trainingManager.setDeskewer([deskewer](const Image& source, int centreX, int centreY, const double* orientation,
                                             Image& destination, const vision::tracking::Camera& camera) {
        return vision::tracking::skewGridGPU(*deskewer, imageprocessing::ViewF<0>(source), centreX, centreY,
                                             orientation, imageprocessing::MutableViewF<0>(destination), camera, 0,
                                             IMG_GETBPP(source.format()) == 32);
    });
}

SE3d Tracker::getTrainingPose() const { return m_trainingManager.getPose(); }

TrainingBox Tracker::getTrainingImageDimensions() const { return m_trainingManager.getModelRect(); }

// Despite its name this changes nothing: it hands out the training picture for the caller to use
// as the background.
Image Tracker::setFixedPoseBackground() const { return m_trainingManager.getTrainingImage(); }

void Tracker::showTrainingImage() {
    // The cut-out is what the background draws in place of the camera image during the placement.
    Image cut = m_trainingManager.cutModelRect();
    {
        // The draw reads the background's training images under the tracking mutex.
        ScopedLock tracking(m_trackingMutex);
        m_background->setTrainingImages(m_trainingManager.getGreyImage(), cut, m_trainingManager.getPose(),
                                        static_cast<float>(m_trainingManager.getScale()));
    }
    // Taken only after the tracking mutex has been released. Holding both here would take them in
    // the opposite order to the rest of the tracker and could deadlock.
    ScopedLock state(m_stateMutex);
    m_trainingCut = std::move(cut);
}

Image Tracker::getShownTrainingImage() const {
    ScopedLock state(m_stateMutex);
    return m_trainingCut;
}

// Assesses the whole picture by passing a box that covers it, where assessCameraFrame lets the
// caller choose the part.
int Tracker::assessImage(const Image& image) const {
    if (!image.data())
        throw std::invalid_argument("Assessment of an empty image");
    return assessTrainingImage(imageprocessing::ViewF<0>(image),
                               TrainingBox{0, 0, int(image.width()), int(image.height())});
}

int Tracker::assessCameraFrame(int width, int height, int format, int stride, const uint8_t* pixels, float x, float y,
                               float w, float h) const {
    // A row must hold all its pixels: 640 pixels at 32 bits need a stride of at least 2560 bytes.
    // Padding beyond that is accepted.
    if (!pixels || width <= 0 || height <= 0 || stride < width * (IMG_GETBPP(format) / 8))
        throw std::invalid_argument("Assessment of an unusable camera frame");
    // Converting a float that is not finite or does not fit into int is undefined behaviour. With
    // the limit of 1e9, even the sum of a position and a size, at most 2e9, still fits into a
    // 32-bit int.
    for (float v : {x, y, w, h})
        if (!std::isfinite(v) || std::fabs(v) > 1e9f)
            throw std::invalid_argument("Assessment rectangle is empty or outside the image");
    // The view wraps the caller's pixels without copying them, so they must stay valid until the
    // assessment returns.
    const imageprocessing::ViewF<0> view(imageprocessing::ImageDimensions{unsigned(width), unsigned(height), 0, 0},
                                         format, stride, pixels);
    return assessTrainingImage(view, TrainingBox{int(x), int(y), int(w), int(h)});
}

} // namespace orvanta::lumora

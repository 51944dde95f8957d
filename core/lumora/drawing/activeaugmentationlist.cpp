/*
 * Starts, updates, draws and loads the slots shown over one tracked world. setSlots replaces the
 * content, update starts and advances it and prepares the placeholders, and draw can show a
 * placeholder only once an update has done so. Drawing goes through the slots from front to back
 * of the vector, while update and touch handling go from the back. doAutomaticLoading only
 * requests or withdraws content; starting it is left to update. A std::runtime_error from one
 * slot's update or drawing goes to handleError, and the loop carries on with the next slot.
 */
#include "core/lumora/drawing/activeaugmentationlist.h"

#include "core/augmentations/event/augmentationerrors.h"
#include "core/augmentations/event/augmentationevent.h"
#include "core/augmentations/event/touchevents.h"
#include "vision/graphics/render/glwrappers.h"
#include "vision/visualtracking/common/logger.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <limits>

namespace orvanta::lumora {

using namespace augmentations;
using vision::LOG_ERROR;
using vision::LOG_SPAM;
using vision::LOG_WARNING;
using vision::lumoraLogger;
using vision::ScopedLock;

namespace {
// getNimboId returns a reference, so it needs a string that outlives the call when no nimbo is
// set.
const std::string noNimboId;

// The depth and polygon-offset state a list's drawing changes, put back as it was found.
class SavedDepthState {
public:
    // The state is read when the object is made, so it has to be constructed before the first GL
    // call that changes it.
    SavedDepthState() {
        m_depthTest = glIsEnabled(GL_DEPTH_TEST);
        m_offsetFill = glIsEnabled(GL_POLYGON_OFFSET_FILL);
        glGetIntegerv(GL_DEPTH_FUNC, &m_depthFunc);
        glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &m_factor);
        glGetFloatv(GL_POLYGON_OFFSET_UNITS, &m_units);
    }
    // Running in the destructor, this restores the state on every way out of the drawing scope,
    // also when an exception passes through it.
    ~SavedDepthState() {
        (m_depthTest ? glEnable : glDisable)(GL_DEPTH_TEST);
        (m_offsetFill ? glEnable : glDisable)(GL_POLYGON_OFFSET_FILL);
        glDepthFunc(static_cast<GLenum>(m_depthFunc));
        glPolygonOffset(m_factor, m_units);
    }

private:
    GLboolean m_depthTest;
    GLboolean m_offsetFill;
    // These starting values are GL's own defaults; a glGet call that fails leaves its target as it
    // was.
    GLint m_depthFunc = GL_LESS;
    GLfloat m_factor = 0;
    GLfloat m_units = 0;
};

// Level 0 holds the active slots, so chains are followed for at most four steps beyond them.
constexpr int LevelCount = 5;
} // namespace

ActiveAugmentationList::ActiveAugmentationList(std::string worldId) : m_worldId(std::move(worldId)) {}

ActiveAugmentationList::~ActiveAugmentationList() {
    clear();
    // The placeholders' GL resources go with them; they are made on the graphics thread at the first update.
    m_placeholder.releaseGLIfInitialised();
    m_smallPlaceholder.releaseGLIfInitialised();
}

// The slots are swapped out under the lock but released after it is dropped, so an augmentation's
// release code may use this list's locking operations without blocking on itself.
void ActiveAugmentationList::clear() {
    std::vector<AugmentationSlotPtr> taken;
    {
        ScopedLock lock(m_mutex);
        taken.swap(m_slots);
        m_assetManager.resignAssets();
    }
    for (const AugmentationSlotPtr& slot : taken) {
        // The local shared pointer keeps the augmentation alive through both calls, even if the
        // slot lets go of it meanwhile.
        std::shared_ptr<Augmentation> augmentation = slot->getAugmentation();
        if (!augmentation)
            continue;
        augmentation->releaseGLIfInitialised();
        augmentation->resign();
    }
    // Placeholders are released here too: a cleared list may be dropped off the graphics thread later.
    m_placeholder.releaseGLIfInitialised();
    m_smallPlaceholder.releaseGLIfInitialised();
}

// clear takes the mutex itself, so it must run before the lock here. Between the two, another
// thread can see an empty list. clear also resigns the assets, so those of the new content have to
// be added after this call.
void ActiveAugmentationList::setSlots(const std::vector<AugmentationSlotPtr>& slots, const Vector3d& p0,
                                      const Vector3d& p1, const Vector3d& p2) {
    clear();
    ScopedLock lock(m_mutex);
    m_slots = slots;
    m_placeholder.setAnchorPoints({p0, p1, p2});
    // p1 and p2 are taken as opposite corners, so their midpoint is the centre, and moving each
    // anchor halfway towards it halves the size. With (0, 0), (2, 0) and (0, 2) the centre is (1,
    // 1) and the small anchors are (0.5, 0.5), (1.5, 0.5) and (0.5, 1.5).
    const Vector3d centre = (p1 + p2) * 0.5;
    m_smallPlaceholder.setAnchorPoints({(p0 + centre) * 0.5, (p1 + centre) * 0.5, (p2 + centre) * 0.5});
}

// The copy shares ownership of the slots, so a caller can go on using them after another thread
// has cleared or replaced the list.
std::vector<AugmentationSlotPtr> ActiveAugmentationList::getSlots() const {
    ScopedLock lock(m_mutex);
    return m_slots;
}

// Null both for an empty list and for a first slot that has no augmentation at the moment.
std::shared_ptr<Augmentation> ActiveAugmentationList::getFirstAugmentation() const {
    ScopedLock lock(m_mutex);
    return m_slots.empty() ? nullptr : m_slots.front()->getAugmentation();
}

void ActiveAugmentationList::forEachSlot(AugmentationSlotCallback& callback) {
    ScopedLock lock(m_mutex);
    for (const AugmentationSlotPtr& slot : m_slots)
        callback(*slot);
}

void ActiveAugmentationList::forEachSlotWithLinkId(AugmentationSlotCallback& callback, const std::string& linkId) {
    ScopedLock lock(m_mutex);
    for (const AugmentationSlotPtr& slot : m_slots)
        if (slot->getLinkId() == linkId)
            callback(*slot);
}

const std::string& ActiveAugmentationList::getNimboId() const { return m_nimbo ? m_nimbo->id : noNimboId; }

// Every error is logged, but an event is posted only when there is a poster and the error is not a
// recoverable one. An augmentation_data_error marks the event as permanent; other errors are
// reported as not permanent.
void ActiveAugmentationList::handleError(const std::exception& error, const std::string& text,
                                         Augmentation* poster, const std::string& eventId, bool withId) {
    auto stream = lumoraLogger.getStream(LOG_ERROR, 40003);
    stream << text;
    if (withId)
        stream << eventId << ' ';
    stream << error.what() << std::endl;
    if (dynamic_cast<const augmentation_recoverable_error*>(&error) || !poster)
        return;
    const bool permanent = dynamic_cast<const augmentation_data_error*>(&error) != nullptr;
    poster->postEvent(new AugmentationErrorEvent(eventId, error.what(), permanent));
}

bool ActiveAugmentationList::update(double time, double position, const vision::tracking::GameTracker* gameTracker) {
    const std::vector<AugmentationSlotPtr> slots = getSlots();
    std::vector<std::pair<std::string, std::string>> running;
    bool wantsFrames = false;
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
        AugmentationSlot& slot = **it;
        const std::shared_ptr<Augmentation> augmentation = slot.getAugmentation();
        try {
            // A slot that fails to start is left out of this round's running set, whereas one that
            // fails in its update further down has already been added and stays in it.
            slot.startWhenReady();
        } catch (const std::runtime_error& error) {
            handleError(error, "Error whilst updating state ", augmentation.get(), slot.getLinkId(), true);
            continue;
        }
        if (!slot.isRunning())
            continue;
        running.emplace_back(slot.getOverlay() ? slot.getOverlay()->id : std::string(), slot.getLinkId());
        wantsFrames |= slot.wantsCameraFrames();
        try {
            slot.update(time, position, gameTracker);
        } catch (const std::runtime_error& error) {
            handleError(error, "Error whilst updating augmentation ", augmentation.get(), slot.getLinkId(), true);
        }
    }
    // Sorting makes the comparison independent of slot order, so a mere reordering sends no event.
    // Equal pairs are kept, so a second slot with the same overlay and link ids does count as a
    // change.
    std::sort(running.begin(), running.end());
    if (running != m_reportedStates) {
        m_reportedStates = running;
        NimboStateChangeEvent event(m_reportedStates, m_worldId, getNimboId());
        // The mutex is not held here, so a callback may use the list's locking operations. It must
        // not add a callback to this list, because that could reallocate the vector being walked.
        for (TrackerCallback* callback : m_trackerCallbacks)
            callback->onTrackerEvent(event);
    }
    try {
        // Both placeholders are advanced in each update whether or not they are needed, so draw
        // can switch between them at once.
        for (AugmentationLoadingPlaceholder* placeholder : {&m_placeholder, &m_smallPlaceholder}) {
            placeholder->ensureGLInitialised();
            placeholder->start();
            placeholder->update(time);
        }
    } catch (const std::runtime_error& error) {
        handleError(error, "Error whilst drawing Placeholder ", &m_placeholder, "Placeholder", false);
    }
    return wantsFrames;
}

bool ActiveAugmentationList::draw(const SE3d& pose, const Matrix4d& projection, int32_t view, int32_t attached) {
    const std::vector<AugmentationSlotPtr> slots = getSlots();
    const SavedDepthState saved;
    bool drew = false;
    bool anyStarted = false;
    bool allStarted = true;
    for (const AugmentationSlotPtr& slotPtr : slots) {
        AugmentationSlot& slot = *slotPtr;
        const float layer = static_cast<float>(slot.getLink()->layer);
        // Set again for each slot, so depth changes made by one augmentation's drawing do not
        // reach the next.
        glDepthFunc(GL_LEQUAL);
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_POLYGON_OFFSET_FILL);
        // A negative offset pulls a surface towards the viewer, so where surfaces share a plane,
        // layer 3 with offset -3 wins over layer 1 with -1. At equal depth GL_LEQUAL lets the
        // later slot win.
        glPolygonOffset(-layer, -layer);
        const std::shared_ptr<Augmentation> augmentation = slot.getAugmentation();
        try {
            if (slot.needsPlaceholder()) {
                // A slot that needs a placeholder but has no augmentation yet counts as not
                // started.
                const bool started = augmentation && augmentation->isStarted();
                anyStarted |= started;
                allStarted &= started;
            }
            if (slot.shouldDraw(view, attached)) {
                // Only a kind of 0 counts towards the return value; slots of another kind are
                // drawn without affecting it.
                drew |= slot.drawKind(view == -1) == 0;
                // GL keeps an error until it is read, so checking before the draw keeps earlier
                // errors from being blamed on this slot.
                graphics::render::checkGLError("Error on return from applying augmentation's update");
                slot.draw(pose, projection, view == -1);
                graphics::render::checkGLError("End of drawAugmentation");
            }
        } catch (const std::runtime_error& error) {
            handleError(error, "Error whilst drawing augmentation ", augmentation.get(), slot.getLinkId(), true);
        }
    }
    // If no slot needs a placeholder, the flags keep their starting values and this is false. If
    // all that need one have started, the small placeholder is chosen; a single one that has not
    // started brings up the large one.
    const bool wanted = anyStarted || !allStarted;
    if (wanted && (view == m_highestGLView || view == -1) && attached == 0) {
        AugmentationLoadingPlaceholder& placeholder = allStarted ? m_smallPlaceholder : m_placeholder;
        // Lets the placeholder pass the depth test over whatever the slots have drawn.
        glDepthFunc(GL_ALWAYS);
        try {
            if (placeholder.isGLInitialised())
                placeholder.draw(pose, projection, view == -1);
        } catch (const std::runtime_error& error) {
            handleError(error, "Error whilst drawing Placeholder ", &placeholder, "Placeholder", false);
        }
        drew = true;
    }
    return drew;
}

void ActiveAugmentationList::dispatchTouchEvent(const TouchEventBase& touch, int32_t attached) {
    ScopedLock lock(m_mutex);
    std::shared_ptr<Augmentation> best;
    double bestDistance = std::numeric_limits<double>::max();
    int bestLayer = std::numeric_limits<int32_t>::min();
    for (auto it = m_slots.rbegin(); it != m_slots.rend(); ++it) {
        AugmentationSlot& slot = **it;
        const std::shared_ptr<Augmentation> augmentation = slot.getAugmentation();
        if (!augmentation)
            continue;
        const int layer = augmentation->getLayer();
        // Relies on the slots being in ascending layer order: once something is hit, a lower layer
        // cannot win and the search ends. With layers 1, 3, 3 and hits at 2.0 and 1.5 in layer 3,
        // the one at 1.5 gets the touch and layer 1 is not tested.
        if (bestLayer > layer)
            break;
        if (!slot.isActive() || slot.isAttached() != (attached != 0))
            continue;
        double distance = 0;
        // The strict comparison means that on equal distances the slot later in the list, which
        // was tested first, keeps the touch.
        if (augmentation->hitTest(touch, &distance) && distance < bestDistance) {
            best = augmentation;
            bestDistance = distance;
            bestLayer = layer;
        }
    }
    if (best)
        best->handleTouch(touch, bestDistance);
}

// ---- automatic loading

void ActiveAugmentationList::collectStartLinkTargets(const CallToActionPtr& action,
                                                     std::vector<AugmentationSlotPtr>& remaining,
                                                     std::vector<AugmentationSlotPtr>& level, int depth) {
    // Randoms nest only as deep as the stored records allow; a cycle of shared actions must not recurse forever.
    if (!action || depth > 16)
        return;
    if (const auto* start = dynamic_cast<const CTA::ActionStartLink*>(action.get())) {
        // Takes the first remaining slot with that link id and moves it to the level. Since a slot
        // leaves remaining when it is placed, it lands in one level at most, and links that start
        // each other cannot loop.
        auto found = std::find_if(remaining.begin(), remaining.end(),
                                  [&](const AugmentationSlotPtr& slot) { return slot->getLinkId() == start->m_linkId; });
        if (found != remaining.end()) {
            level.push_back(*found);
            remaining.erase(found);
        }
        return;
    }
    // Only the choice at the random's current place is followed, so content behind the other
    // choices is not loaded ahead.
    if (const auto* random = dynamic_cast<const CTA::ActionRandom*>(action.get())) {
        // An empty random has nothing at its place and is not followed.
        if (random->m_place >= 0 && static_cast<size_t>(random->m_place) < random->m_choices.size())
            collectStartLinkTargets(random->m_choices[random->m_place], remaining, level, depth + 1);
    }
}

void ActiveAugmentationList::doAutomaticLoading() {
    if (!m_nimbo) {
        lumoraLogger.getStream(LOG_WARNING, 0) << "Trying to do automatic loading when we do not have an nimbo"
                                               << std::endl;
        return;
    }
    std::vector<AugmentationSlotPtr> remaining = getSlots();
    std::vector<AugmentationSlotPtr> levels[LevelCount];
    for (auto it = remaining.begin(); it != remaining.end();) {
        if ((*it)->isActive()) {
            levels[0].push_back(*it);
            it = remaining.erase(it);
        } else {
            ++it;
        }
    }
    // Each level is built from the links of the one before. If active A starts B and B starts C,
    // the levels are A, then B, then C.
    for (int k = 1; k < LevelCount && !remaining.empty(); ++k) {
        for (const AugmentationSlotPtr& slot : levels[k - 1]) {
            const NimboLink& link = *slot->getLink();
            for (const auto& [trigger, actions] : link.callToActions)
                for (const CallToActionPtr& action : actions)
                    collectStartLinkTargets(action, remaining, levels[k], 0);
            for (const auto& [time, actions] : link.timedCallToActions)
                for (const CallToActionPtr& action : actions)
                    collectStartLinkTargets(action, remaining, levels[k], 0);
        }
    }
    // Loading stops at the first level with missing content. While B has no augmentation, C is not
    // requested; a later call that finds B loaded goes on to C.
    for (int j = 0; j < LevelCount; ++j) {
        bool incomplete = false;
        for (const AugmentationSlotPtr& slot : levels[j]) {
            if (slot->getAugmentation())
                continue;
            // Set even when the slot is drawing-active and gets no request, so such a slot still
            // holds back the deeper levels.
            incomplete = true;
            if (!slot->isDrawingActive())
                slot->setLoadRequested(true);
        }
        if (incomplete) {
            lumoraLogger.getStream(LOG_SPAM, 0) << "Skipping out at level: " << j << std::endl;
            break;
        }
    }
    // What is left is inactive and was not reached within the levels, which includes slots more
    // than four steps down a chain. Slots in a level that was not processed are not touched, so
    // content they already have is kept.
    for (const AugmentationSlotPtr& slot : remaining) {
        if (!slot->getAugmentation())
            continue;
        slot->unloadIfInactive();
        slot->setLoadRequested(false);
    }
}

} // namespace orvanta::lumora

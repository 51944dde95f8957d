/*
 * Takes one link from loading to playing. shouldLoad says when a job is wanted, activateDrawing
 * marks it as under way, and either setAugmentation stores the result or noteLoadFailure sets a
 * retry time. startWhenReady then prepares GL and starts the augmentation, after which update and
 * draw pass through guarded, which shuts the slot down on a lasting error. Being active is kept
 * apart from the play state, so a slot can be hidden and shown again without losing its place.
 */
#include "core/lumora/drawing/augmentationslot.h"

#include "core/augmentations/event/augmentationerrors.h"
#include "vision/visualtracking/building/gametracker.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::lumora {

using vision::LOG_WARNING;
using vision::lumoraLogger;

namespace {
// Gives getLinkId something lasting to refer to when there is no link, as it returns a reference.
const std::string noLinkId;
}

// The link must not be null, while the overlay may be and can follow through setOverlay.
// m_attached and m_active read m_link, so m_link has to stay declared before them.
AugmentationSlot::AugmentationSlot(std::shared_ptr<const Overlay> overlay, std::shared_ptr<const NimboLink> link)
    : m_overlay(std::move(overlay)), m_link(std::move(link)), m_attached(m_link->placement.attachment ? 1 : 0),
      m_active(m_link->hideOnStart ? 0 : 1) {
    if (m_overlay && m_overlay->id != m_link->overlayId) {
        lumoraLogger.getStream(LOG_WARNING, 0)
            << "Trying to put the wrong Overlay in an AugmentationSlot for Link " << m_link->id << " resetting"
            << std::endl;
        m_overlay.reset();
    }
}

const std::string& AugmentationSlot::getLinkId() const { return m_link ? m_link->id : noLinkId; }

void AugmentationSlot::setOverlay(const std::shared_ptr<const Overlay>& overlay) {
    if (overlay->id != m_link->overlayId) {
        lumoraLogger.getStream(LOG_WARNING, 0)
            << "Trying to put the wrong Overlay in an AugmentationSlot for Link " << m_link->id << std::endl;
        return;
    }
    if (m_overlay)
        lumoraLogger.getStream(LOG_WARNING, 0)
            << "Overwriting Overlay in an AugmentationSlot for Link " << m_link->id << std::endl;
    m_overlay = overlay;
}

void AugmentationSlot::setAugmentation(const std::shared_ptr<augmentations::Augmentation>& augmentation) {
    if (augmentation->getId() != m_link->id) {
        lumoraLogger.getStream(LOG_WARNING, 0)
            << "Trying to put the wrong AugmentationHandle in an AugmentationSlot for Augmentation " << m_link->id
            << std::endl;
        return;
    }
    if (m_augmentation)
        lumoraLogger.getStream(LOG_WARNING, 0)
            << "Overwriting AugmentationHandle in an AugmentationSlot for Augmentation " << m_link->id << std::endl;
    // GL preparation belongs to the augmentation, not the slot, so a new one must go through
    // ensureGLInitialised again.
    m_glPrepared = 0;
    m_augmentation = augmentation;
    m_loadFailures = 0;
}

// A slot hidden while Playing simply carries on. From Paused or Reset it goes to StartPending, so
// startWhenReady calls start again.
void AugmentationSlot::activate() {
    m_active = 1;
    if (m_playState != Playing)
        m_playState = StartPending;
}

void AugmentationSlot::resetAndDeactivate() {
    m_active = 0;
    // Without an augmentation the play state stays as it is, and one already in Reset is not reset
    // twice.
    if (m_augmentation && m_playState != Reset) {
        m_augmentation->reset();
        m_playState = Reset;
    }
}

void AugmentationSlot::pause() {
    if (!m_augmentation)
        return;
    m_augmentation->pause();
    m_playState = Paused;
}

// An active, empty slot with no job under way loads by itself. Otherwise the request flag decides,
// which is how a hidden slot gets loaded ahead of being shown.
bool AugmentationSlot::shouldLoad() const {
    if (m_loadFailures > 0 && m_drawingActive)
        return false; // waiting for its retry
    if (m_active && !m_augmentation && !m_drawingActive)
        return true;
    return m_loadRequested;
}

void AugmentationSlot::unloadIfInactive() {
    if (m_active || !m_augmentation)
        return;
    // Cleared along with the augmentation, or shouldLoad would take a load to be under way when
    // the slot is next activated.
    m_drawingActive = false;
    m_augmentation.reset();
}

bool AugmentationSlot::noteLoadFailure(double now) {
    if (m_loadFailures > MaxLoadRetries)
        return false; // already given up
    // With three retries, failures one to three return false and set a retry time, so a failure at
    // 10 s waits until 15 s. The fourth returns true, once, and later ones stop at the check
    // above.
    ++m_loadFailures;
    m_retryAt = now + LoadRetryDelay;
    return m_loadFailures > MaxLoadRetries;
}

bool AugmentationSlot::releaseFailedLoad(double now) {
    if (m_loadFailures == 0 || m_loadFailures > MaxLoadRetries || !m_drawingActive || m_augmentation ||
        now < m_retryAt)
        return false;
    // Only the mark of a running load is removed. The failure count stays, so the next failure
    // continues towards the limit.
    m_drawingActive = false;
    return true;
}

bool AugmentationSlot::isRunning() const {
    return m_active && m_augmentation && (m_playState == Playing || m_playState == Paused);
}

// A paused or reset slot that has its augmentation needs no placeholder, even if the augmentation
// is not ready.
bool AugmentationSlot::needsPlaceholder() const {
    if (!m_active)
        return false;
    if (!m_augmentation)
        return true;
    if (m_playState == Playing || m_playState == StartPending)
        return !m_augmentation->isReady();
    return false;
}

bool AugmentationSlot::shouldDraw(int32_t view, int32_t attached) const {
    return (view == -1 || view == m_glViewNumber) && attached == m_attached && isRunning();
}

int AugmentationSlot::drawKind(bool /*offscreen*/) const {
    if (!m_overlay || m_overlay->type == 11 || m_overlay->type == 13)
        return 1;
    // A web page is drawn by the GL thread too (its latest picture on its quad), so its GL view has drawn.
    return 0;
}

bool AugmentationSlot::wantsCameraFrames() const { return m_augmentation && m_augmentation->wantsCameraFrames(); }

void AugmentationSlot::startWhenReady() {
    if (!m_active || !m_augmentation || m_failed)
        return;
    // The first call only prepares GL and returns, so starting takes at least one more call, and
    // more while isReady is false.
    if (!m_glPrepared) {
        m_augmentation->ensureGLInitialised();
        m_glPrepared = 1;
        return;
    }
    if (m_playState == StartPending && m_augmentation->isReady()) {
        m_augmentation->start();
        m_playState = Playing;
    }
}

// A recoverable error leaves the slot as it is; any other runtime error stops it for good. Either is rethrown for
// the list to log.
template <class Work> void AugmentationSlot::guarded(Work&& work) {
    // A recoverable error must be caught first so it does not set m_failed. Nothing clears that
    // flag, so once set, update, draw and startWhenReady all skip the slot.
    try {
        work();
    } catch (const augmentations::augmentation_recoverable_error&) {
        throw;
    } catch (const std::runtime_error&) {
        m_failed = 1;
        throw;
    }
}

void AugmentationSlot::update(double time, double position, const vision::tracking::GameTracker* gameTracker) {
    if (m_failed || !m_augmentation)
        return;
    guarded([&] {
        // The position is reported before update, and a camera frame follows only if the
        // augmentation wants it and the tracker has a result.
        m_augmentation->reportPlaybackPosition(time, position);
        m_augmentation->update(time);
        if (gameTracker && m_augmentation->wantsCameraFrames() && gameTracker->hasResult())
            m_augmentation->onCameraFrame(*gameTracker, time);
    });
}

void AugmentationSlot::draw(const augmentations::SE3d& pose, const augmentations::Matrix4d& projection,
                            bool offscreen) {
    if (m_failed || !m_augmentation)
        return;
    guarded([&] { m_augmentation->draw(pose, projection, offscreen); });
}

} // namespace orvanta::lumora

#pragma once

// The place of one link of a tracked nimbo in the drawing: the link, its overlay once known, the augmentation once
// loaded, and the flags that decide whether it is shown, started, paused, drawn, loaded or given up. Used only on
// the graphics thread (loader results are handed over there), so it has no lock.

#include "core/augmentations/augmentation.h"
#include "core/lumora/worldmodel/contentrecords.h"

#include <memory>
#include <string>

namespace orvanta::vision::tracking {
class GameTracker;
}

namespace orvanta::lumora {

enum SlotPlayState : int32_t { Reset = 0, Playing = 1, Paused = 2, StartPending = 3 };

class AugmentationSlot {
public:
    // A failed load is tried again after this long, this many times; then the slot gives up for good.
    static constexpr double LoadRetryDelay = 5.0;
    static constexpr int MaxLoadRetries = 3;

    AugmentationSlot(std::shared_ptr<const Overlay> overlay, std::shared_ptr<const NimboLink> link);
    AugmentationSlot(const AugmentationSlot&) = delete;
    AugmentationSlot& operator=(const AugmentationSlot&) = delete;

    void setOverlay(const std::shared_ptr<const Overlay>& overlay);
    void setAugmentation(const std::shared_ptr<augmentations::Augmentation>& augmentation);

    std::shared_ptr<const Overlay> getOverlay() const { return m_overlay; }
    std::shared_ptr<const NimboLink> getLink() const { return m_link; }
    std::shared_ptr<augmentations::Augmentation> getAugmentation() const { return m_augmentation; }
    const std::string& getLinkId() const;

    int32_t getGLViewNumber() const { return m_glViewNumber; }
    void setGLViewNumber(int32_t view) { m_glViewNumber = view; }
    bool isActive() const { return m_active != 0; }
    bool isAttached() const { return m_attached != 0; }
    bool isFailed() const { return m_failed != 0; }
    SlotPlayState getPlayState() const { return m_playState; }

    void activate();
    void deactivate() { m_active = 0; }
    void resetAndDeactivate();
    void pause();

    bool isDrawingActive() const { return m_drawingActive; }
    void activateDrawing() {
        m_drawingActive = true;
        m_loadRequested = false;
    }
    bool isLoadRequested() const { return m_loadRequested; }
    void setLoadRequested(bool requested) { m_loadRequested = requested; }
    bool shouldLoad() const;
    void unloadIfInactive();

    // A load job for the slot ended without an augmentation at time now. Returns true when the slot has now used
    // up its retries (the caller reports the permanent failure).
    bool noteLoadFailure(double now);
    // Gives up loading for good (a permanent failure was already reported).
    void giveUpLoading() { m_loadFailures = MaxLoadRetries + 1; }
    // When a failed load's retry time has come, the slot may be loaded again; true when it was released so.
    bool releaseFailedLoad(double now);
    int loadFailures() const { return m_loadFailures; }

    bool isRunning() const;
    bool needsPlaceholder() const;
    bool shouldDraw(int32_t view, int32_t attached) const;
    // 0 GL content (a web page's picture too), 1 nothing of its own.
    int drawKind(bool offscreen) const;
    bool wantsCameraFrames() const;

    void startWhenReady();
    void update(double time, double position, const vision::tracking::GameTracker* gameTracker);
    void draw(const augmentations::SE3d& pose, const augmentations::Matrix4d& projection, bool offscreen);

private:
    template <class Work> void guarded(Work&& work);

    std::shared_ptr<const Overlay> m_overlay;
    std::shared_ptr<const NimboLink> m_link;
    std::shared_ptr<augmentations::Augmentation> m_augmentation;
    int32_t m_attached;
    int32_t m_active;
    int32_t m_glPrepared = 0;
    SlotPlayState m_playState = StartPending;
    int32_t m_failed = 0;
    int32_t m_glViewNumber = 0;
    bool m_drawingActive = false;
    bool m_loadRequested = false;
    int m_loadFailures = 0;
    double m_retryAt = 0;
};

using AugmentationSlotPtr = std::shared_ptr<AugmentationSlot>;

} // namespace orvanta::lumora

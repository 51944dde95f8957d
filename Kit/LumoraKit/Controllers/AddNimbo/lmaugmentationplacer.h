#pragma once
// Moves, scales and turns the one movable overlay that the tracker shows on a trained picture, from the gestures on
// the view that draws it: a one-finger pan, a two-finger pinch and a two-finger rotation, each passed to the tracker
// in camera-image pixels. Used by the placement step and the overlay details panel. Main thread only.

#include <memory>
#include <vector>

#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "platform/ui/view.h"

class LMAugmentationPlacer;
class LMPlacementTracker;
class LMTrackingView;

class LMAugmentationPlacerDelegate {
public:
    virtual ~LMAugmentationPlacerDelegate() = default;
    virtual void augmentationPlacerDidStartInteraction(LMAugmentationPlacer&) {}
    virtual void augmentationPlacerDidEndInteraction(LMAugmentationPlacer&) {}
};

class LMAugmentationPlacer {
public:
    // Adds the pan (one finger at most), pinch and rotation recognisers to the tracking view.
    LMAugmentationPlacer(std::shared_ptr<LMPlacementTracker> tracker, std::shared_ptr<LMTrackingView> trackingView);
    // Takes its recognisers off the tracking view again.
    ~LMAugmentationPlacer();
    LMAugmentationPlacer(const LMAugmentationPlacer&) = delete;
    LMAugmentationPlacer& operator=(const LMAugmentationPlacer&) = delete;

    const std::shared_ptr<LMPlacementTracker>& tracker() const { return m_tracker; }
    const std::shared_ptr<LMTrackingView>& trackingView() const { return m_trackingView; }
    // Pan, pinch, rotation, in that order.
    const std::vector<std::shared_ptr<platform::ui::GestureRecognizer>>& gestureRecognizers() const {
        return m_gestureRecognizers;
    }
    std::weak_ptr<LMAugmentationPlacerDelegate> delegate;

    // Shows the overlay as the tracker's movable augmentation: at its preview anchors when allowed and it has them,
    // else with its rotation and aspect ratio (-1 when unknown). Nothing for a null overlay.
    void setupTrackerWithAccessoryWithPitchAllowUsePreviewAnchors(const std::shared_ptr<LKOverlay>& overlay, int pitch,
                                                                  bool allowUsePreviewAnchors);
    // The aspect ratio the overlay is placed with: height over width from its size, else from its thumbnail (not for
    // a three-dimensional model), inverted for an odd number of quarter turns; -1 when unknown.
    static float aspectRatioForOverlay(LKOverlay& overlay);

    void didPan(platform::ui::GestureRecognizer& recognizer);
    void pinched(platform::ui::GestureRecognizer& recognizer);
    void didRotate(platform::ui::GestureRecognizer& recognizer);
    void notifyDelegateOfInteractions(platform::ui::GestureRecognizer& recognizer);

private:
    std::shared_ptr<LMPlacementTracker> m_tracker;
    std::shared_ptr<LMTrackingView> m_trackingView;
    std::vector<std::shared_ptr<platform::ui::GestureRecognizer>> m_gestureRecognizers;
    std::shared_ptr<LMAugmentationPlacer*> m_target;
};

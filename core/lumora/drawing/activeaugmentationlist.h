#pragma once

// What is shown over one tracked world: the slots of its nimbo's plain links (ascending layer), two loading
// placeholders standing in for content that is not ready, and the nimbo's named assets. Updated and drawn on the
// graphics thread; reports changes of its running set to the tracker callbacks.
//
// The mutex guards only the slot vector. update and draw copy it and call augmentations unlocked; forEachSlot,
// forEachSlotWithLinkId, getFirstAugmentation and dispatchTouchEvent hold it while they call out, so those callees
// must not call a locking operation of the same list.

#include "core/augmentations/augmentationloadingplaceholder.h"
#include "core/lumora/drawing/augmentationslot.h"
#include "core/lumora/drawing/trackerevents.h"
#include "core/lumora/worldmodel/assetmanager.h"

#include <string>
#include <utility>
#include <vector>

namespace orvanta::augmentations {
class TouchEventBase;
}

namespace orvanta::lumora {

class AugmentationSlotCallback {
public:
    virtual ~AugmentationSlotCallback() = default;
    virtual void operator()(AugmentationSlot& slot) = 0;
};

class ActiveAugmentationList {
public:
    explicit ActiveAugmentationList(std::string worldId);
    ~ActiveAugmentationList();
    ActiveAugmentationList(const ActiveAugmentationList&) = delete;
    ActiveAugmentationList& operator=(const ActiveAugmentationList&) = delete;

    // Empties the list; GL resources of its augmentations and placeholders are released, so call it on the
    // graphics thread.
    void clear();
    void setSlots(const std::vector<AugmentationSlotPtr>& slots, const Vector3d& p0, const Vector3d& p1,
                  const Vector3d& p2);
    void addAssets(const std::vector<NimboLinkPtr>& links) { m_assetManager.addAssets(links); }
    std::vector<AugmentationSlotPtr> getSlots() const;
    std::shared_ptr<augmentations::Augmentation> getFirstAugmentation() const;
    void forEachSlot(AugmentationSlotCallback& callback);
    void forEachSlotWithLinkId(AugmentationSlotCallback& callback, const std::string& linkId);
    void dispatchTouchEvent(const augmentations::TouchEventBase& touch, int32_t attached);

    // True when some running augmentation wants camera frames.
    bool update(double time, double position, const vision::tracking::GameTracker* gameTracker);
    // True when something was drawn.
    bool draw(const augmentations::SE3d& pose, const augmentations::Matrix4d& projection, int32_t view,
              int32_t attached);
    // Asks for loading along the start chains of the shown links, one level at a time, and lets go of the
    // augmentations of inactive slots that no chain reaches.
    void doAutomaticLoading();

    AssetManager& getAssetManager() { return m_assetManager; }
    const std::string& getNimboId() const;
    const std::string& getWorldId() const { return m_worldId; }
    void addTrackerCallback(TrackerCallback* callback) { m_trackerCallbacks.push_back(callback); }
    const std::vector<std::pair<std::string, std::string>>& reportedStates() const { return m_reportedStates; }

    // Assigned directly by the core tracker and the augmentation store.
    int32_t m_highestGLView = 0;
    std::shared_ptr<Nimbo> m_nimbo;

private:
    void collectStartLinkTargets(const augmentations::CallToActionPtr& action,
                                 std::vector<AugmentationSlotPtr>& remaining, std::vector<AugmentationSlotPtr>& level,
                                 int depth);
    void handleError(const std::exception& error, const std::string& text, augmentations::Augmentation* poster,
                     const std::string& eventId, bool withId);

    mutable vision::Mutex m_mutex;
    std::string m_worldId;
    std::vector<std::pair<std::string, std::string>> m_reportedStates;
    std::vector<TrackerCallback*> m_trackerCallbacks;
    std::vector<AugmentationSlotPtr> m_slots;
    augmentations::AugmentationLoadingPlaceholder m_placeholder;
    augmentations::AugmentationLoadingPlaceholder m_smallPlaceholder; // half size, centred
    AssetManager m_assetManager;
};

} // namespace orvanta::lumora

#pragma once
// What the data layer asks of the tracker's content stores. The tracker bridge implements it; until the engine is
// loaded an operation has none, and its store calls do nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"

class TrackerDataSource;

class LMTrackerContentStores {
public:
    virtual ~LMTrackerContentStores() = default;

    virtual void addNimbo(const LMNimbo& nimbo) = 0;
    virtual void addModel(const LKTrigger& trigger) = 0;
    virtual void addOverlay(const LKOverlay& overlay) = 0;
    virtual void deleteNimbo(const std::string& nimboId) = 0;
    virtual void deleteWorld(const std::string& worldId) = 0;
    virtual void deleteOverlay(const std::string& overlayId) = 0;
    // The stored nimbo, or null.
    virtual std::shared_ptr<LMNimbo> getNimboWithId(const std::string& nimboId) = 0;
    virtual std::vector<std::shared_ptr<LMNimbo>> getNimbosWithOverlayId(const std::string& overlayId) = 0;
    // What the stores hold, for the nimbo sync to send as known: the trigger models, the nimbos, the overlay ids of
    // one nimbo's links, and every overlay id with its revision.
    virtual std::vector<std::shared_ptr<LKTrigger>> getModels() = 0;
    virtual std::vector<std::shared_ptr<LMNimbo>> getNimbos() = 0;
    virtual std::set<std::string> getOverlayIdsForNimboId(const std::string& nimboId) = 0;
    virtual std::map<std::string, std::string> getOverlaysWithRevision() = 0;
    virtual void invalidateCacheForNimbo(const std::string& nimboId) = 0;
    // How much of a nimbo's augmentation data is on the phone: 0 nothing known of the nimbo or its trigger, 2 some
    // still missing, 3 all there. A store without an engine knows nothing.
    virtual int getDownloadStatus(const std::string& /*nimboId*/) { return 0; }

    // Augmentation data the data layer fetched or found for an overlay (a tar archive unless tarred is false).
    virtual void insertDataForOverlayWithRevisionTarred(const std::vector<std::uint8_t>& data,
                                                        const std::string& overlayId, const std::string& revision,
                                                        bool tarred) = 0;
    virtual void insertDataFromFileForOverlayWithRevisionTarred(const std::string& path, const std::string& overlayId,
                                                                const std::string& revision, bool tarred) = 0;
    virtual void insertEmptyDataForOverlayWithRevision(const std::string& overlayId, const std::string& revision) = 0;
    // The data cannot be had now; the engine may ask again.
    virtual void failedToGetDataForAugmentation(const std::string& overlayId) = 0;
    virtual void preloadAugmentations() = 0;
    // Asks the engine for the data of one overlay ahead of need; true when a request for it was made.
    virtual bool preloadAugmentation(const std::string& /*overlayId*/) { return false; }
    // The engine's rating of a trigger image (0, 1 or 2); none when it cannot rate.
    virtual std::optional<int> assessImage(const std::vector<std::uint8_t>& /*rgba*/, int /*width*/, int /*height*/) {
        return std::nullopt;
    }

    // Where the engine's requests for data it lacks go (not owned; null: nowhere). A store without an engine asks
    // for nothing and ignores it.
    virtual void setDataSource(TrackerDataSource* /*dataSource*/) {}
};

#pragma once

// Read-only access to the link records that earlier versions kept under
// D/links (one record per link, each carrying its nimbo's and overlay's data),
// for the one-time conversion into the nimbo and overlay stores.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lumora/worldmodel/contentrecords.h"
#include "vision/visualtracking/common/thread.h"

namespace orvanta::lumora {

class AugmentationLink {
public:
    // Trigger 9 is the legacy time trigger: std::logic_error.
    void addCallToAction(CallToActionPtr action, int trigger);
    void addCallToActionTime(CallToActionPtr action, double time);
    void setAttachment(const LinkAttachment& attachment) { this->attachment = attachment; }

    std::string id;
    std::string worldId;
    std::string overlayId;
    int32_t layer = 0;
    std::string nimboRevision;
    int32_t type = 0; // runtime overlay type code
    std::string augDataURL;
    std::string augDataStreamingURL;
    std::vector<Vector3d> anchorPoints;
    std::map<int32_t, std::vector<CallToActionPtr>> callToActions;
    std::map<double, std::vector<CallToActionPtr>> timedCallToActions;
    bool loops = true;
    bool noPreload = false;
    bool hideOnStart = false;
    bool fadeOnStart = true;
    bool hasLocalData = false;
    bool hasUnitSquareAnchorPoints = false;
    int32_t priority = 50;
    std::string nimboId;
    std::string partition;
    int32_t weight = 1;
    std::optional<LinkAttachment> attachment;
};

using AugmentationLinkPtr = std::shared_ptr<const AugmentationLink>;

// Reads and converts one record file. Conversion failures are
// std::runtime_error; malformed bytes raise Thrift's exceptions.
AugmentationLinkPtr readAugmentationLink(const std::string& path);

class AugmentationLinkStore {
public:
    class IterationCallback {
    public:
        virtual ~IterationCallback() = default;
        virtual void operator()(const AugmentationLinkPtr& link) = 0;
    };

    // Loads every record; bad ones are logged (code 40002) and skipped.
    AugmentationLinkStore(const std::string& root, bool clear);

    // Ascending link id, under the store's lock.
    void iterate(IterationCallback& callback);

private:
    std::string m_root;
    std::map<std::string, AugmentationLinkPtr> m_links;
    vision::Mutex m_mutex;
};

} // namespace orvanta::lumora

#pragma once

// The nimbo being created, handed by reference through the steps of the create flow: the library sets the overlay
// (and the privacy), the capture step the training image and the location and clears the trigger id, the placement
// step the anchor points and the trigger id, the details step the name, privacy and channel. Main thread only.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "platform/ui/graphics.h"

class LMAddNimboDetails {
public:
    const std::shared_ptr<LKOverlay>& overlay() const { return m_overlay; }
    void setOverlay(std::shared_ptr<LKOverlay> overlay) { m_overlay = std::move(overlay); }
    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }
    const std::optional<std::string>& channelId() const { return m_channelId; }
    void setChannelId(std::optional<std::string> channelId) { m_channelId = std::move(channelId); }
    const std::optional<std::string>& triggerId() const { return m_triggerId; }
    void setTriggerId(std::optional<std::string> triggerId) { m_triggerId = std::move(triggerId); }
    const std::optional<LKLocation>& location() const { return m_location; }
    void setLocation(std::optional<LKLocation> location) { m_location = std::move(location); }
    // The overlay's anchor points in server units (x, y, z each).
    const std::vector<std::array<double, 3>>& anchorpoints() const { return m_anchorpoints; }
    void setAnchorpoints(std::vector<std::array<double, 3>> points) { m_anchorpoints = std::move(points); }
    const std::shared_ptr<platform::ui::Image>& trainingImage() const { return m_trainingImage; }
    void setTrainingImage(std::shared_ptr<platform::ui::Image> image) { m_trainingImage = std::move(image); }
    // 0 private, 1 public.
    int privacy() const { return m_privacy; }
    void setPrivacy(int privacy) { m_privacy = privacy; }

private:
    std::shared_ptr<LKOverlay> m_overlay;
    std::string m_name;
    std::optional<std::string> m_channelId;
    std::optional<std::string> m_triggerId;
    std::optional<LKLocation> m_location;
    std::vector<std::array<double, 3>> m_anchorpoints;
    std::shared_ptr<platform::ui::Image> m_trainingImage;
    int m_privacy = 0;
};

#pragma once
// The decoded form of a model's thumbnail bytes. Bytes are decoded on the first read and once per distinct bytes,
// a failure included: damaged or hostile bytes cost one decode and one log line, and are left as they are.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/graphics.h"

class LKThumbnailCache {
public:
    // The largest thumbnail decoded, in pixels (16 MB decoded). The service's thumbnails and icons are a few
    // hundred pixels a side and the pictures behind them at most half a million pixels; a map or a list holds
    // hundreds of models, each keeping its image, so the general image limit would let one reply ask for gigabytes.
    static constexpr std::uint64_t kMaxThumbnailPixels = std::uint64_t(4) << 20;

    enum class Policy {
        // Once an image is decoded it stays, whatever bytes come later (channels, triggers).
        HoldFirstImage,
        // The image always shows the current bytes: other bytes drop it (nimbos, overlays).
        FollowData,
    };

    // The image of data, decoding it when this cache holds none for it. `owner` names the model in the log line
    // of a failed decode.
    std::shared_ptr<platform::ui::Image> image(const std::optional<std::vector<std::uint8_t>>& data, Policy policy,
                                               const std::string& owner);
    // Holds image as the decoded form of source (none: the image stands on its own).
    void hold(std::shared_ptr<platform::ui::Image> image, std::optional<std::vector<std::uint8_t>> source);
    // A different image becomes the held one and its PNG encoding replaces data (none for no image); the held
    // image itself changes nothing.
    void replaceImageAndData(std::shared_ptr<platform::ui::Image> image, std::optional<std::vector<std::uint8_t>>& data);

private:
    std::shared_ptr<platform::ui::Image> m_image;
    // The bytes m_image (or a failure) came from; kept while the policy needs to compare.
    std::optional<std::vector<std::uint8_t>> m_source;
    bool m_decoded = false;
};

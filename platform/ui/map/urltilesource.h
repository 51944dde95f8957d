#pragma once

// Map tiles loaded over https from a tile server's "{base}/tiles/{z}/{x}/{y}.png", trusting only a pinned anchor
// certificate. A tile that fails, is not a PNG or is too large gives no picture and one log line: the map leaves
// it blank.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/map/mapview.h"

namespace platform {
class Certificate;
}

namespace platform::ui {

class URLTileSource : public TileSource, public std::enable_shared_from_this<URLTileSource> {
public:
    // baseURL without the trailing slash ("https://tiles.lumora.test:8443"); anchorDER the pinned CA (none: the
    // system's anchors).
    URLTileSource(std::string baseURL, std::optional<std::vector<std::uint8_t>> anchorDER);
    // Gives up the tiles still loading: each is answered blank on the run loop.
    ~URLTileSource() override;
    void requestTile(int zoom, int x, int y, Completion completion) override;

    // Limits on what a tile may be.
    static constexpr std::size_t kMaximumTileBytes = 1 << 20;
    static constexpr std::uint64_t kMaximumTilePixels = 512 * 512;
    static constexpr double kTimeout = 15;

    // The tile's bytes as a picture, or null with why (for the log line).
    static std::shared_ptr<Image> decodeTile(const std::vector<std::uint8_t>& bytes, std::string& why);
    // Loads that ended, and those that gave no picture; loads under way.
    std::size_t finishedCount() const { return m_finished; }
    std::size_t loadingCount() const { return m_started - m_finished; }
    std::size_t failedCount() const { return m_failed; }

    std::shared_ptr<Certificate> anchor() const { return m_anchor; }
    const std::string& baseURL() const { return m_base; }

private:
    struct Load;
    friend struct Load;
    void done(bool ok) {
        ++m_finished;
        m_failed += ok ? 0 : 1;
    }
    std::string m_base;
    std::shared_ptr<Certificate> m_anchor;
    std::size_t m_started = 0, m_finished = 0, m_failed = 0;
    // The loads asked for; those still under way keep themselves alive.
    std::vector<std::weak_ptr<Load>> m_loads;
};

} // namespace platform::ui

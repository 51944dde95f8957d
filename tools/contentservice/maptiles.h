#pragma once

// Generated map tiles for the map views' tests and the demo: a plain 256 x 256 picture per zoom, column and row,
// the same bytes every time, made without any network.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumora::contentservice {

constexpr int kMaximumTileZoom = 19;

// The PNG of a tile, or none when the address is outside the world at that zoom.
std::optional<std::vector<std::uint8_t>> generatedMapTile(int zoom, int x, int y);
// A path "/tiles/{z}/{x}/{y}.png" read into its numbers; none for any other path.
std::optional<std::vector<std::uint8_t>> generatedMapTileForPath(const std::string& path);

} // namespace lumora::contentservice

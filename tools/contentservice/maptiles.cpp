/*
 * Draws a map tile as a PNG from its zoom, column and row alone, so the same address gives the
 * same picture. A tile's path is checked and split by a regular expression and its numbers go to
 * the generator, which refuses addresses outside the map.
 */
#include "tools/contentservice/maptiles.h"

#include <regex>

#include "tools/contentservice/seed.h"

namespace lumora::contentservice {

std::optional<std::vector<std::uint8_t>> generatedMapTile(int zoom, int x, int y) {
    if (zoom < 0 || zoom > kMaximumTileZoom)
        return std::nullopt;
    // The map is 2^zoom tiles wide and high: at zoom 3 columns and rows run from 0 to 7.
    const long long side = 1LL << zoom;
    if (x < 0 || y < 0 || x >= side || y >= side)
        return std::nullopt;
    // Land in a shade that changes from tile to tile, streets every 64 pixels, a thin border: enough to see the
    // map move and to tell neighbouring tiles apart.
    constexpr int kSize = 256;
    const unsigned mix = static_cast<unsigned>(x * 73856093u ^ y * 19349663u ^ zoom * 83492791u);
    // The remainders keep the shades within a byte: red 214 to 233, green 226 to 241, blue 196 to
    // 215.
    const std::uint8_t r = static_cast<std::uint8_t>(214 + mix % 20), g = static_cast<std::uint8_t>(226 + (mix >> 5) % 16),
                       b = static_cast<std::uint8_t>(196 + (mix >> 9) % 20);
    std::vector<std::uint8_t> pixels(kSize * kSize * 3);
    for (int py = 0; py < kSize; ++py)
        for (int px = 0; px < kSize; ++px) {
            std::uint8_t* p = &pixels[(py * kSize + px) * 3];
            const bool street = (px % 64) < 3 || (py % 64) < 3;
            const bool border = px == 0 || py == 0;
            p[0] = border ? 150 : street ? 255 : r;
            p[1] = border ? 150 : street ? 255 : g;
            p[2] = border ? 150 : street ? 250 : b;
        }
    return encodePng(kSize, kSize, 3, pixels);
}

std::optional<std::vector<std::uint8_t>> generatedMapTileForPath(const std::string& path) {
    // At most seven digits, so std::stoi can't overflow an int.
    static const std::regex tile(R"(/tiles/([0-9]{1,2})/([0-9]{1,7})/([0-9]{1,7})\.png)");
    std::smatch m;
    if (!std::regex_match(path, m, tile))
        return std::nullopt;
    return generatedMapTile(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]));
}

} // namespace lumora::contentservice

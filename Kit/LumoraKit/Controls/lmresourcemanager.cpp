/*
 * Finds the folder of the kit's images, loads PNGs from it by bare name, and measures the distance
 * between two coordinates. The folder override and the image cache are function-local statics,
 * built on first use and shared by all callers. Changing the folder empties the cache, so no
 * picture from the old folder is served afterwards.
 */
#include "Kit/LumoraKit/Controls/lmresourcemanager.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

std::string& overridePath() {
    static std::string path;
    return path;
}

std::map<std::string, std::shared_ptr<platform::ui::Image>>& imageCache() {
    static std::map<std::string, std::shared_ptr<platform::ui::Image>> cache;
    return cache;
}

} // namespace

// Haversine formula on a sphere, with the radius in metres: one degree of latitude comes to about
// 111,195 m.
double CLLocation::distanceFromLocation(const CLLocation& other) const {
    constexpr double kEarthRadius = 6371008.8;
    const double toRadians = M_PI / 180;
    const double dLat = (other.latitude - latitude) * toRadians, dLon = (other.longitude - longitude) * toRadians;
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(latitude * toRadians) * std::cos(other.latitude * toRadians) * std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * kEarthRadius * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

std::string LMResourceManager::resourceBundlePath() {
    if (!overridePath().empty())
        return overridePath();
    // A variable set to an empty string counts as unset and falls through to the build's folder.
    if (const char* env = std::getenv("LUMORA_UI_ASSETS"); env && *env)
        return env;
    return LUMORA_UI_ASSETS_DIR;
}

void LMResourceManager::setResourceBundlePath(const std::string& path) {
    overridePath() = path;
    imageCache().clear();
}

std::shared_ptr<platform::ui::Image> LMResourceManager::imageNamed(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos)
        return nullptr;
    auto& cache = imageCache();
    if (auto it = cache.find(name); it != cache.end())
        return it->second;
    const std::string path = resourceBundlePath() + "/" + name + ".png";
    std::error_code error;
    // The error_code overload reports a failed check without throwing. A miss is cached as null
    // too, so a file added later stays unseen until setResourceBundlePath clears the cache.
    auto image = std::filesystem::is_regular_file(path, error) ? platform::ui::Image::loadPNG(path) : nullptr;
    cache[name] = image;
    return image;
}

std::string LMResourceManager::localizedString(const std::string& key) { return key; }

LMLocationManager& LMLocationManager::sharedManager() {
    static LMLocationManager manager;
    return manager;
}

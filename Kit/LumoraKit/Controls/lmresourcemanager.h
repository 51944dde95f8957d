#pragma once

// Stand-ins for the data layer's resource bundle and location manager, with what the toolkit asks of them: named
// images and user texts from the kit's bundle, and the user's latest location. The data layer replaces them.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/graphics.h"

// A place on the earth in degrees.
struct CLLocation {
    double latitude = 0;
    double longitude = 0;
    // The great-circle distance in metres.
    double distanceFromLocation(const CLLocation& other) const;
};

class LMResourceManager {
public:
    // The folder of the kit's images: LUMORA_UI_ASSETS when set, else the one the build drew.
    static std::string resourceBundlePath();
    // The image of that name (without ".png"), or null when the bundle has none. Loaded once.
    static std::shared_ptr<platform::ui::Image> imageNamed(const std::string& name);
    // The bundle's text for key, or key itself when the bundle has no entry (it has none yet).
    static std::string localizedString(const std::string& key);
    // For tests: the folder to read images from (empty: the default), dropping the cache.
    static void setResourceBundlePath(const std::string& path);
};

class LMLocationManager {
public:
    static LMLocationManager& sharedManager();
    const std::optional<CLLocation>& location() const { return m_location; }
    void setLocation(std::optional<CLLocation> location) { m_location = location; }

private:
    std::optional<CLLocation> m_location;
};

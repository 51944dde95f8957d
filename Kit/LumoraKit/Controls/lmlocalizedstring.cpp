#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"

#include <memory>
#include <mutex>

#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"

std::string LMLocalizedString(const std::string& englishText) {
    // One bundle object while the bundle stays where it is, so its parsed tables are kept between look-ups.
    static std::mutex mutex;
    static std::shared_ptr<platform::Bundle> bundle;
    const std::string path = LMResourceManager::bundlePath();
    std::shared_ptr<platform::Bundle> current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!bundle || bundle->bundlePath() != path)
            bundle = LMResourceManager::resourceBundle();
        current = bundle;
    }
    return current ? current->localizedStringForKeyValueTable(englishText, "") : englishText;
}

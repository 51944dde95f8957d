/*
 * Builds an action's error with code 0; without a description its info stays an empty object.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmdataaction.h"

platform::Error LMActionError(const std::string& domain, const std::string& description) {
    nlohmann::json info = nlohmann::json::object();
    if (!description.empty())
        info["description"] = description;
    return platform::Error{domain, 0, info};
}

#pragma once
// What the organizer's screens read of the actions they start: the success notices they follow and the items and
// channels an action's result holds.

#include <any>
#include <memory>
#include <vector>

#include "Kit/shared/LMTracker/Models/lkchannel.h"

namespace lmorganizer {

inline constexpr const char* kSyncChannelsSucceeded = "LMActionSyncChannels_SUCCESS";
inline constexpr const char* kChangeSubscriptionsSucceeded = "LMActionChangeSubscriptions_SUCCESS";
inline constexpr const char* kChangePrivacySucceeded = "LMActionChangeChannelPrivacy_SUCCESS";
inline constexpr const char* kLogoutSucceeded = "LKActionLogoutUser_SUCCESS";

// The item as a T, or null when it holds something else.
template <class T> std::shared_ptr<T> itemAs(const std::any& item) {
    const auto* value = std::any_cast<std::shared_ptr<T>>(&item);
    return value ? *value : nullptr;
}

// The channels of a result that is a list of them; none for anything else.
inline std::vector<std::shared_ptr<LKChannel>> channelsOf(const std::any& result) {
    if (const auto* list = std::any_cast<std::vector<std::shared_ptr<LKChannel>>>(&result))
        return *list;
    return {};
}

} // namespace lmorganizer

/*
 * Turns a JSON rating object into a like count and a liked flag, with defaults for values that do
 * not fit.
 */
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"

#include <cmath>
#include <limits>

std::shared_ptr<LMLikeDetails> LMLikeDetails::detailsWithJSONDictionary(const nlohmann::json& dictionary) {
    if (!dictionary.is_object())
        return nullptr;
    auto details = std::make_shared<LMLikeDetails>();
    if (auto it = dictionary.find("score"); it != dictionary.end() && it->is_number()) {
        const double score = it->get<double>();
        // Converting a double outside the target's range is undefined, hence the checks: -2 leaves
        // 0, 3.9 gives 3 and 5e9 is capped at 4294967295.
        if (std::isfinite(score) && score > 0)
            details->numberOfLikes = score >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                                         ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(score);
    }
    if (auto it = dictionary.find("liked"); it != dictionary.end())
        details->likedByUser = it->is_boolean() ? it->get<bool>() : (it->is_number() && it->get<double>() != 0);
    return details;
}

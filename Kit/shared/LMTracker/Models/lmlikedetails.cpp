#include "Kit/shared/LMTracker/Models/lmlikedetails.h"

#include <cmath>
#include <string>

std::shared_ptr<LMLikeDetails> LMLikeDetails::detailsWithJSONDictionary(const nlohmann::json& dictionary) {
    auto details = std::make_shared<LMLikeDetails>();
    if (!dictionary.is_object())
        return details;
    if (auto it = dictionary.find("score"); it != dictionary.end()) {
        double score = -1;
        if (it->is_number())
            score = it->get<double>();
        else if (it->is_string()) {
            try {
                std::size_t used = 0;
                const std::string text = it->get<std::string>();
                score = std::stod(text, &used);
                if (used != text.size())
                    score = -1;
            } catch (const std::exception&) {
            }
        }
        // A count outside the unsigned 32-bit range is not a count: read as none.
        if (std::isfinite(score) && score >= 0 && score <= 4294967295.0)
            details->numberOfLikes = static_cast<std::uint32_t>(score);
    }
    if (auto it = dictionary.find("liked"); it != dictionary.end()) {
        if (it->is_boolean())
            details->likedByUser = it->get<bool>();
        else if (it->is_number())
            details->likedByUser = it->get<double>() != 0;
        else if (it->is_string())
            details->likedByUser = *it == "true" || *it == "YES" || *it == "1";
    }
    return details;
}

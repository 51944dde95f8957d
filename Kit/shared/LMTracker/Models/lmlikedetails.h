#pragma once
// The like count of a nimbo or a channel and whether the user likes it, from the whole reply of a rating query.
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

class LMLikeDetails {
public:
    // "score" as the count and "liked" as the user's own like; absent or unreadable values give 0 and NO.
    static std::shared_ptr<LMLikeDetails> detailsWithJSONDictionary(const nlohmann::json& dictionary);

    std::uint32_t numberOfLikes = 0;
    bool likedByUser = false;
};

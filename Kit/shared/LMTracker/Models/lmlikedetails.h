#pragma once
// The like count of a nimbo or a channel and whether the user likes it, from the service's rating replies.
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

class LMLikeDetails {
public:
    // "score" as an unsigned count and "liked" as a boolean; absent keys give 0 and false. Nothing for a value that
    // is not an object.
    static std::shared_ptr<LMLikeDetails> detailsWithJSONDictionary(const nlohmann::json& dictionary);

    std::uint32_t numberOfLikes = 0;
    bool likedByUser = false;
};

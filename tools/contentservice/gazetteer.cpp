/*
 * Answers a place look-up from a fixed table held in memory. An address passes a length and a
 * UTF-8 check, is normalised, and is then compared with the rows in table order; the first match
 * becomes the JSON reply, with a viewport worked out from its radius. Refusals share one body
 * shape with an empty results list.
 */
#include "tools/contentservice/gazetteer.h"

#include <cmath>

#include "platform/foundation/utf8.h"

namespace lumora::contentservice {

const std::vector<GazetteerPlace>& gazetteerPlaces() {
    // The seed spreads its nimbos over 0.05 degrees about 51.5, -0.12: the square covers their middle.
    static const std::vector<GazetteerPlace> places = {
        {"Lumora Square, London", {"lumora square"}, 51.5, -0.12, 1500},
        {"Greenwich, London", {"greenwich"}, 51.4826, -0.0077, 2500},
        {"London, United Kingdom", {"london"}, 51.5074, -0.1278, 20000},
        {"Munich, Germany", {"munich", "münchen", "muenchen"}, 48.1372, 11.5755, 12000},
        {"Paris, France", {"paris"}, 48.8566, 2.3522, 12000},
        {"New York, United States", {"new york", "nyc"}, 40.7128, -74.0060, 30000},
        {"Tokyo, Japan", {"tokyo", "東京"}, 35.6762, 139.6503, 40000},
        {"Auckland, New Zealand", {"auckland"}, -36.8485, 174.7633, 20000},
    };
    return places;
}

namespace {

// ASCII letters lowered, runs of white space made one space, the ends trimmed; everything else kept as it is.
std::string normalised(const std::string& text) {
    std::string out;
    bool space = false;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space = !out.empty();
            continue;
        }
        // A pending space is written only when another character follows, so white space at the
        // end is dropped: "  lumora   SQUARE " gives "lumora square".
        if (space)
            out += ' ';
        space = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
    return out;
}

nlohmann::json refusal(const char* status, const std::string& message) {
    return {{"status", status}, {"results", nlohmann::json::array()}, {"error_message", message}};
}

// A short quote of what was asked, cut at a character's start.
std::string quoted(const std::string& text) {
    constexpr size_t kLimit = 60;
    if (text.size() <= kLimit)
        return text;
    // Steps back over UTF-8 continuation bytes. With a three-byte character at bytes 59 to 61,
    // byte 60 is a continuation, so the cut moves to 59 and the character is left out whole.
    size_t end = kLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "…";
}

} // namespace

GazetteerReply gazetteerLookup(const std::string& address) {
    if (address.size() > kGazetteerAddressLimit)
        return {400, refusal("INVALID_REQUEST", "The address is too long")};
    // Must come before the 404 below, which quotes the address: the JSON library throws when it
    // serialises a string that is not UTF-8.
    if (!platform::isValidUtf8(address))
        return {400, refusal("INVALID_REQUEST", "The address is not text")};
    const std::string asked = normalised(address);
    if (asked.empty())
        return {400, refusal("INVALID_REQUEST", "Enter an address to look up")};
    // Normalised again because cutting at the comma can leave a space: "munich , bayern" gives
    // "munich ", then "munich". Without a comma the whole text is the head.
    const std::string head = normalised(asked.substr(0, asked.find(',')));
    for (const GazetteerPlace& place : gazetteerPlaces()) {
        bool match = normalised(place.name) == asked;
        // Aliases are compared as stored, so each must already be in normalised form and hold no
        // comma.
        for (const std::string& alias : place.aliases)
            match = match || alias == head;
        if (!match)
            continue;
        // The viewport is the square about the circle, for readers that take a viewport rather than a radius.
        const double dLat = place.radiusMetres / 111195.0;
        // A degree of longitude shrinks with the cosine of the latitude: Munich's 12000 m is about
        // 0.108 degrees of latitude but 0.162 of longitude. Rows must stay clear of the poles,
        // where the cosine nears zero.
        const double dLng = dLat / std::cos(place.latitude * 3.14159265358979323846 / 180);
        nlohmann::json result = {
            {"formatted_address", place.name},
            {"geometry",
             {{"location", {{"lat", place.latitude}, {"lng", place.longitude}}},
              {"radius", place.radiusMetres},
              {"viewport",
               {{"northeast", {{"lat", place.latitude + dLat}, {"lng", place.longitude + dLng}}},
                {"southwest", {{"lat", place.latitude - dLat}, {"lng", place.longitude - dLng}}}}}}}};
        return {200, {{"status", "OK"}, {"results", nlohmann::json::array({result})}}};
    }
    return {404, refusal("ZERO_RESULTS", "No place called \"" + quoted(address) + "\" is known")};
}

} // namespace lumora::contentservice

#pragma once

// The service's gazetteer for the address search of the map screens in tests and the demo: a small table of
// places (the seed's own square among them), each a centre and a radius, looked up by name. The reply has the
// fields of a web geocoding service's results.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::contentservice {

struct GazetteerPlace {
    std::string name;                 // the formatted address
    std::vector<std::string> aliases; // other names, lower case
    double latitude = 0, longitude = 0;
    double radiusMetres = 0;
};

// The places known, the seed's square first.
const std::vector<GazetteerPlace>& gazetteerPlaces();

inline constexpr size_t kGazetteerAddressLimit = 1000; // bytes of an address; longer: 400

struct GazetteerReply {
    int status = 200;
    nlohmann::json body;
};

// The answer to "/geocode?address=<text>": 200 with the place, 404 for an unknown place, 400 for an address that is
// empty, too long or not UTF-8 text. Names match ignoring case, spacing and what follows a comma.
GazetteerReply gazetteerLookup(const std::string& address);

} // namespace lumora::contentservice

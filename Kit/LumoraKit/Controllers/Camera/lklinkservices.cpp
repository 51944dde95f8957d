#include "Kit/LumoraKit/Controllers/Camera/lklinkservices.h"

#include <algorithm>
#include <cctype>

int LKLinkServices::messageURLType(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos)
        return 0;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "mailto")
        return 1;
    if (scheme == "sms")
        return 2;
    return 0;
}

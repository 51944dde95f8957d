#include "core/augmentations/event/calltoaction.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orvanta::augmentations {

bool isPermittedActionUrl(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    // Control characters are dropped or split on by URL parsers, so what the host would open is not what was
    // checked ("java\tscript:", a line break inside).
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* permitted : {"http", "https", "mailto", "sms", "lumora"})
        if (scheme == permitted)
            return true;
    return false;
}

namespace CTA {

namespace {
std::once_flag haveSeededRand;
}

ActionRandom::ActionRandom(std::vector<CallToActionPtr> choices) : m_choices(std::move(choices)) { setPlace(); }

void ActionRandom::setPlace() {
    if (m_choices.empty())
        return;
    std::call_once(haveSeededRand, [] { std::srand(unsigned(std::time(nullptr))); });
    m_place = int(unsigned(std::rand()) % m_choices.size());
}

CallToActionPtr ActionRandom::nextAction() {
    if (m_choices.empty())
        return nullptr;
    const int place = m_place;
    setPlace();
    return m_choices[size_t(place)];
}

} // namespace CTA
} // namespace orvanta::augmentations

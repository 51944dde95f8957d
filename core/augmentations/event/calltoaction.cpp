#include "core/augmentations/event/calltoaction.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orvanta::augmentations::CTA {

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

} // namespace orvanta::augmentations::CTA

#pragma once

// Calls to action from their stored bindings: shared by the content records
// and the legacy link records, whose bindings have the same fields.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/lumora/worldmodel/contentrecords.h"
#include "core/lumora/worldmodel/serialisedrecords.h"

namespace orvanta::lumora {

// Random actions nest their choices; deeper nesting than this is refused.
constexpr int kMaxRandomNesting = 32;

inline std::runtime_error invalidSerialisation(const std::string& id) {
    return std::runtime_error("Invalid Serialisation ( uuid = " + id + " )");
}

// The action of the binding under the cursor; a random action moves the
// cursor over its choices. Types above maxType, bindings without arguments
// and random counts of 0 or past the end of the list are invalid.
template <class Binding>
CallToActionPtr buildStoredAction(const std::vector<Binding>& bindings, size_t& cursor, const std::string& id,
                                  int maxType, int depth = 0) {
    namespace CTA = augmentations::CTA;
    const Binding& b = bindings[cursor];
    if (b.type == CTATypeCollectToken)
        throw std::runtime_error(
            "Unable to deserialize augmentation link - CTATypeCollectToken no longer supported ( uuid = " + id + " )");
    if (b.type <= CTATypeUnknown || b.type > maxType || b.ctaArgs.empty())
        throw invalidSerialisation(id);
    const std::string& arg = b.ctaArgs[0];
    switch (b.type) {
    case CTATypeLoadURL:
        return std::make_shared<CTA::ActionLoadURL>(arg);
    case CTATypeStartLink:
        return std::make_shared<CTA::ActionStartLink>(arg);
    case CTATypeStopLink:
        return std::make_shared<CTA::ActionStopLink>(arg);
    case CTATypeFullscreen:
        return std::make_shared<CTA::ActionFullscreen>(arg, b.ctaArgs.size() > 1);
    case CTATypeFullscreenCancel:
        return std::make_shared<CTA::ActionFullscreenCancel>(arg);
    case CTATypePauseLink:
        return std::make_shared<CTA::ActionPauseLink>(arg);
    case CTATypeInfoPane:
        return std::make_shared<CTA::ActionInfoPane>(arg);
    case CTATypeLoadLink:
        return std::make_shared<CTA::ActionLoadLink>(arg);
    case CTATypeDeleteLink:
        return std::make_shared<CTA::ActionDeleteLink>(arg);
    default:
        break;
    }
    // CTATypeRandom: the next `count` bindings are its choices.
    const int count = readDecimalInt(arg);
    if (count == 0 || depth >= kMaxRandomNesting)
        throw invalidSerialisation(id);
    std::vector<CallToActionPtr> choices;
    for (int i = 0; i < count; ++i) {
        if (++cursor >= bindings.size())
            throw invalidSerialisation(id); // more choices announced than stored
        choices.push_back(buildStoredAction(bindings, cursor, id, maxType, depth + 1));
    }
    return std::make_shared<CTA::ActionRandom>(std::move(choices));
}

} // namespace orvanta::lumora

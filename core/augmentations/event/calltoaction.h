#pragma once

// Calls to action: what a trigger on an augmentation causes. Content records
// bind them to triggers and times, augmentations keep the bindings and post
// the triggered ones inside AugmentationAction events. The kind of an action
// is told by its dynamic type.

#include <memory>
#include <string>
#include <vector>

namespace orvanta::augmentations {

class Augmentation;

// When a call to action fires.
enum CTATrigger {
    CTATriggerUnknown = 0,
    CTATriggerOnActivate = 1,
    CTATriggerOnTransitionInEnd = 2,
    CTATriggerOnResign = 3,
    CTATriggerOnSelect = 4,
    CTATriggerOnStart = 5,
    CTATriggerOnEnd = 6,
    CTATriggerOnDoubleTap = 7,
    CTATriggerOnDraw = 8,
    CTATriggerInternalRandom = 9, // a choice of the random binding before it
    CTATriggerOnTime = 10,
};

class CallToAction {
public:
    CallToAction() = default;
    CallToAction(const CallToAction&) = delete;
    CallToAction& operator=(const CallToAction&) = delete;
    virtual ~CallToAction() = default;
};

using CallToActionPtr = std::shared_ptr<CallToAction>;

// URLs from content and scripts reach the host only with a scheme it can open safely: http, https, mailto, sms
// and the kit's own "lumora" (compared without regard to case). Anything else (file:, javascript:, data:, none)
// is to be dropped with a log by whoever would pass it on. A URL with a control character anywhere is refused.
bool isPermittedActionUrl(const std::string& url);

namespace CTA {

class ActionLoadURL : public CallToAction {
public:
    explicit ActionLoadURL(std::string url) : m_url(std::move(url)) {}
    const std::string m_url;
};

// The actions that name a link (or, for the info pane, a URL) by one text.
#define LUMORA_LINK_ACTION(Name, field)                                                                                \
    class Name : public CallToAction {                                                                                 \
    public:                                                                                                            \
        explicit Name(std::string text) : field(std::move(text)) {}                                                    \
        const std::string field;                                                                                       \
    };

LUMORA_LINK_ACTION(ActionStartLink, m_linkId)
LUMORA_LINK_ACTION(ActionStopLink, m_linkId)
LUMORA_LINK_ACTION(ActionFullscreenCancel, m_linkId)
LUMORA_LINK_ACTION(ActionPauseLink, m_linkId)
LUMORA_LINK_ACTION(ActionInfoPane, m_url)
LUMORA_LINK_ACTION(ActionLoadLink, m_linkId)
LUMORA_LINK_ACTION(ActionDeleteLink, m_linkId)

#undef LUMORA_LINK_ACTION

class ActionFullscreen : public CallToAction {
public:
    ActionFullscreen(std::string linkId, bool keepCamera) : m_linkId(std::move(linkId)), m_keepCamera(keepCamera) {}
    const std::string m_linkId;
    const bool m_keepCamera;
};

// One of several actions, chosen at random. The first performance uses the
// choice made at construction; each performance picks the next one.
class ActionRandom : public CallToAction {
public:
    explicit ActionRandom(std::vector<CallToActionPtr> choices);

    // Picks a new place at random; nothing changes without choices.
    void setPlace();
    // The choice to perform now (empty without choices); picks the next one.
    CallToActionPtr nextAction();

    const std::vector<CallToActionPtr> m_choices;
    int m_place = 0;
};

// Nothing in the kit builds custom actions; their payload is opaque text.
using CustomActionPayload = std::string;

class ActionCustom : public CallToAction {
public:
    ActionCustom(std::string linkId, CustomActionPayload payload)
        : m_linkId(std::move(linkId)), m_payload(std::move(payload)) {}
    const std::string m_linkId;
    const CustomActionPayload m_payload;
};

class ActionFullscreenAsset : public CallToAction {
public:
    ActionFullscreenAsset(std::string assetName, std::string linkId, bool keepCamera)
        : m_assetName(std::move(assetName)), m_linkId(std::move(linkId)), m_keepCamera(keepCamera) {}
    const std::string m_assetName;
    const std::string m_linkId;
    const bool m_keepCamera;
};

// Asks the host to show a web augmentation's page. Held weakly: the action
// may outlive the augmentation that posted it.
class ActionShowAugmentationWeb : public CallToAction {
public:
    explicit ActionShowAugmentationWeb(std::weak_ptr<Augmentation> web) : m_web(std::move(web)) {}
    const std::weak_ptr<Augmentation> m_web;
};

} // namespace CTA
} // namespace orvanta::augmentations

/*
 * Converts nimbos and overlays between the objects used at run time and the records kept on disk.
 * Saving maps each object to a stored structure, with enum values translated and nested actions
 * flattened into one list of bindings, and then encodes that structure to bytes. Loading decodes
 * the structure, checks its numbers and builds new objects, using a cursor over the bindings to
 * regain the nesting. A value without a stored form raises an exception that carries the id of the
 * link or overlay. Since encoding is finished before the first byte goes to the stream, such an
 * exception leaves the stream untouched.
 */
#include "core/lumora/worldmodel/serialisedrecords.h"

#include <ostream>
#include <sstream>
#include <stdexcept>

#include "core/lumora/worldmodel/records/contentrecords_types.h"
#include "core/lumora/worldmodel/records/recordio.h"
#include "core/lumora/worldmodel/storedactions.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::lumora {

namespace CTA = augmentations::CTA;
using augmentations::CallToAction;
namespace ls = lumora_serialization;

namespace {

// The message ends with an opened bracket, which this closes: "( id = " and "link-1" give "( id =
// link-1 )".
std::string withId(const std::string& message, const std::string& id) { return message + id + " )"; }

ls::Vector3 toStored(const Vector3d& v) {
    ls::Vector3 out;
    out.x = v[0];
    out.y = v[1];
    out.z = v[2];
    return out;
}

Vector3d fromStored(const ls::Vector3& v) { return Vector3d(v.x, v.y, v.z); }

// Uses the stream's default format of up to six significant digits: 2.5 becomes "2.5", which
// readDecimal turns back into 2.5.
std::string timeText(double seconds) {
    std::ostringstream out;
    out << seconds;
    return out.str();
}

// Appends the binding of one action (and, for a random one, its choices).
void flatten(const CallToActionPtr& action, int32_t trigger, const std::string& triggerValue, const std::string& linkId,
             std::vector<ls::CallToActionBinding>& out) {
    ls::CallToActionBinding binding;
    binding.trigger = trigger;
    binding.triggerValue = triggerValue;
    const CallToAction* a = action.get();
    const auto unknown = [&] {
        return std::runtime_error(
            withId("Unable to serialize augmentation link due to unknown CTA Type ( id = ", linkId));
    };
    // A null action is refused with the same error as an unknown type.
    if (!a)
        throw unknown();
    // Declared outside the chain because the choices are written after the binding has been moved
    // into the list. It points into the action, not into the binding, so the move does not affect
    // it.
    const CTA::ActionRandom* random = nullptr;
    if (auto* p = dynamic_cast<const CTA::ActionLoadURL*>(a)) {
        binding.type = CTATypeLoadURL, binding.ctaArgs = {p->m_url};
    } else if (auto* p = dynamic_cast<const CTA::ActionStartLink*>(a)) {
        binding.type = CTATypeStartLink, binding.ctaArgs = {p->m_linkId};
    } else if (auto* p = dynamic_cast<const CTA::ActionStopLink*>(a)) {
        binding.type = CTATypeStopLink, binding.ctaArgs = {p->m_linkId};
    } else if (auto* p = dynamic_cast<const CTA::ActionFullscreen*>(a)) {
        binding.type = CTATypeFullscreen, binding.ctaArgs = {p->m_linkId};
        // The second argument is present when the flag is set; without the flag the link id stands
        // alone.
        if (p->m_keepCamera)
            binding.ctaArgs.push_back("KeepTheCamera");
    } else if (auto* p = dynamic_cast<const CTA::ActionFullscreenCancel*>(a)) {
        binding.type = CTATypeFullscreenCancel, binding.ctaArgs = {p->m_linkId};
    } else if (auto* p = dynamic_cast<const CTA::ActionPauseLink*>(a)) {
        binding.type = CTATypePauseLink, binding.ctaArgs = {p->m_linkId};
    } else if ((random = dynamic_cast<const CTA::ActionRandom*>(a))) {
        // The reader refuses a count of 0 and reads a negative one as no choices: an empty random is written so.
        binding.type = CTATypeRandom,
        binding.ctaArgs = {random->m_choices.empty() ? std::string("-1") : std::to_string(random->m_choices.size())};
    } else if (auto* p = dynamic_cast<const CTA::ActionInfoPane*>(a)) {
        binding.type = CTATypeInfoPane, binding.ctaArgs = {p->m_url};
    } else if (auto* p = dynamic_cast<const CTA::ActionLoadLink*>(a)) {
        binding.type = CTATypeLoadLink, binding.ctaArgs = {p->m_linkId};
    } else if (auto* p = dynamic_cast<const CTA::ActionDeleteLink*>(a)) {
        binding.type = CTATypeDeleteLink, binding.ctaArgs = {p->m_linkId};
    } else {
        throw unknown();
    }
    // The random binding goes out before its choices, as its argument tells how many follow. A
    // random of a start and a random of one stop gives: random "2", start, random "1", stop. The
    // choices carry the internal trigger and an empty value, which marks them as belonging to the
    // random before them.
    out.push_back(std::move(binding));
    if (random)
        for (const CallToActionPtr& choice : random->m_choices)
            flatten(choice, CTATriggerInternalRandom, "", linkId, out);
}

ls::Link toStored(const NimboLink& link) {
    ls::Link out;
    out.id = link.id;
    out.overlayId = link.overlayId;
    out.layer = link.layer;
    for (const Vector3d& p : link.placement.anchorPoints)
        out.anchorPoints.push_back(toStored(p));
    out.hideOnStart = link.hideOnStart;
    out.fadeOnStart = link.fadeOnStart;
    out.hasUnitSquareAnchorPoints = link.placement.hasUnitSquareAnchorPoints;
    out.assetId = link.assetId;
    if (const auto& attachment = link.placement.attachment) {
        // The flag tells the reader whether the attachment fields count; fromStored ignores them
        // when it is false.
        out.attached = true;
        out.attachment.target = attachment->target;
        out.attachment.origin = toStored(attachment->origin);
        const int stored = storedFillMode(attachment->fillMode);
        if (stored < 0)
            throw std::runtime_error(
                withId("Unable to serialize augmentation link due to unknown fillMode ( uuid = ", link.id));
        out.attachment.fillMode = stored;
    }
    for (const auto& [trigger, actions] : link.callToActions) {
        // Checked before the actions are flattened. Timed actions do not pass through here: the
        // loop below gives them their own trigger and puts the time into the trigger value.
        if (trigger < CTATriggerOnActivate || trigger > CTATriggerOnDraw)
            throw std::runtime_error(
                withId("Unable to serialize augmentation link due to unknown CTA Trigger ( id = ", link.id));
        for (const CallToActionPtr& action : actions)
            flatten(action, trigger, "", link.id, out.ctaBindings);
    }
    for (const auto& [seconds, actions] : link.timedCallToActions)
        for (const CallToActionPtr& action : actions)
            flatten(action, CTATriggerOnTime, timeText(seconds), link.id, out.ctaBindings);
    return out;
}

NimboLinkPtr fromStored(const ls::Link& stored) {
    LinkPlacement placement;
    for (const ls::Vector3& p : stored.anchorPoints)
        placement.anchorPoints.push_back(fromStored(p));
    placement.hasUnitSquareAnchorPoints = stored.hasUnitSquareAnchorPoints;
    if (stored.attached) {
        const int fillMode = runtimeFillMode(stored.attachment.fillMode);
        // The mapping gives a negative number for an unknown mode, and the whole link is then
        // refused.
        if (fillMode < 0)
            throw invalidSerialisation(stored.id);
        placement.attachment = LinkAttachment{stored.attachment.target, fromStored(stored.attachment.origin), fillMode};
    }
    // The pair holds fade first and hide second, the reverse of the order in which toStored sets
    // the two fields.
    auto link =
        std::make_shared<NimboLink>(stored.id, stored.overlayId, stored.assetId, stored.layer, std::move(placement),
                                    std::make_pair(stored.fadeOnStart, stored.hideOnStart));
    const auto& bindings = stored.ctaBindings;
    // One round handles one top-level action, which may use several bindings. buildStoredAction
    // has to move the cursor over the choices of a random and stop on the last binding it used, so
    // that ++cursor reaches the next action. With random "2", start, random "1", stop beginning at
    // 0, it ends on 3.
    for (size_t cursor = 0; cursor < bindings.size(); ++cursor) {
        const int32_t trigger = bindings[cursor].trigger;
        // An internal trigger at this level is a choice without its random, so the record is
        // inconsistent and refused.
        if (trigger == CTATriggerUnknown || trigger == CTATriggerInternalRandom || trigger < 0)
            throw invalidSerialisation(stored.id);
        // Trigger and value are copied before the action is built, since the cursor may stand on
        // another binding afterwards.
        const std::string triggerValue = bindings[cursor].triggerValue;
        CallToActionPtr action = buildStoredAction(bindings, cursor, stored.id, CTATypeDeleteLink);
        // The time comes back from its text. A trigger numbered above the timed one is filed under
        // 0 instead of making the link unreadable.
        if (trigger == CTATriggerOnTime)
            link->addTimedCallToAction(readDecimal(triggerValue), std::move(action));
        else
            link->addCallToAction(trigger > CTATriggerOnTime ? 0 : trigger, std::move(action));
    }
    return link;
}

ls::Nimbo toStored(const Nimbo& nimbo) {
    ls::Nimbo out;
    out.id = nimbo.id;
    out.revision = nimbo.revision;
    out.worldId = nimbo.worldId;
    out.partition = nimbo.partition;
    // The fields are signed in the record. loadNimboRecord casts them back, so even 4294967295,
    // stored as -1, returns unchanged.
    out.priority = int32_t(nimbo.priority);
    out.weight = int32_t(nimbo.weight);
    for (const NimboLinkPtr& link : nimbo.links) {
        // Links must not be null: the next step dereferences them.
        VISION_ASSERT(link);
        out.links.push_back(toStored(*link));
    }
    // Must not be negative, because loadNimboRecord replaces the revision of such a record with
    // "0".
    out.cacheVersion = 0;
    // Keeps a nimbo without a viewport apart from one whose viewport is an empty string.
    out.detachable = nimbo.viewport.has_value();
    if (nimbo.viewport)
        out.viewport = *nimbo.viewport;
    return out;
}

// Gives -1 for a type that has no stored form, which encodeOverlayRecord turns into an exception.
// A placeholder is written as the unknown type.
int storedOverlayType(int32_t runtimeType) {
    switch (runtimeType) {
    case AugmentationTypeImage:
        return OverlayTypeImage;
    case AugmentationTypeVideo:
        return OverlayTypeVideo;
    case AugmentationTypeAnimation:
        return OverlayTypeAnimation;
    case AugmentationTypeModelLGF:
        return OverlayTypeModelLGF;
    case AugmentationTypeWeb:
        return OverlayTypeWeb;
    case AugmentationTypeClickArea:
        return OverlayTypeClickArea;
    case AugmentationTypeAudio:
        return OverlayTypeAudio;
    case AugmentationTypeJavascript:
        return OverlayTypeJavascript;
    case AugmentationTypePlaceholder:
        return OverlayTypeUnknown;
    default:
        return -1;
    }
}

void writeBytes(const std::string& bytes, std::ostream& out) { out.write(bytes.data(), std::streamsize(bytes.size())); }

} // namespace

// Reads the number at the start of the text and ignores what follows, so "2.5 x" gives 2.5. Text
// without a number gives 0.
double readDecimal(const std::string& text) {
    std::istringstream in(text);
    double value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

int readDecimalInt(const std::string& text) {
    std::istringstream in(text);
    int value = 0;
    // On overflow the stream stores the largest int and sets the fail bit, so the explicit 0
    // matters: "99999999999" gives 0, not 2147483647.
    if (!(in >> value))
        return 0;
    return value;
}

// Gives -1 for an unknown mode. Callers have to test for a negative result before they store or
// use it.
int storedFillMode(int runtime) {
    switch (runtime) {
    case AttachmentStretch:
        return FillModeStretch;
    case AttachmentAspectFit:
        return FillModeAspectFit;
    case AttachmentAspectFill:
        return FillModeAspectFill;
    default:
        return -1;
    }
}

// A new mode has to keep that symmetry: if runtime value a is stored as b, runtime value b must be
// stored as a. Otherwise this needs a table of its own.
int runtimeFillMode(int stored) { return storedFillMode(stored); } // the table is its own inverse

std::string encodeNimboRecord(const Nimbo& nimbo) { return ls::encodeRecord(toStored(nimbo)); }

std::string encodeOverlayRecord(const Overlay& overlay) {
    ls::Overlay out;
    out.id = overlay.id;
    out.revision = overlay.revision;
    // The stored type is looked up first, so an overlay of unknown type throws before anything is
    // encoded.
    const int type = storedOverlayType(overlay.type);
    if (type < 0)
        throw std::runtime_error(
            withId("Unable to serialize augmentation link due to unknown type ( uuid = ", overlay.id));
    out.type = type;
    out.augDataURL = overlay.augDataURL;
    out.augDataStreamingURL = overlay.augDataStreamingURL;
    out.loops = overlay.loops;
    out.noPreload = overlay.noPreload;
    // loadFailed is left out of the record, so a loaded overlay starts with the value its
    // constructor sets.
    out.hasLocalData = overlay.hasLocalData;
    return ls::encodeRecord(out);
}

// The nimbo must not be null. Encoding completes before writeBytes runs, so a conversion error
// writes nothing.
void saveNimboRecord(const NimboPtr& nimbo, std::ostream& out) { writeBytes(encodeNimboRecord(*nimbo), out); }

void saveOverlayRecord(const OverlayPtr& overlay, std::ostream& out) { writeBytes(encodeOverlayRecord(*overlay), out); }

NimboPtr loadNimboRecord(std::istream& in) {
    ls::Nimbo stored;
    ls::readRecord(in, stored);
    // One invalid link makes the whole nimbo fail to load, as the exception from fromStored is
    // passed on.
    std::vector<NimboLinkPtr> links;
    for (const ls::Link& link : stored.links)
        links.push_back(fromStored(link));
    std::optional<std::string> viewport;
    if (stored.detachable)
        viewport = stored.viewport;
    // A record that has no partition field uses the world id instead, while a partition that is
    // present but empty stays empty. A negative cache version turns the revision into "0", which
    // compares as lower than any revision with a positive number.
    return std::make_shared<Nimbo>(stored.id, stored.__isset.partition ? stored.partition : stored.worldId,
                                   stored.worldId, stored.cacheVersion < 0 ? "0" : stored.revision, std::move(links),
                                   uint32_t(stored.priority), uint32_t(stored.weight), std::move(viewport));
}

OverlayPtr loadOverlayRecord(std::istream& in) {
    ls::Overlay stored;
    ls::readRecord(in, stored);
    // Indexed by the stored type, so the order must follow the stored numbers from 0 up to
    // OverlayTypeJavascript. A new type needs its entry here, a case in storedOverlayType and a
    // higher bound in the check below.
    static const int32_t kRuntime[] = {
        AugmentationTypePlaceholder, AugmentationTypeImage,    AugmentationTypeVideo,
        AugmentationTypeAnimation,   AugmentationTypeModelLGF, AugmentationTypeWeb,
        AugmentationTypeClickArea,   AugmentationTypeAudio,    AugmentationTypeJavascript};
    // Guards the table index, since the number comes from the file.
    if (stored.type < 0 || stored.type > OverlayTypeJavascript)
        throw std::runtime_error(withId("Unable to deserialize overlay due to unknown type ( uuid = ", stored.id));
    return std::make_shared<Overlay>(stored.id, stored.revision, kRuntime[stored.type], stored.augDataURL,
                                     stored.augDataStreamingURL, stored.loops, stored.noPreload, stored.hasLocalData);
}

// Item 0 is not listed and so keeps the plain group name. A store opened without this table would
// read names ending in ".sig" or ".meta" as item 0, so each store over world model files needs it.
std::map<int, std::string> worldModelItemSuffixes() { return {{1, ".sig"}, {2, ".meta"}}; }

} // namespace orvanta::lumora

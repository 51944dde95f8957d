/*
 * Loads a directory of old link records into memory and hands them out one by one. The store's
 * constructor looks in each entry of the root for a file of the same name, has
 * readAugmentationLink decode and convert it, and files the result by link id; iterate then walks
 * that map. A record that cannot be read is logged and left out, so it does not stop the others.
 * Records are only read; the one change made on disk is emptying the root when clear is set.
 */
#include "core/lumora/worldmodel/legacylinkstore.h"

#include <fstream>
#include <stdexcept>

#include "core/lumora/worldmodel/records/contentrecords_types.h"
#include "core/lumora/worldmodel/records/recordio.h"
#include "core/lumora/worldmodel/serialisedrecords.h"
#include "core/lumora/worldmodel/storedactions.h"
#include "vision/visualtracking/common/fileutils.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::lumora {

namespace ls = lumora_serialization;
using vision::LOG_ERROR;
using vision::lumoraLogger;

void AugmentationLink::addCallToAction(CallToActionPtr action, int trigger) {
    // A timed action is filed by its time, which this method does not receive, so the time trigger
    // has to go through addCallToActionTime.
    if (trigger == 9)
        throw std::logic_error("CTATime handled by addCallToActionTime not addCallToAction");
    callToActions[trigger].push_back(std::move(action));
}

// Actions with exactly the same time share one list, in the order they were added.
void AugmentationLink::addCallToActionTime(CallToActionPtr action, double time) {
    timedCallToActions[time].push_back(std::move(action));
}

AugmentationLinkPtr readAugmentationLink(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Augmentation link data file cannot be opened");
    ls::AugmentationLink stored;
    ls::readRecord(in, stored);
    auto link = std::make_shared<AugmentationLink>();
    for (const ls::Vector3& p : stored.anchorPoints)
        link->anchorPoints.emplace_back(p.x, p.y, p.z);
    // Any other type, such as 3 or 5, makes the whole record fail.
    static const int kAccepted[] = {1, 2, 4, 6, 7, 8, 10, 11, 12};
    if (std::find(std::begin(kAccepted), std::end(kAccepted), stored.type) == std::end(kAccepted))
        throw std::runtime_error("Unable to deserialize augmentation link due to unknown type ( uuid = " + stored.id +
                                 " )");
    link->id = stored.id;
    link->worldId = stored.worldId;
    link->overlayId = stored.overlayId;
    link->layer = stored.layer;
    link->nimboRevision = stored.nimboRevision;
    link->type = stored.type;
    link->augDataURL = stored.augDataURL;
    link->augDataStreamingURL = stored.augDataStreamingURL;
    link->loops = stored.loops;
    link->noPreload = stored.noPreload;
    link->hideOnStart = stored.hideOnStart;
    link->fadeOnStart = stored.fadeOnStart;
    link->hasLocalData = stored.hasLocalData;
    link->hasUnitSquareAnchorPoints = stored.hasUnitSquareAnchorPoints;
    link->priority = stored.priority;
    link->nimboId = stored.nimboId;
    // An absent partition falls back to the world id, while one stored as an empty string stays
    // empty. Only the __isset flag tells the two apart.
    link->partition = stored.__isset.partition ? stored.partition : stored.worldId;
    link->weight = stored.weight;
    const auto& bindings = stored.ctaBindings;
    // One action can take up several bindings: buildStoredAction moves the cursor to the last one
    // it used, and the loop steps on from there. A random action at index 0 with two choices uses
    // 0 to 2, so the next pass starts at 3.
    for (size_t cursor = 0; cursor < bindings.size(); ++cursor) {
        const int32_t trigger = bindings[cursor].trigger;
        // Copied before the action is built, because the cursor may point at a different binding
        // afterwards.
        const std::string triggerValue = bindings[cursor].triggerValue;
        if (trigger >= CTATriggerOnActivate && trigger <= CTATriggerOnDraw)
            link->addCallToAction(buildStoredAction(bindings, cursor, stored.id, CTATypeRandom), trigger);
        else if (trigger == CTATriggerOnTime)
            link->addCallToActionTime(buildStoredAction(bindings, cursor, stored.id, CTATypeRandom),
                                      readDecimal(triggerValue));
        else
            throw invalidSerialisation(stored.id);
    }
    if (stored.attached) {
        // A negative result means the stored mode has no runtime counterpart, and the attachment
        // is then stretched.
        const int fillMode = runtimeFillMode(stored.attachment.fillMode);
        link->setAttachment(
            LinkAttachment{stored.attachment.target,
                           Vector3d(stored.attachment.origin.x, stored.attachment.origin.y, stored.attachment.origin.z),
                           fillMode < 0 ? int(AttachmentStretch) : fillMode});
    }
    // Overrides the revision copied above: records of version 1 or lower come out as revision "0"
    // whatever they held.
    if (stored.recordVersion <= 1)
        link->nimboRevision.assign(1, '0');
    return link;
}

AugmentationLinkStore::AugmentationLinkStore(const std::string& root, bool clear) : m_root(root) {
    if (!vision::isDirectory(m_root))
        vision::createDirectories(m_root);
    else if (clear)
        vision::clearDirectory(m_root, true);
    for (const std::string& name : vision::listDirectory(m_root, "*", false, true, true)) {
        // Only direct entries of the root can be records, so names that contain a path are passed
        // over.
        if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
            continue;
        try {
            const std::string path = m_root + "/" + name + "/" + name;
            if (!vision::fileExists(path))
                throw std::runtime_error("Augmentation link data file does not exist");
            AugmentationLinkPtr link = readAugmentationLink(path);
            vision::ScopedLock lock(m_mutex);
            // If two records carry the same link id, the first one loaded is kept.
            m_links.emplace(link->id, std::move(link));
        } catch (const std::runtime_error& e) {
            lumoraLogger.getStream(LOG_ERROR, 40002)
                << "Error recreating AugmentationLink (" << name << ") from disk: " << e.what() << std::endl;
        } catch (...) {
            // Reached by exceptions that are not runtime errors, among them Thrift's own, so there
            // is no message to add.
            lumoraLogger.getStream(LOG_ERROR, 40002)
                << "Error recreating AugmentationLink (" << name << ") from disk: " << std::endl;
        }
    }
}

// The lock is held through all the callbacks, so a slow one holds up other callers of iterate.
void AugmentationLinkStore::iterate(IterationCallback& callback) {
    vision::ScopedLock lock(m_mutex);
    for (const auto& entry : m_links)
        callback(entry.second);
}

} // namespace orvanta::lumora

/*
 * Handles the two ends of an augmentation's life outside its target. A job reaches its slot or
 * asset through a callback that holds a weak reference, so a result for a target that has since
 * gone is passed over. A result that arrives is offered to the target and activated, while a
 * failure goes into the slot's retry count. Released augmentations are collected by append and
 * freed later in one batch by destroyPending.
 */
#include "core/lumora/drawing/augmentationloader.h"

#include "core/lumora/drawing/augmentationslot.h"

namespace orvanta::lumora {

using vision::ScopedLock;

void AugmentationLoadedCallback::augmentationLoaded(const std::shared_ptr<augmentations::Augmentation>& augmentation) {
    const std::shared_ptr<AugmentationSlot> slot = m_slot.lock();
    if (!slot)
        return;
    slot->setAugmentation(augmentation);
    augmentation->activate();
}

bool AugmentationLoadedCallback::loadFailed(double now, bool permanent) {
    const std::shared_ptr<AugmentationSlot> slot = m_slot.lock();
    if (!slot)
        return false;
    // A permanent failure skips the retries. False is returned because true would ask the caller
    // to report the failure as permanent a second time.
    if (permanent) {
        slot->giveUpLoading();
        return false;
    }
    return slot->noteLoadFailure(now);
}

void AssetLoadedCallback::augmentationLoaded(const std::shared_ptr<augmentations::Augmentation>& augmentation) {
    const std::shared_ptr<Asset> asset = m_asset.lock();
    if (!asset)
        return;
    asset->setAugmentation(augmentation);
    augmentation->activate();
}

AugmentationLoaderJob::AugmentationLoaderJob(std::shared_ptr<const Overlay> overlay,
                                             std::shared_ptr<const NimboLink> link, std::shared_ptr<Nimbo> nimbo,
                                             augmentations::AssetFactory* assetFactory,
                                             const std::shared_ptr<AugmentationSlot>& slot)
    : m_overlay(std::move(overlay)), m_link(std::move(link)), m_nimbo(std::move(nimbo)),
      m_assetFactory(assetFactory), m_callback(std::make_shared<AugmentationLoadedCallback>(slot)) {}

// Differs from the slot job only in its callback, whose loadFailed returns false, so no retries
// are counted for an asset.
AugmentationLoaderJob::AugmentationLoaderJob(std::shared_ptr<const Overlay> overlay,
                                             std::shared_ptr<const NimboLink> link, std::shared_ptr<Nimbo> nimbo,
                                             augmentations::AssetFactory* assetFactory,
                                             const std::shared_ptr<Asset>& asset)
    : m_overlay(std::move(overlay)), m_link(std::move(link)), m_nimbo(std::move(nimbo)),
      m_assetFactory(assetFactory), m_callback(std::make_shared<AssetLoadedCallback>(asset)) {}

AugmentationDestructionQueue::~AugmentationDestructionQueue() { destroyPending(); }

void AugmentationDestructionQueue::append(augmentations::Augmentation* augmentation) {
    ScopedLock lock(m_mutex);
    m_queue.push_back(augmentation);
}

void AugmentationDestructionQueue::destroyPending() {
    std::vector<augmentations::Augmentation*> taken;
    {
        // The lock covers only the swap. Destructors then run without it, so other threads can go
        // on releasing augmentations, and anything appended meanwhile waits for the next call.
        ScopedLock lock(m_mutex);
        taken.swap(m_queue);
    }
    for (augmentations::Augmentation* augmentation : taken) {
        if (!augmentation)
            continue;
        // GL resources of an augmentation that was never cleared out of a list go with it, here on the
        // graphics thread.
        augmentation->releaseGLIfInitialised();
        delete augmentation;
    }
}

size_t AugmentationDestructionQueue::pending() const {
    ScopedLock lock(m_mutex);
    return m_queue.size();
}

} // namespace orvanta::lumora

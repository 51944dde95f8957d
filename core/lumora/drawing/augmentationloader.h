#pragma once

// Loader jobs: what the augmentation store asks to be created (overlay, link, nimbo, asset factory, target), the
// loaders that run them (at once on the graphics thread, or on a background thread of the host), and the deleter
// that queues released augmentations for destruction on the graphics thread.
//
// A loader thread only creates: it never touches a slot or an asset. What it made (or that it failed) is queued
// and handed to the target by the store on the graphics thread.

#include "core/augmentations/augmentation.h"
#include "core/lumora/worldmodel/assetmanager.h"
#include "core/lumora/worldmodel/contentrecords.h"
#include "vision/visualtracking/common/thread.h"

#include <memory>
#include <vector>

namespace orvanta::lumora {

class AugmentationSlot;

class LoadedCallback {
public:
    virtual ~LoadedCallback() = default;
    // Graphics thread: gives the target its augmentation (the target may refuse to keep it).
    virtual void augmentationLoaded(const std::shared_ptr<augmentations::Augmentation>& augmentation) = 0;
    // Graphics thread: the job ended without an augmentation at time now. True when the target has now used up
    // its retries, so the failure is to be reported as permanent.
    virtual bool loadFailed(double now, bool permanent) = 0;
    virtual bool isValid() const = 0;
    virtual void invalidate() = 0;
};

class AugmentationLoadedCallback : public LoadedCallback {
public:
    explicit AugmentationLoadedCallback(std::weak_ptr<AugmentationSlot> slot) : m_slot(std::move(slot)) {}
    void augmentationLoaded(const std::shared_ptr<augmentations::Augmentation>& augmentation) override;
    bool loadFailed(double now, bool permanent) override;
    bool isValid() const override { return !m_slot.expired(); }
    void invalidate() override { m_slot.reset(); }

private:
    std::weak_ptr<AugmentationSlot> m_slot;
};

class AssetLoadedCallback : public LoadedCallback {
public:
    explicit AssetLoadedCallback(std::weak_ptr<Asset> asset) : m_asset(std::move(asset)) {}
    void augmentationLoaded(const std::shared_ptr<augmentations::Augmentation>& augmentation) override;
    // An asset keeps its loading flag after a failure, as its script asked for it once.
    bool loadFailed(double, bool) override { return false; }
    bool isValid() const override { return !m_asset.expired(); }
    void invalidate() override { m_asset.reset(); }

private:
    std::weak_ptr<Asset> m_asset;
};

class AugmentationLoaderJob {
public:
    AugmentationLoaderJob(std::shared_ptr<const Overlay> overlay, std::shared_ptr<const NimboLink> link,
                          std::shared_ptr<Nimbo> nimbo, augmentations::AssetFactory* assetFactory,
                          const std::shared_ptr<AugmentationSlot>& slot);
    AugmentationLoaderJob(std::shared_ptr<const Overlay> overlay, std::shared_ptr<const NimboLink> link,
                          std::shared_ptr<Nimbo> nimbo, augmentations::AssetFactory* assetFactory,
                          const std::shared_ptr<Asset>& asset);
    virtual ~AugmentationLoaderJob() = default;

    bool isValid() const { return m_callback->isValid(); }
    void invalidate() { m_callback->invalidate(); }

    const std::shared_ptr<const Overlay> m_overlay;
    const std::shared_ptr<const NimboLink> m_link;
    const std::shared_ptr<Nimbo> m_nimbo;
    augmentations::AssetFactory* const m_assetFactory;
    const std::shared_ptr<LoadedCallback> m_callback;
};

class AugmentationLoader {
public:
    virtual ~AugmentationLoader() = default;
    // Runs or schedules the job; takes ownership of it.
    virtual void load(AugmentationLoaderJob* job) = 0;
};

// Augmentations made by the store are released through this: the last owner, on whatever thread, only queues the
// augmentation; the graphics thread destroys the queue's contents.
class AugmentationDestructionQueue {
public:
    AugmentationDestructionQueue() = default;
    AugmentationDestructionQueue(const AugmentationDestructionQueue&) = delete;
    AugmentationDestructionQueue& operator=(const AugmentationDestructionQueue&) = delete;
    // Augmentations still queued are destroyed here: whoever owns the queue tears it down on the graphics thread.
    ~AugmentationDestructionQueue();

    void append(augmentations::Augmentation* augmentation);
    // Destroys what is queued, in the order it was released, outside the lock. Graphics thread.
    void destroyPending();
    size_t pending() const;

private:
    mutable vision::Mutex m_mutex;
    std::vector<augmentations::Augmentation*> m_queue;
};

class AugmentationDestroyer {
public:
    explicit AugmentationDestroyer(std::shared_ptr<AugmentationDestructionQueue> queue) : m_queue(std::move(queue)) {}
    void operator()(augmentations::Augmentation* augmentation) const { m_queue->append(augmentation); }

private:
    // Shared, so an augmentation released after its store is gone still has a queue to go to.
    std::shared_ptr<AugmentationDestructionQueue> m_queue;
};

} // namespace orvanta::lumora

#pragma once

// Turns a tracked nimbo into loaded augmentations: one slot per plain link (ascending layer), the named assets of
// its scripts, the overlay records and data still missing asked of the download manager, the GL views numbered,
// and per frame the loader jobs of the slots and assets that may now load. Created augmentations are destroyed on
// the graphics thread only.
//
// Threads: loadNimbo, update and destroyPendingAugmentations on the graphics thread; loadInBackground on a loader
// thread (creation only); preload, failedToGetData, getDownloadStatus and clearCache from any thread.
// Locks: the store's mutex (job set, completions), then the event queue's; the download manager's is never held
// while the store's is taken.

#include "core/lumora/drawing/augmentationloader.h"
#include "core/lumora/worldmodel/downloadmanager.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace orvanta::augmentations {
class AugmentationEventQueue;
class AugmentationFactory;
} // namespace orvanta::augmentations

namespace orvanta::lumora {

class ActiveAugmentationList;
class OverlayStore;

class AugmentationStore {
public:
    AugmentationStore(OverlayStore* overlays, DownloadCallback* callback,
                      std::shared_ptr<augmentations::AugmentationFactory> factory);
    ~AugmentationStore();
    AugmentationStore(const AugmentationStore&) = delete;
    AugmentationStore& operator=(const AugmentationStore&) = delete;

    void setEventQueue(augmentations::AugmentationEventQueue* queue) { m_eventQueue = queue; }
    // Null restores the store's own loader, which runs jobs at once on the calling (graphics) thread.
    void setBackgroundLoader(AugmentationLoader* loader);

    void loadNimbo(ActiveAugmentationList& list, const std::shared_ptr<Nimbo>& nimbo, const Vector3d& p0,
                   const Vector3d& p1, const Vector3d& p2);
    void update(ActiveAugmentationList& list);
    // Hands finished loads to their slots and assets (also done by update).
    void drainCompletedLoads();
    void destroyPendingAugmentations();

    // A loader thread runs the job (ownership passes).
    void loadInBackground(AugmentationLoaderJob* job);

    bool preload(const std::string& overlayId, int priority) { return m_downloads->requestData(overlayId, priority); }
    void failedToGetData(const std::string& overlayId) { m_downloads->failedToGetData(overlayId); }
    int getDownloadStatus(const std::string& overlayId) { return m_downloads->getDownloadStatus(overlayId); }
    void clearCache();

    DownloadManager& getDownloadManager() { return *m_downloads; }
    size_t pendingDestructions() const { return m_destructions->pending(); }
    // Jobs in flight (registered) and loads finished but not yet handed over.
    size_t jobsInFlight() const;

private:
    class ImmediateLoader : public AugmentationLoader {
    public:
        explicit ImmediateLoader(AugmentationStore& store) : m_store(store) {}
        void load(AugmentationLoaderJob* job) override;

    private:
        AugmentationStore& m_store;
    };

    struct Completion {
        std::unique_ptr<AugmentationLoaderJob> job;
        std::shared_ptr<augmentations::Augmentation> augmentation;
        bool permanentFailure = false;
        bool valid = false;
    };

    std::shared_ptr<AugmentationSlot> createSlot(const std::shared_ptr<const NimboLink>& link,
                                                 const std::shared_ptr<Nimbo>& nimbo,
                                                 augmentations::AssetFactory* assetFactory);
    void assignGLViews(ActiveAugmentationList& list);
    bool dataReady(const std::shared_ptr<const Overlay>& overlay);
    void issue(AugmentationLoaderJob* job);

    void runLoaderJob(std::unique_ptr<AugmentationLoaderJob> job);
    bool registerJob(AugmentationLoaderJob* job);
    bool isDataReady(const AugmentationLoaderJob& job);
    std::unique_ptr<augmentations::Augmentation> createAugmentation(const AugmentationLoaderJob& job,
                                                                    bool* permanentFailure);
    void postLoadError(const Overlay& overlay, const NimboLink& link, const std::exception& error, bool permanent);

    std::shared_ptr<DownloadManager> m_downloads;
    std::shared_ptr<AugmentationDestructionQueue> m_destructions;
    ImmediateLoader m_immediateLoader;
    std::atomic<AugmentationLoader*> m_loader;
    std::shared_ptr<augmentations::AugmentationFactory> m_factory;
    augmentations::AugmentationEventQueue* m_eventQueue = nullptr;
    mutable vision::Mutex m_mutex;
    // Keyed by the identity of the shared link object; the jobs belong to their loaders.
    std::map<const NimboLink*, AugmentationLoaderJob*> m_jobs;
    std::deque<Completion> m_completed;
};

} // namespace orvanta::lumora

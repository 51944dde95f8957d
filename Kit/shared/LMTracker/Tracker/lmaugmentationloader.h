#pragma once
// Runs the augmentation store's loader jobs each on a thread of its own, so that neither the graphics thread nor the
// frame thread waits for decoding. While it lives it is the store's background loader; when it goes, the store loads
// at once on the asking thread again, and every job thread it started has ended.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanta::lumora {
class AugmentationStore;
class AugmentationLoaderJob;
} // namespace orvanta::lumora

class LMAugmentationLoader {
public:
    // Installs itself as the store's background loader. The store must not be null.
    explicit LMAugmentationLoader(const std::shared_ptr<orvanta::lumora::AugmentationStore>& store);
    static std::shared_ptr<LMAugmentationLoader> loaderWithStore(
        const std::shared_ptr<orvanta::lumora::AugmentationStore>& store);
    // Uninstalls itself, then waits for the jobs still running.
    ~LMAugmentationLoader();
    LMAugmentationLoader(const LMAugmentationLoader&) = delete;
    LMAugmentationLoader& operator=(const LMAugmentationLoader&) = delete;

    // Takes the job and returns at once; the job runs on a new thread.
    void loadAugmentation(orvanta::lumora::AugmentationLoaderJob* job);
    // Threads started and not yet joined (finished ones are joined as new jobs come).
    size_t threadsHeld() const;
    // Jobs whose thread has not ended yet.
    size_t runningJobs() const;

private:
    class Wrapper;
    struct JobThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void loadAugmentationInBackground(orvanta::lumora::AugmentationLoaderJob* job);

    std::shared_ptr<orvanta::lumora::AugmentationStore> m_store;
    std::unique_ptr<Wrapper> m_loader;
    mutable std::mutex m_threadsMutex; // guards m_threads only; never held while a job runs or a thread is joined
    std::vector<JobThread> m_threads;
};

/*
 * Hands each job of the augmentation store to a std::thread of its own. The store calls the nested
 * wrapper, which forwards to its owner; the owner starts a thread, and that thread gives the job
 * back to the store's loadInBackground. A flag shared between the list entry and the thread marks
 * the end of the work, so every new job first sweeps out and joins the threads that have ended.
 */
#include "Kit/shared/LMTracker/Tracker/lmaugmentationloader.h"

#include <algorithm>
#include <cassert>

#include "core/lumora/drawing/augmentationloader.h"
#include "core/lumora/drawing/augmentationstore.h"
#include "vision/visualtracking/common/logger.h"

namespace lm = orvanta::lumora;

// The engine's face of the loader.
class LMAugmentationLoader::Wrapper : public lm::AugmentationLoader {
public:
    explicit Wrapper(LMAugmentationLoader& owner) : m_owner(owner) {}
    void load(lm::AugmentationLoaderJob* job) override { m_owner.loadAugmentation(job); }

private:
    LMAugmentationLoader& m_owner;
};

LMAugmentationLoader::LMAugmentationLoader(const std::shared_ptr<lm::AugmentationStore>& store)
    : m_store(store), m_loader(std::make_unique<Wrapper>(*this)) {
    assert(m_store && "an augmentation loader needs its store");
    m_store->setBackgroundLoader(m_loader.get());
}

std::shared_ptr<LMAugmentationLoader> LMAugmentationLoader::loaderWithStore(
    const std::shared_ptr<lm::AugmentationStore>& store) {
    return std::make_shared<LMAugmentationLoader>(store);
}

LMAugmentationLoader::~LMAugmentationLoader() {
    // Uninstalled first, because the wrapper is destroyed together with this object and the store
    // would otherwise keep a pointer to it.
    m_store->setBackgroundLoader(nullptr);
    std::vector<JobThread> threads;
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        threads.swap(m_threads);
    }
    for (auto& job : threads)
        job.thread.join();
}

void LMAugmentationLoader::loadAugmentation(lm::AugmentationLoaderJob* job) {
    std::vector<JobThread> finished;
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        for (auto it = m_threads.begin(); it != m_threads.end();)
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        // Shared by the list entry and the thread, and set as the thread's last act, so a set flag
        // means that a join waits for no more than the thread's exit.
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_threads.push_back(JobThread{std::thread([this, job, done] {
                                          loadAugmentationInBackground(job);
                                          done->store(true);
                                      }),
                                      done});
    }
    // These have ended already: joining them does not wait.
    for (auto& old : finished)
        old.thread.join();
}

void LMAugmentationLoader::loadAugmentationInBackground(lm::AugmentationLoaderJob* job) {
    // The store takes the job; what it built, or that it failed, reaches the slot on the graphics thread.
    try {
        // An exception that left a thread's function would end the process, so it stops here and
        // is logged.
        m_store->loadInBackground(job);
    } catch (const std::exception& e) {
        orvanta::vision::lumoraLogger.getStream(orvanta::vision::LOG_ERROR, 0)
            << "Augmentation loader thread: " << e.what() << std::endl;
    }
}

size_t LMAugmentationLoader::threadsHeld() const {
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    return m_threads.size();
}

size_t LMAugmentationLoader::runningJobs() const {
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    // A finished thread that is not joined yet counts in threadsHeld but not here.
    return static_cast<size_t>(
        std::count_if(m_threads.begin(), m_threads.end(), [](const JobThread& job) { return !job.done->load(); }));
}

#pragma once
// The host's application loaders as the engine's one ApplicationLoader: each host object is adapted, and the list
// asks them in order of registration, counting per loader what it handed out, so that every release goes back to
// the loader that gave the object.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/augmentations/augmentationfactory.h"

// What a host object answers for application overlays (name and id of the overlay and link asked for).
class LKApplicationLoader {
public:
    virtual ~LKApplicationLoader() = default;
    // Null when the host has no application for these.
    virtual orvanta::augmentations::ApplicationObject* getApplicationForId(const std::string& name,
                                                                          const std::string& id) = 0;
    virtual void releaseApplication(orvanta::augmentations::Application* application) = 0;
};

// One host object as an engine loader. The host object is not owned and must outlive the adapter.
class AugmentationApplicationLoaderObjC : public orvanta::augmentations::ApplicationLoader {
public:
    explicit AugmentationApplicationLoaderObjC(LKApplicationLoader* host) : m_host(host) {}
    orvanta::augmentations::ApplicationObject* getApplication(const std::string& name, const std::string& id) override {
        return m_host->getApplicationForId(name, id);
    }
    void releaseApplication(orvanta::augmentations::Application* application) override {
        m_host->releaseApplication(application);
    }

private:
    LKApplicationLoader* m_host;
};

// Loading and releasing may come from different threads (a loading thread, the graphics thread): the counts are
// kept under one mutex, which is never held while a loader is called.
class VectorApplicationLoader : public orvanta::augmentations::ApplicationLoader {
public:
    struct LoaderWrapper {
        orvanta::augmentations::ApplicationLoader* loader = nullptr; // not owned
        std::map<const orvanta::augmentations::ApplicationObject*, int> handedOut;
    };

    // A null loader is ignored. Loaders stay for the list's life.
    void add(orvanta::augmentations::ApplicationLoader* loader);
    // The first loader's non-null answer, counted for that loader; null when none answers.
    orvanta::augmentations::ApplicationObject* getApplication(const std::string& name, const std::string& id) override;
    // Goes to the loader that handed the pointer out; std::logic_error "Freeing a ptr that never got allocated"
    // when none did (or it was released more often than handed out), leaving every count as it was.
    void releaseApplication(orvanta::augmentations::Application* application) override;

    size_t size() const;
    // How many times loader number index handed out the pointer and it was not yet released.
    int handedOut(size_t index, const orvanta::augmentations::ApplicationObject* application) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<LoaderWrapper>> m_loaders;
};

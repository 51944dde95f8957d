/*
 * Passes each request for an application to the registered loaders in turn and remembers, per
 * loader, how often each pointer is out. A release looks the pointer up in those counts to find
 * the loader it must return to. The mutex guards the list and the counts, and is let go around the
 * loaders' own calls.
 */
#include "Kit/shared/LMTracker/Tracker/applicationloaders.h"

#include <stdexcept>

#include "core/augmentations/augmentationapplication.h"
#include "vision/visualtracking/common/logger.h"

namespace aug = orvanta::augmentations;
using orvanta::vision::lumoraLogger;

void VectorApplicationLoader::add(aug::ApplicationLoader* loader) {
    if (!loader)
        return;
    auto wrapper = std::make_shared<LoaderWrapper>();
    wrapper->loader = loader;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loaders.push_back(std::move(wrapper));
}

aug::ApplicationObject* VectorApplicationLoader::getApplication(const std::string& name, const std::string& id) {
    std::vector<std::shared_ptr<LoaderWrapper>> loaders;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copying the shared pointers lets the loop below call loaders without the lock. A loader
        // added meanwhile is asked from the next request on.
        loaders = m_loaders;
    }
    lumoraLogger.getStream(orvanta::vision::LOG_DEBUG, 0) << "Loading Callback for " << name << ", " << id << std::endl;
    lumoraLogger.getStream(orvanta::vision::LOG_DEBUG, 0) << "Have " << loaders.size() << " loaders" << std::endl;
    for (const auto& wrapper : loaders) {
        aug::ApplicationObject* application = wrapper->loader->getApplication(name, id);
        if (!application)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++wrapper->handedOut[application];
        return application;
    }
    return nullptr;
}

void VectorApplicationLoader::releaseApplication(aug::Application* application) {
    // The counts are keyed by the ApplicationObject address, so the pointer is converted to that
    // base before the lookup; the two addresses need not be equal.
    const aug::ApplicationObject* key = application;
    aug::ApplicationLoader* owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // If two loaders handed out the same pointer, the one registered first is charged until
        // its count is used up.
        for (const auto& wrapper : m_loaders) {
            auto found = wrapper->handedOut.find(key);
            if (found == wrapper->handedOut.end())
                continue;
            // Dropping the entry at zero makes a further release find nothing and throw, instead
            // of counting below zero.
            if (--found->second == 0)
                wrapper->handedOut.erase(found);
            owner = wrapper->loader;
            break;
        }
    }
    if (!owner)
        throw std::logic_error("Freeing a ptr that never got allocated");
    owner->releaseApplication(application);
}

size_t VectorApplicationLoader::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loaders.size();
}

int VectorApplicationLoader::handedOut(size_t index, const aug::ApplicationObject* application) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_loaders.size())
        return 0;
    auto found = m_loaders[index]->handedOut.find(application);
    return found == m_loaders[index]->handedOut.end() ? 0 : found->second;
}

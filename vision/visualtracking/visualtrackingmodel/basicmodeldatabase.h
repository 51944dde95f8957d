#pragma once

// The plain, mutex-guarded model lists of the model database, matched one
// model at a time. Matching works on a snapshot and never holds the mutex.

#include <memory>
#include <vector>

#include "vision/visualtracking/common/thread.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/histworldmodel.h"

namespace orvanta::vision::tracking {

template <typename Model> class WorldModelListProvider {
public:
    virtual ~WorldModelListProvider() = default;
    // Replaces the caller's vector by a copy of the list.
    virtual void getModels(std::vector<std::shared_ptr<const Model>>& models) const = 0;
};

template <typename Model> class BasicModelDatabase : public WorldModelListProvider<Model> {
public:
    void add(std::shared_ptr<const Model> model) {
        ScopedLock lock(m_mutex);
        m_models.push_back(std::move(model));
    }

    // The last entry takes the removed one's place; an unlisted model changes nothing.
    void remove(const Model* model) {
        std::shared_ptr<const Model> released; // dropped after the lock: a model's destructor runs unlocked
        ScopedLock lock(m_mutex);
        for (size_t i = 0; i < m_models.size(); ++i) {
            if (m_models[i].get() != model)
                continue;
            released = std::move(m_models[i]);
            if (i + 1 != m_models.size())
                m_models[i] = std::move(m_models.back());
            m_models.pop_back();
            return;
        }
    }

    void getModels(std::vector<std::shared_ptr<const Model>>& models) const override {
        ScopedLock lock(m_mutex);
        if (&models != &m_models)
            models = m_models;
    }

    size_t size() const {
        ScopedLock lock(m_mutex);
        return m_models.size();
    }

private:
    mutable Mutex m_mutex;
    std::vector<std::shared_ptr<const Model>> m_models;
};

class NonDatabaseHIPModels : public BasicModelDatabase<WorldModelHIP> {};
class OSIDDatabase : public BasicModelDatabase<HistWorldModel> {};
class HOGDatabase : public BasicModelDatabase<HistWorldModel> {};

} // namespace orvanta::vision::tracking

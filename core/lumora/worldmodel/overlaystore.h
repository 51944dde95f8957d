#pragma once

// The persistent collection of overlays with their augmentation data. Data is
// accepted, reported and located only for the revision of the overlay stored
// at that moment; the revision is checked again when staged data is moved
// into place. Replacing an overlay by a newer revision drops its data unless
// the data URL stayed the same.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/lumora/worldmodel/contentrecords.h"
#include "core/lumora/worldmodel/overlaydatastore.h"
#include "vision/visualtracking/common/thread.h"

namespace orvanta::lumora {

class ResourceStore;

class OverlayStore {
public:
    OverlayStore(std::shared_ptr<ResourceStore> resources, const std::string& dataRoot, bool clear);

    // std::invalid_argument for an id that fails the id rule, and
    // std::runtime_error for a type that has no stored form (nothing changes).
    void add(const OverlayPtr& overlay);
    void remove(const std::string& id);
    OverlayConstPtr get(const std::string& id);
    std::vector<std::string> getOverlayIds();
    std::map<std::string, std::string> getOverlayRevisions();
    bool isCurrentRevision(const std::string& id, const std::string& revision);

    // Data for a revision that is not (or no longer) current is dropped.
    void insertData(const std::string& id, const std::string& revision, const uint8_t* data, size_t size, bool tarred);
    void insertDataFromFile(const std::string& id, const std::string& revision, const std::string& path, bool tarred);
    void insertEmptyData(const std::string& id, const std::string& revision);
    bool hasData(const std::string& id);
    // std::runtime_error "Getting path for out of date overlay" unless current.
    std::string getDataPath(const std::string& id, const std::string& revision);

private:
    void insert(const std::string& id, const std::string& revision, const OverlayDataStore::Payload& payload,
                bool tarred);
    bool isCurrentLocked(const std::string& id, const std::string& revision) const;
    void removeLocked(const std::string& id, bool keepData);

    vision::Mutex m_mutex;
    std::shared_ptr<ResourceStore> m_resources;
    std::map<std::string, OverlayPtr> m_overlays;
    OverlayDataStore m_data;
};

} // namespace orvanta::lumora

#pragma once

// The augmentation data of overlays: one directory per overlay id under the
// root, filled from bytes or a file, each payload a single file or a ustar
// archive whose top-level files get fixed names (I, and I-1 for the second of
// "rgb.mp4"/"alpha.mp4" or "lgffile.lgf"/another). A payload is staged in
// root/I.temp and moved into place with one rename, so a data directory that
// exists is complete. Staging and unpacking run without the store's lock; a
// second insert of an id already in flight is refused.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "vision/visualtracking/common/thread.h"

namespace orvanta::lumora {

class OverlayDataStore {
public:
    // The largest payload accepted (the archive reader's limit on its
    // members' bytes, and room for their headers); a file payload must be a
    // regular file.
    static constexpr uint64_t kMaxPayloadBytes = (uint64_t(1) << 30) + (uint64_t(16) << 20);

    // Deletes staging leftovers ("*.temp", and the partial files of a copy
    // into one) under the root, creates the root when missing and, with
    // clear set, empties it.
    OverlayDataStore(const std::string& root, bool clear);
    OverlayDataStore(const OverlayDataStore&) = delete;
    OverlayDataStore& operator=(const OverlayDataStore&) = delete;

    // Failures are logged, never thrown; present data is never overwritten.
    void insertData(const std::string& id, const uint8_t* data, size_t size, bool tarred);
    void insertDataFromFile(const std::string& id, const std::string& path, bool tarred);
    bool hasData(const std::string& id);
    void removeData(const std::string& id);
    // root + "/" + id; std::invalid_argument for an id that fails the id rule.
    std::string getPath(const std::string& id) const;

    // The two halves of an insert, for callers that check something (the
    // overlay's revision) between them. prepareInsert stages the payload and
    // returns true when it is ready; then exactly one of commitInsert (moves
    // it into place, false when that fails) or abandonInsert must follow.
    struct Payload {
        const uint8_t* data = nullptr;
        size_t size = 0;
        const std::string* path = nullptr; // a file instead of bytes
    };
    bool prepareInsert(const std::string& id, const Payload& payload, bool tarred);
    bool commitInsert(const std::string& id);
    void abandonInsert(const std::string& id);
    // Makes committed inserts durable. It can wait for the data's write-back,
    // so callers hold no lock while it runs.
    void flush();

private:
    bool hasDataLocked(const std::string& id);
    bool stage(const std::string& id, const Payload& payload, bool tarred);
    void failInsert(const std::string& id);
    void removeStaging(const std::string& id);
    std::string stagingPath(const std::string& id) const { return m_root + "/" + id + ".temp"; }
    std::string payloadPath(const std::string& id) const { return m_root + "/" + id + ".data.temp"; }

    vision::Mutex m_mutex;
    std::string m_root;
    std::map<std::string, bool> m_hasData;
    std::set<std::string> m_inFlight;
};

} // namespace orvanta::lumora

#include "core/lumora/worldmodel/overlaydatastore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/lumora/worldmodel/storepaths.h"
#include "core/lumora/worldmodel/tarreader.h"
#include "vision/visualtracking/common/fileutils.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::lumora {

using vision::LOG_ERROR;
using vision::LOG_INFO;
using vision::LOG_WARNING;
using vision::lumoraLogger;

namespace {

// Writes the bytes to a new file; false on any failure.
bool writeNewFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, data, size);
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// The first block of a file, or fewer bytes when it is shorter.
size_t readHead(const std::string& path, uint8_t* block) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t got = 0;
    while (got < 512) {
        const ssize_t n = ::read(fd, block + got, 512 - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    return got;
}

} // namespace

OverlayDataStore::OverlayDataStore(const std::string& root, bool clear) : m_root(root) {
    vision::ScopedLock lock(m_mutex);
    if (vision::isDirectory(m_root))
        for (const std::string& name : vision::listDirectory(m_root, "*", false, true, true))
            if (endsWith(name, ".temp")) {
                lumoraLogger.getStream(LOG_INFO, 0) << "Deleting temporary Directory: " << name << std::endl;
                removeTree(m_root + "/" + name);
            }
    if (!vision::isDirectory(m_root))
        vision::createDirectory(m_root);
    if (clear)
        vision::clearDirectory(m_root, true);
}

std::string OverlayDataStore::getPath(const std::string& id) const { return storePath(m_root, id); }

bool OverlayDataStore::hasData(const std::string& id) {
    vision::ScopedLock lock(m_mutex);
    return hasDataLocked(id);
}

bool OverlayDataStore::hasDataLocked(const std::string& id) {
    if (!isValidStoreId(id))
        return false;
    const auto known = m_hasData.find(id);
    if (known != m_hasData.end())
        return known->second;
    const bool present = isRealDirectory(m_root + "/" + id);
    m_hasData[id] = present;
    return present;
}

void OverlayDataStore::insertData(const std::string& id, const uint8_t* data, size_t size, bool tarred) {
    lumoraLogger.getStream(LOG_INFO, 0) << "In insert aug data for " << id << std::endl;
    Payload payload;
    payload.data = data;
    payload.size = size;
    if (prepareInsert(id, payload, tarred) && commitInsert(id))
        flush();
}

void OverlayDataStore::insertDataFromFile(const std::string& id, const std::string& path, bool tarred) {
    lumoraLogger.getStream(LOG_INFO, 0) << "In insert aug data from file for " << id << std::endl;
    Payload payload;
    payload.path = &path;
    if (prepareInsert(id, payload, tarred) && commitInsert(id))
        flush();
}

bool OverlayDataStore::prepareInsert(const std::string& id, const Payload& payload, bool tarred) {
    if (!isValidStoreId(id)) {
        lumoraLogger.getStream(LOG_ERROR, 40000) << "Refusing augmentation data for an invalid id" << std::endl;
        return false;
    }
    if (!payload.path && !payload.data && payload.size > 0) {
        lumoraLogger.getStream(LOG_ERROR, 40000) << "No bytes given for augmentation data " << id << std::endl;
        return false;
    }
    {
        vision::ScopedLock lock(m_mutex);
        if (hasDataLocked(id)) {
            lumoraLogger.getStream(LOG_INFO, 0) << "Already have data for " << id << std::endl;
            return false;
        }
        if (!m_inFlight.insert(id).second) {
            lumoraLogger.getStream(LOG_WARNING, 0) << "Data for " << id << " is being inserted already" << std::endl;
            return false;
        }
    }
    if (stage(id, payload, tarred))
        return true;
    failInsert(id);
    return false;
}

// Runs without the lock: the id is in flight, so nobody else touches its
// staging names.
bool OverlayDataStore::stage(const std::string& id, const Payload& payload, bool tarred) {
    const std::string staging = stagingPath(id);
    const std::string payloadFile = payloadPath(id);
    removeStaging(id);
    try {
        vision::createDirectory(staging);
    } catch (const std::runtime_error& e) {
        lumoraLogger.getStream(LOG_ERROR, 40000) << e.what() << std::endl;
        return false;
    }
    if (payload.path) {
        if (!vision::copyFile(*payload.path, payloadFile)) {
            lumoraLogger.getStream(LOG_ERROR, 40000) << "File not found at: " << *payload.path << std::endl;
            return false;
        }
    } else if (!writeNewFile(payloadFile, payload.data, payload.size)) {
        lumoraLogger.getStream(LOG_ERROR, 40000) << "Could not write augmentation data " << id << std::endl;
        return false;
    }
    uint8_t head[512];
    const size_t headSize = readHead(payloadFile, head);
    if (headSize >= 262)
        lumoraLogger.getStream(LOG_INFO, 0)
            << "bytesAt257 = " << std::string(reinterpret_cast<char*>(head + 257), 5) << std::endl;
    const bool archive = tarred || (headSize == 512 && isUstarHeader(head));
    if (!archive) {
        try {
            vision::renameFile(payloadFile, staging + "/" + id);
        } catch (const std::runtime_error& e) {
            lumoraLogger.getStream(LOG_ERROR, 40000) << "Error renaming resources: " << e.what() << std::endl;
            return false;
        }
        return true;
    }

    std::vector<std::string> members;
    try {
        members = extractTopLevelFiles(payloadFile, staging);
    } catch (const TarError& e) {
        lumoraLogger.getStream(LOG_ERROR, 40005) << "Could not extract tar file: " << e.what() << std::endl;
        return false;
    }
    vision::removeFile(payloadFile);
    try {
        const auto rename = [&](const std::string& from, const std::string& to) {
            vision::renameFile(staging + "/" + from, staging + "/" + to);
        };
        if (members.size() == 2) {
            if (members[0] == "rgb.mp4" || members[1] == "rgb.mp4") {
                if (members[0] != "alpha.mp4" && members[1] != "alpha.mp4")
                    throw std::runtime_error("Unable to rename file: " + staging + "/alpha.mp4 ( missing )");
                rename("rgb.mp4", id);
                rename("alpha.mp4", id + "-1");
            } else if (members[0] == "lgffile.lgf") {
                rename(members[0], id);
                rename(members[1], id + "-1");
            } else if (members[1] == "lgffile.lgf") {
                rename(members[1], id);
                rename(members[0], id + "-1");
            } else {
                lumoraLogger.getStream(LOG_ERROR, 40005) << "Tar contains unknown resources" << std::endl;
                return false;
            }
        } else if (members.size() == 1) {
            rename(members[0], id);
        } else {
            lumoraLogger.getStream(LOG_ERROR, 40005)
                << "Tar contains incorrect number of resources " << members.size() << std::endl;
            return false;
        }
    } catch (const std::runtime_error& e) {
        lumoraLogger.getStream(LOG_ERROR, 40000) << "Error renaming resources: " << e.what() << std::endl;
        return false;
    }
    // Only the renamed members stay: directories the archive named are not kept.
    for (const std::string& name : vision::listDirectory(staging, "*", false, true, true))
        if (name != id && name != id + "-1")
            removeTree(staging + "/" + name);
    return true;
}

bool OverlayDataStore::commitInsert(const std::string& id) {
    vision::ScopedLock lock(m_mutex);
    m_inFlight.erase(id);
    try {
        const std::string target = m_root + "/" + id;
        if (vision::isDirectory(target) || vision::fileExists(target))
            throw std::runtime_error("Unable to rename file: " + stagingPath(id) + " to: " + target + " ( exists )");
        vision::renameFile(stagingPath(id), target);
    } catch (const std::runtime_error& e) {
        lumoraLogger.getStream(LOG_ERROR, 40000) << "Error renaming folder: " << e.what() << std::endl;
        lock.unlock();
        failInsert(id);
        return false;
    }
    m_hasData[id] = true;
    return true;
}

void OverlayDataStore::flush() { syncDirectory(m_root); }

void OverlayDataStore::abandonInsert(const std::string& id) {
    removeStaging(id);
    vision::ScopedLock lock(m_mutex);
    m_inFlight.erase(id);
}

void OverlayDataStore::failInsert(const std::string& id) {
    lumoraLogger.getStream(LOG_WARNING, 0) << "Failed to insert augmentation data " << id << std::endl;
    removeStaging(id);
    vision::ScopedLock lock(m_mutex);
    m_inFlight.erase(id);
    m_hasData[id] = false;
}

void OverlayDataStore::removeStaging(const std::string& id) {
    removeTree(stagingPath(id));
    vision::removeFile(payloadPath(id));
}

void OverlayDataStore::removeData(const std::string& id) {
    vision::ScopedLock lock(m_mutex);
    const std::string path = isValidStoreId(id) ? m_root + "/" + id : std::string();
    if (!path.empty() && isRealDirectory(path)) {
        vision::clearDirectory(path, true);
        vision::removeDirectory(path);
    } else {
        lumoraLogger.getStream(LOG_ERROR, 40006)
            << "Data directory for augmentation data does not exist ( id = " << id << " )" << std::endl;
    }
    if (isValidStoreId(id))
        m_hasData[id] = false;
}

} // namespace orvanta::lumora

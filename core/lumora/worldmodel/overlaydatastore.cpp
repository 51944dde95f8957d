/*
 * Turns a payload, given as bytes or as a file, into a directory of augmentation data that appears
 * whole or not at all. prepareInsert checks the id and marks it in flight, stage writes and
 * unpacks the payload under temporary names, commitInsert renames the result into place, and flush
 * syncs the root. The mutex guards the cache of present ids and the in-flight set, but not the
 * slow file work of staging, which relies on the in-flight mark alone. A payload that cannot be
 * staged or moved goes through failInsert, which deletes the temporary files and clears the mark.
 */
#include "core/lumora/worldmodel/overlaydatastore.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    // O_EXCL and O_NOFOLLOW make this fail when the name exists, even as a symbolic link, so stage
    // has to clear old staging names first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, data, size);
    // The system call stands left of ok so that it runs even after a failed write; close likewise
    // must run or the descriptor leaks.
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// Copies a regular file of at most `limit` bytes into a new file; a device,
// FIFO, directory or larger file is refused with the reason in `error`. The
// source is opened without blocking, so a FIFO cannot hold the insert up.
bool copyRegularFile(const std::string& from, const std::string& to, uint64_t limit, std::string& error) {
    const int source = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) {
        error = "File not found at: " + from;
        return false;
    }
    // Checked on the open descriptor, not on the path, so the file examined is the one read below
    // even if the path changes meanwhile.
    struct stat status {};
    if (::fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(source);
        error = "Not a regular file: " + from;
        return false;
    }
    if (uint64_t(status.st_size) > limit) {
        ::close(source);
        error = "File too large for augmentation data: " + from;
        return false;
    }
    const int destination = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (destination < 0) {
        ::close(source);
        error = "Could not create " + to + ": " + std::strerror(errno);
        return false;
    }
    // The file may grow while it is copied: the limit holds for what is read.
    bool ok = true;
    uint64_t copied = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(source, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "Could not read " + from + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        copied += uint64_t(n);
        if (copied > limit) {
            error = "File too large for augmentation data: " + from;
            ok = false;
            break;
        }
        if (!writeAll(destination, reinterpret_cast<const uint8_t*>(buffer), size_t(n))) {
            error = "Could not write " + to + ": " + std::strerror(errno);
            ok = false;
            break;
        }
    }
    ::close(source);
    ok = ::fsync(destination) == 0 && ok;
    ok = ::close(destination) == 0 && ok;
    if (!ok && error.empty())
        error = "Could not write " + to;
    return ok;
}

// Leftovers of an insert that was killed: staging folders and payloads
// ("I.temp", "I.data.temp") and the partial files of a copy into them.
bool isStagingLeftover(const std::string& root, const std::string& name) {
    if (endsWith(name, ".temp"))
        return true;
    // A directory with such a name can be real data, since x.temp.partial-1 is an accepted id; a
    // partial copy is a plain file.
    return name.find(".temp.partial-") != std::string::npos && !vision::isDirectory(root + "/" + name);
}

// The first block of a file, or fewer bytes when it is shorter.
size_t readHead(const std::string& path, uint8_t* block) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t got = 0;
    // read may return fewer bytes than asked for, so it is repeated until the block is full or the
    // file ends. A file that cannot be opened gives 0, which stage takes for a plain payload
    // unless it was flagged as an archive.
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
            if (isStagingLeftover(m_root, name)) {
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
    // Answers are cached, absence too: a directory that someone else creates after a false answer
    // goes unnoticed until this store updates the entry in commitInsert, failInsert or removeData.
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
    // A null pointer is accepted with size 0, which stores an empty file, and refused with any
    // other size.
    if (!payload.path && !payload.data && payload.size > 0) {
        lumoraLogger.getStream(LOG_ERROR, 40000) << "No bytes given for augmentation data " << id << std::endl;
        return false;
    }
    // A file's size is not known here; copyRegularFile applies the same limit to it.
    if (!payload.path && payload.size > kMaxPayloadBytes) {
        lumoraLogger.getStream(LOG_ERROR, 40000) << "Augmentation data too large for " << id << std::endl;
        return false;
    }
    {
        // The presence check and the mark are made under one lock; apart, two threads could both
        // find the id absent and stage into the same names.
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
    // Clears the mark and the temporary files, so after false the caller must call neither
    // commitInsert nor abandonInsert.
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
        std::string error;
        if (!copyRegularFile(*payload.path, payloadFile, kMaxPayloadBytes, error)) {
            lumoraLogger.getStream(LOG_ERROR, 40000) << error << std::endl;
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
    // A flag from the caller is taken at its word, so a damaged archive fails in the reader;
    // without it a full 512-byte block with a valid header is required, and shorter data is stored
    // as it is.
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
    // The payload lies beside the staging folder, not in it, so the rename in commitInsert would
    // leave it in the root.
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
        // A POSIX rename can replace an empty directory without complaint, so an existing target
        // is refused first.
        if (vision::isDirectory(target) || vision::fileExists(target))
            throw std::runtime_error("Unable to rename file: " + stagingPath(id) + " to: " + target + " ( exists )");
        vision::renameFile(stagingPath(id), target);
    } catch (const std::runtime_error& e) {
        lumoraLogger.getStream(LOG_ERROR, 40000) << "Error renaming folder: " << e.what() << std::endl;
        // failInsert locks the mutex itself, so it is released here first.
        lock.unlock();
        failInsert(id);
        return false;
    }
    // Set under the same lock as the rename, replacing the false that prepareInsert cached for
    // this id.
    m_hasData[id] = true;
    return true;
}

// A rename is a change to the root's own entries, so the root is the directory to sync. No lock is
// taken here, so lookups go on meanwhile.
void OverlayDataStore::flush() { syncDirectory(m_root); }

void OverlayDataStore::abandonInsert(const std::string& id) {
    // The files go before the mark: the other way round, a new insert of the id could start and
    // lose its staging to this deletion.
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
    // An invalid id never becomes a path, since clearing ../x would empty a directory outside the
    // root; it ends in the error branch with the missing ones.
    const std::string path = isValidStoreId(id) ? m_root + "/" + id : std::string();
    if (!path.empty() && isRealDirectory(path)) {
        vision::clearDirectory(path, true);
        vision::removeDirectory(path);
    } else {
        lumoraLogger.getStream(LOG_ERROR, 40006)
            << "Data directory for augmentation data does not exist ( id = " << id << " )" << std::endl;
    }
    // A valid id is recorded as absent even when its directory was missing already, which corrects
    // an outdated true; invalid ids stay out of the map.
    if (isValidStoreId(id))
        m_hasData[id] = false;
}

} // namespace orvanta::lumora

/*
 * Stores groups of items as directories of files under one root, with file names derived from the
 * group name and the item id. A whole group is replaced by filling a staging directory beside it
 * and renaming that into place, so readers find either the old items or the new ones. The free
 * functions at the end build a record layer on top, in which a group holds its record as item 0.
 * Nothing here takes a lock of its own, so callers have to serialise changes to the same group.
 */
#include "core/lumora/worldmodel/resourcestore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/lumora/worldmodel/storepaths.h"
#include "vision/visualtracking/common/fileutils.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::lumora {

using vision::LOG_ERROR;
using vision::LOG_WARNING;
using vision::lumoraLogger;

namespace {

// replaceGroup appends this to a group's path; the constructor and getGroups recognise unfinished
// replacements by it, so all three must use the same suffix.
const char kStagingSuffix[] = ".temp";

// What a writer writes, in memory.
std::string collect(const ItemWriter& writer) {
    std::ostringstream out(std::ios::binary);
    writer(out);
    // A writer may fail by setting the stream's state instead of throwing. Checking it here stops
    // the operation while the files on disk are still untouched.
    if (!out)
        throw std::runtime_error("Error after writing/closing file");
    return std::move(out).str();
}

} // namespace

FileResourceStore::FileResourceStore(const std::string& root, const std::map<int, std::string>& itemSuffixes)
    : m_root(root), m_itemSuffixes(itemSuffixes) {
    if (!vision::isDirectory(m_root))
        vision::createDirectory(m_root);
    // A replacement cut short leaves its staging directory behind, holding either unfinished new
    // items or, after the swap, the old ones. In both cases the directory under the plain group
    // name is the one to keep.
    for (const std::string& name : vision::listDirectory(m_root, "*", false, false, true))
        if (endsWith(name, kStagingSuffix))
            removeTree(m_root + "/" + name);
}

std::string FileResourceStore::groupPath(const std::string& group) const { return storePath(m_root, group); }

// For group "o", item 0 is "o" and item 2 is "o-2". If the suffix map gives item 2 the suffix
// ".x", the name is "o.x" instead. itemIdFromFileName has to undo this, so the two must change
// together.
std::string FileResourceStore::itemFileName(const std::string& group, int itemId) const {
    const auto suffix = m_itemSuffixes.find(itemId);
    if (suffix != m_itemSuffixes.end())
        return group + suffix->second;
    return itemId == 0 ? group : group + "-" + std::to_string(itemId);
}

std::string FileResourceStore::itemPath(const std::string& group, int itemId) const {
    return groupPath(group) + "/" + itemFileName(group, itemId);
}

int FileResourceStore::itemIdFromFileName(const std::string& fileName, const std::string& group) const {
    if (fileName.compare(0, group.size(), group) != 0 || group.empty())
        throw std::runtime_error("Invalid item file in resource store");
    const std::string rest = fileName.substr(group.size());
    // Configured suffixes are tried before the numeric form, in the same precedence as
    // itemFileName, so a suffix that itself looks like "-7" still maps to its own item.
    for (const auto& [id, suffix] : m_itemSuffixes)
        if (suffix == rest)
            return id;
    if (rest.empty())
        return 0;
    // Skips the separator: "o-12" in group "o" leaves "-12", which is read as 12 and not as a
    // negative number.
    std::istringstream number(rest.substr(1));
    int id = 0;
    if (!(number >> id))
        return 0;
    return id;
}

void FileResourceStore::addGroup(const std::string& group) {
    const std::string path = groupPath(group);
    if (!isRealDirectory(path))
        vision::createDirectory(path);
}

void FileResourceStore::writeItem(const std::string& group, int itemId, const ItemWriter& writer,
                                  std::ios_base::openmode) {
    if (!isRealDirectory(groupPath(group)))
        throw std::runtime_error("Adding items to a nonexistant group");
    // The writer runs to its end before the file is touched, so a writer that throws leaves the
    // previous item as it was.
    writeFileAtomically(itemPath(group, itemId), collect(writer));
}

void FileResourceStore::readItem(const std::string& group, int itemId, const ItemReader& reader,
                                 std::ios_base::openmode mode) {
    const std::string path = itemPath(group, itemId);
    struct stat st;
    // lstat does not follow symbolic links, so a link is refused even if it points to a regular
    // file. Directories and FIFOs are refused too; opening a FIFO could block.
    if (!vision::fileExists(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("Resource item does not exist in group: " + group);
    std::ifstream in(path, mode | std::ios::in);
    if (!in.good())
        throw std::runtime_error("Error opening file");
    reader(in);
    in.close();
    // The stream state the reader leaves behind decides the result. A reader that runs into the
    // end of the file must clear failbit itself, as readRecordBytes does, or a complete read is
    // reported as an error.
    if (in.bad() || in.fail())
        throw std::runtime_error("Error after reading/closing file");
}

std::vector<std::string> FileResourceStore::getGroups() {
    std::vector<std::string> groups;
    for (std::string& name : vision::listDirectory(m_root, "*", false, false, true)) {
        if (endsWith(name, kStagingSuffix))
            continue; // a replacement in progress
        // Such entries are skipped with a warning and stay on disk.
        if (!isValidStoreId(name) || !isRealDirectory(m_root + "/" + name)) {
            lumoraLogger.getStream(LOG_WARNING, 0)
                << "Ignoring invalid group in store: " << m_root << "/" << name << std::endl;
            continue;
        }
        groups.push_back(std::move(name));
    }
    return groups;
}

// Listing also tidies up: a file whose name does not start with the group name is deleted, so this
// call can change the disk.
std::vector<int> FileResourceStore::getItems(const std::string& group) {
    const std::string directory = groupPath(group);
    std::vector<int> ids;
    for (const std::string& name : vision::listDirectory(directory, "*", false, true, false)) {
        try {
            ids.push_back(itemIdFromFileName(name, group));
        } catch (const std::runtime_error&) {
            vision::removeFile(directory + "/" + name);
            lumoraLogger.getStream(LOG_WARNING, 0)
                << "Invalid file in store for id: " << group << ", filename: " << directory << "/" << name << std::endl;
        }
    }
    return ids;
}

void FileResourceStore::removeGroup(const std::string& group) {
    const std::string path = groupPath(group);
    if (isRealDirectory(path)) {
        vision::clearDirectory(path, true);
        vision::removeDirectory(path);
    }
}

void FileResourceStore::clear() { vision::clearDirectory(m_root, true); }

// The given items become the whole content of the group; an item that is not in the list is gone
// afterwards.
void FileResourceStore::replaceGroup(const std::string& group, const std::vector<std::pair<int, ItemWriter>>& items) {
    const std::string path = groupPath(group);
    // Every item is encoded before anything touches the disk.
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [itemId, writer] : items)
        files.emplace_back(itemFileName(group, itemId), collect(writer));

    const std::string staging = path + kStagingSuffix;
    // Files left from an earlier attempt would otherwise become part of the new group.
    removeTree(staging);
    vision::createDirectory(staging);
    try {
        for (const auto& [name, bytes] : files)
            writeFileAtomically(staging + "/" + name, bytes);
        // RENAME_EXCHANGE needs both paths to exist, so a group that is not there yet takes the
        // plain rename below.
        if (isRealDirectory(path)) {
            // One atomic swap: the group never lacks its items.
            if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0)
                throw std::runtime_error("Unable to rename file: " + staging + " to: " + path +
                                         "( errno = " + std::to_string(errno) + ")");
            // Comes before the old items are deleted, so that the swap is recorded first.
            syncDirectory(m_root);
            removeTree(staging); // now the old group
        } else {
            vision::renameFile(staging, path);
            syncDirectory(m_root);
        }
    } catch (...) {
        removeTree(staging);
        throw;
    }
}

void loadRecordGroups(ResourceStore& resources, const std::string& kind, int errorCode,
                      const std::function<void(const std::string& group, std::istream& in)>& load) {
    for (const std::string& group : resources.getGroups()) {
        // The try block is inside the loop, so a group that cannot be loaded costs only itself.
        // Exceptions from load pass through readItem and end here as well.
        try {
            const std::vector<int> items = resources.getItems(group);
            if (std::find(items.begin(), items.end(), 0) == items.end()) {
                lumoraLogger.getStream(LOG_WARNING, 0)
                    << "Malformed " << kind << " Resource Group (" << group << ")" << std::endl;
                continue;
            }
            resources.readItem(
                group, 0, [&](std::istream& in) { load(group, in); }, std::ios::binary);
        } catch (const std::runtime_error& e) {
            lumoraLogger.getStream(LOG_ERROR, errorCode)
                << "Error recreating " << kind << " " << group << " from disk: " << e.what() << std::endl;
        } catch (...) {
            // Thrift's exceptions for malformed data arrive here, since they do not derive from
            // std::runtime_error.
            lumoraLogger.getStream(LOG_ERROR, errorCode)
                << "Error recreating " << kind << " " << group << " from disk" << std::endl;
        }
    }
}

// Writes the bytes as item 0, the item loadRecordGroups insists on. Capturing them by reference
// works because replaceGroup runs the writer before it returns.
void replaceRecordGroup(ResourceStore& resources, const std::string& group, const std::string& bytes) {
    resources.replaceGroup(
        group, {{0, [&bytes](std::ostream& out) { out.write(bytes.data(), std::streamsize(bytes.size())); }}});
}

// Orders revisions by the number before the first '-'. A result of 0 does not mean the strings are
// equal: "3-a" and "3-b" give 0, as do "abc" and "0".
int compareRevisions(const std::string& a, const std::string& b) {
    if (a == b)
        return 0;
    const auto leadingNumber = [](const std::string& text) -> uint64_t {
        const std::string lead = text.substr(0, text.find('-'));
        // One leading '+' is accepted, so "+7-x" gives 7. A lone "+", an empty lead as in "-5", or
        // any other non-digit gives 0.
        size_t i = (!lead.empty() && lead[0] == '+') ? 1 : 0;
        if (i >= lead.size())
            return 0;
        uint64_t value = 0;
        for (; i < lead.size(); ++i) {
            if (lead[i] < '0' || lead[i] > '9')
                return 0;
            const uint64_t digit = uint64_t(lead[i] - '0');
            // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 just
            // reaches UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160, and the
            // whole number then counts as 0.
            if (value > (UINT64_MAX - digit) / 10)
                return 0;
            value = value * 10 + digit;
        }
        return value;
    };
    const uint64_t nb = leadingNumber(b), na = leadingNumber(a);
    // Compared rather than subtracted, since an unsigned difference would wrap around.
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

} // namespace orvanta::lumora

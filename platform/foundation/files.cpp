/*
 * Locates the user's data and cache folders and wraps file operations so that failures come back
 * as an Error with an errno code instead of an exception. System calls report through posixError,
 * std::filesystem calls through fileError, and both go out through fail, which accepts a null
 * pointer. Whole-file writes go through a temporary file whose name pattern
 * removeLeftoverTemporaryFiles relies on, so the two must change together. The test root is the
 * one piece of shared state and is guarded by a mutex.
 */
#include "platform/foundation/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_rootMutex;
std::string g_root;

// The variable counts only when it holds an absolute path; a relative or empty one is passed over.
// Without a usable HOME the folder ends up under /tmp.
std::string userFolder(const char* variable, const char* fallbackUnderHome) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/')
        return value;
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : "/tmp") + fallbackUnderHome;
}

// On Linux the codes that std::filesystem reports are errno values, so they can be passed on as
// such.
Error fileError(const std::error_code& code, const std::string& what) { return posixError(code.value(), what); }

} // namespace

// Only composes the path; the folder may not exist yet. The root is copied under the lock, so the
// rest works on a stable value while another thread may set a new one.
std::string searchPathForDirectory(SearchPathDirectory directory) {
    std::string root;
    {
        std::lock_guard<std::mutex> lock(g_rootMutex);
        root = g_root;
    }
    const bool caches = directory == SearchPathDirectory::Caches;
    if (!root.empty())
        return root + (caches ? "/cache/lumora" : "/data/lumora");
    return caches ? userFolder("XDG_CACHE_HOME", "/.cache") + "/lumora"
                  : userFolder("XDG_DATA_HOME", "/.local/share") + "/lumora";
}

void setFileSystemRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_root = root;
}

bool writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes, mode_t mode, Error* error) {
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // mkostemp needs the six X at the end and overwrites them in place, so "settings" becomes
    // something like ".settings.Ab12Cd". Staying in the target's folder keeps the later rename
    // within one file system.
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(error, posixError(errno, "cannot create a temporary file for " + path));
    auto abandon = [&](const std::string& what) {
        // Saved first, because close and unlink may change errno.
        const int saved = errno;
        close(fd);
        unlink(temporary.c_str());
        return fail(error, posixError(saved, what + " " + path));
    };
    // mkostemp creates the file readable and writable by its owner only; fchmod then sets mode as
    // given, without the umask.
    if (fchmod(fd, mode) != 0)
        return abandon("cannot set the mode of");
    // write may take fewer bytes than asked for, so each round goes on from done; a call
    // interrupted by a signal is simply repeated.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return abandon("cannot write");
        done += static_cast<std::size_t>(n);
    }
    // The bytes must be on disk before the rename, or a crash could leave path naming an
    // incomplete file.
    if (fsync(fd) != 0)
        return abandon("cannot sync");
    // close can still report a write error. The descriptor must not be closed a second time, which
    // is why abandon is not used from here on.
    if (close(fd) != 0) {
        const int saved = errno;
        unlink(temporary.c_str());
        return fail(error, posixError(saved, "cannot write " + path));
    }
    // rename swaps the file in one step: a reader opening path gets either the old content or the
    // new.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        unlink(temporary.c_str());
        return fail(error, posixError(saved, "cannot replace " + path));
    }
    // The rename itself is durable only once the folder is synced.
    int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here does not change the result, since path already holds the new bytes.
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
    return true;
}

void removeLeftoverTemporaryFiles(const std::string& path) {
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string prefix = "." + target.filename().string() + ".";
    std::error_code code;
    for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
        const std::string name = it->path().filename().string();
        // The 6 is the number of characters mkostemp fills in. For "settings" the prefix has 10
        // characters, so ".settings.Ab12Cd" with 16 matches and ".settings.long-name" with 19
        // stays.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, Error* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, posixError(errno, "cannot open " + path));
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int saved = errno;
            close(fd);
            fail(error, posixError(saved, "cannot read " + path));
            return std::nullopt;
        }
        // Zero marks the end of the file. An empty file therefore gives an empty vector, which is
        // different from nothing.
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    close(fd);
    return bytes;
}

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

// stat follows symbolic links, so a link whose target is gone counts as missing. isDirectory is
// left untouched when the result is false.
bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (isDirectory)
        *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error) {
    std::error_code code;
    if (withIntermediateDirectories) {
        fs::create_directories(path, code);
        // create_directories reports no error for a folder that is already there, so an existing
        // folder counts as success here, while the plain mkdir below fails with EEXIST.
        if (!code && fs::is_directory(path, code))
            return true;
        return fail(error, fileError(code ? code : std::make_error_code(std::errc::not_a_directory),
                                     "cannot create folder " + path));
    }
    if (mkdir(path.c_str(), 0777) != 0)
        return fail(error, posixError(errno, "cannot create folder " + path));
    return true;
}

bool FileManager::moveItemAtPath(const std::string& source, const std::string& destination, Error* error) {
    // Like the phone's file manager, a move never replaces an existing item.
    if (fileExistsAtPath(destination))
        return fail(error, posixError(EEXIST, "cannot move to " + destination));
    std::error_code code;
    fs::rename(source, destination, code);
    // A rename cannot cross file systems, so the item is copied instead, and the source is removed
    // only once the whole copy has succeeded.
    if (code == std::errc::cross_device_link) {
        code.clear();
        fs::copy(source, destination, fs::copy_options::recursive, code);
        if (!code)
            fs::remove_all(source, code);
    }
    if (code)
        return fail(error, fileError(code, "cannot move " + source + " to " + destination));
    return true;
}

bool FileManager::copyItemAtPath(const std::string& source, const std::string& destination, Error* error) {
    if (fileExistsAtPath(destination))
        return fail(error, posixError(EEXIST, "cannot copy to " + destination));
    std::error_code code;
    // Symbolic links are copied as links, not as the files they point to.
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, code);
    if (code)
        return fail(error, fileError(code, "cannot copy " + source + " to " + destination));
    return true;
}

bool FileManager::removeItemAtPath(const std::string& path, Error* error) {
    std::error_code code;
    const auto removed = fs::remove_all(path, code);
    if (code)
        return fail(error, fileError(code, "cannot remove " + path));
    // remove_all treats a missing path as zero removals without an error; callers get ENOENT
    // instead.
    if (removed == 0)
        return fail(error, posixError(ENOENT, "cannot remove " + path));
    return true;
}

std::vector<std::string> FileManager::contentsOfDirectoryAtPath(const std::string& path, Error* error) const {
    std::vector<std::string> names;
    std::error_code code;
    for (fs::directory_iterator it(path, code), end; !code && it != end; it.increment(code))
        names.push_back(it->path().filename().string());
    // An error partway through drops the names gathered so far, so a partial list is not mistaken
    // for the whole folder.
    if (code) {
        fail(error, fileError(code, "cannot list " + path));
        return {};
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<FileAttributes> FileManager::attributesOfItemAtPath(const std::string& path, Error* error) const {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fail(error, posixError(errno, "cannot read the attributes of " + path));
        return std::nullopt;
    }
    FileAttributes attributes;
    attributes.fileSize = static_cast<std::uint64_t>(st.st_size);
    attributes.isDirectory = S_ISDIR(st.st_mode);
    attributes.modificationDate = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    // Masks out the file type and keeps the permission bits with setuid, setgid and sticky.
    attributes.permissions = st.st_mode & 07777;
    return attributes;
}

bool FileManager::setExtendedAttribute(const std::string& path, const std::string& name,
                                       const std::vector<std::uint8_t>& value) {
    // Flags of 0 create the attribute or replace an existing one.
    return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

} // namespace platform

/*
 * Wraps POSIX and standard library calls for listing, creating, renaming, clearing and copying,
 * and writes integers byte by byte. A directory's names are read completely before any of them is
 * acted on, so no directory handle stays open during recursion or removal. New file contents go to
 * a uniquely named sibling that is renamed over the target at the end; copyFile and
 * writeFileReplacing share these steps. Listing, renaming and creating directories throw on
 * failure, while single removals and copies return false.
 */
#include "vision/visualtracking/common/fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace orvanta::vision {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

// The entry names of a directory in reader order, without "." and "..".
// A read error is an error like a failed open: a short list would make callers
// act on an incomplete directory.
std::vector<std::string> readEntryNames(const std::string& directory) {
    std::unique_ptr<DIR, DirectoryCloser> handle(opendir(directory.c_str()));
    if (!handle)
        throw std::runtime_error("Unable to read directory" + directory);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call keeps an older value from looking like a read error.
        errno = 0;
        const dirent* entry = readdir(handle.get());
        if (!entry) {
            if (errno != 0)
                throw std::runtime_error("Unable to read directory" + directory);
            return names;
        }
        // Without this a recursive listing would enter the directory itself and its parent.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
}

// lstat looks at the link itself, where stat would report its target. A path that cannot be
// examined counts as no link.
bool isSymbolicLink(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::string errnoSuffix(int error) { return "( errno = " + std::to_string(error) + ")"; }

// Writes all bytes, resuming after interrupted or partial writes.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A write may take only part of the data. With 10000 bytes and room for 4096, the first
        // call returns 4096, and the next one, for the remaining 5904, fails.
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Creates a new, unique file beside the path; -1 when none can be created.
int createSiblingFile(const std::string& path, std::string& created) {
    // Shared by the threads of the process; the process id in the name keeps different processes
    // apart.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = path + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        // O_EXCL makes the call fail when the name is taken, so an existing file is never opened
        // and overwritten here.
        const int fd = open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name is worth another attempt; a missing directory, for instance, would
        // fail the same way again.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Closes the file made by createSiblingFile and moves it over the path when
// everything was written; otherwise removes it, leaving the path as it was.
bool finishSiblingFile(int fd, const std::string& partial, const std::string& path, bool written) {
    // Synced before the rename, so that the path never names a file whose
    // data are still on their way to the disk.
    written = written && fsync(fd) == 0;
    // Closed even after a failed write, so the descriptor is released on both paths. An error
    // reported by close counts as a failed write.
    const bool closed = close(fd) == 0;
    // The sibling lies in the same directory, so rename can replace the target in one step. If the
    // path is a symbolic link, the link itself is replaced, not its target.
    if (!written || !closed || std::rename(partial.c_str(), path.c_str()) != 0) {
        unlink(partial.c_str());
        return false;
    }
    return true;
}

} // namespace

std::vector<std::string> listDirectory(const std::string& directory, const std::string& pattern, bool recursive,
                                       bool includeFiles, bool includeDirectories) {
    std::vector<std::string> result;
    // Returns before the directory is opened, so even a missing one gives an empty list here.
    if (!includeFiles && !includeDirectories)
        return result;

    for (const std::string& name : readEntryNames(directory)) {
        const bool matches = wildcardMatch(pattern.c_str(), name.c_str());
        if (!recursive) {
            if (!matches)
                continue;
            // With both kinds wanted the status does not matter, so stat is skipped and dangling
            // links are listed too.
            if (includeFiles && includeDirectories) {
                result.push_back(name);
                continue;
            }
        }
        const std::string path = directory + "/" + name;
        struct stat status;
        if (stat(path.c_str(), &status) != 0)
            continue;
        const bool entryIsDirectory = S_ISDIR(status.st_mode);
        // A link is listed as what it points to but never entered: that keeps
        // the walk inside the tree and free of loops.
        if (recursive && entryIsDirectory && !isSymbolicLink(path)) {
            // Inner names are relative to path, so this level puts its own name in front: "c.png"
            // becomes "deeper/c.png" and then "sub/deeper/c.png".
            for (const std::string& inner : listDirectory(path, pattern, recursive, includeFiles, includeDirectories))
                result.push_back(name + "/" + inner);
        }
        if (matches && (entryIsDirectory ? includeDirectories : includeFiles))
            result.push_back(name);
    }
    return result;
}

// Plain characters advance p and n, "?" moves both segment starts, and "*" tries the possible
// continuations by recursion. For "a*c*e" and "abcde" the first star skips "b", and the recursive
// call matches "c*e" against "cde".
bool wildcardMatch(const char* pattern, const char* name) {
    if (!pattern || !name)
        return false;
    // pattern and name point at the start of the current segment.
    std::size_t p = 0;
    std::size_t n = 0;
    for (;;) {
        const char c = pattern[p];
        if (c == '\0')
            return name[n] == '\0';
        if (c == '?') {
            if (name[n] == '\0')
                return false;
            pattern += p + 1;
            name += n + 1;
            p = n = 0;
            continue;
        }
        if (c == '*') {
            const char next = pattern[p + 1];
            // The two-character escapes take two pattern characters and one name character.
            if (next == '*' || next == '?') {
                if (name[n] == next) {
                    p += 2;
                    n += 1;
                    continue;
                }
                // A closing "*?*" is read as "contains a question mark", so "what?" matches
                // although its first character is no "?".
                if (next == '?' && pattern[p + 2] == '*' && pattern[p + 3] == '\0')
                    return std::strchr(name, '?') != nullptr;
                return false;
            }
            if (next == '\0')
                return true;
            // Starting at n lets the star stand for nothing. Later candidates are needed as well:
            // for "*.png" and "a.png.png" the first dot leads to a mismatch and the second one
            // matches.
            for (std::size_t k = n; name[k] != '\0'; ++k)
                if (name[k] == next && wildcardMatch(pattern + p + 1, name + k))
                    return true;
            return false;
        }
        if (name[n] != c)
            return false;
        ++p;
        ++n;
    }
}

bool isDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Directories pass this test too, as only read permission is asked for.
bool fileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

void renameFile(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("Unable to rename file: " + from + " to: " + to + errnoSuffix(errno));
}

void createDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0)
        throw std::runtime_error("Unable to create directory: " + path + errnoSuffix(errno));
}

void createDirectories(const std::string& path) {
    // Starting at 1 skips a leading "/", which would give an empty prefix. "/x/y/z" checks "/x"
    // and "/x/y" in the loop and the full path after it.
    std::size_t position = 1;
    while (position < path.size()) {
        const std::size_t separator = path.find_first_of("/\\", position);
        if (separator == std::string::npos)
            break;
        const std::string prefix = path.substr(0, separator);
        // An existing directory must be skipped, because createDirectory throws for it.
        if (!isDirectory(prefix))
            createDirectory(prefix);
        position = separator + 1;
    }
    if (!isDirectory(path))
        createDirectory(path);
}

bool removeFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool removeDirectory(const std::string& path) { return std::remove(path.c_str()) == 0; }

void clearDirectory(const std::string& directory, bool recursive) {
    if (recursive) {
        // Each sub-directory is emptied before it is removed, since remove fails on a directory
        // that still has entries.
        for (const std::string& name : listDirectory(directory, "*", false, false, true)) {
            const std::string path = directory + "/" + name;
            // A link to a directory goes, its target stays untouched.
            if (!isSymbolicLink(path))
                clearDirectory(path, true);
            removeDirectory(path);
        }
    }
    for (const std::string& name : listDirectory(directory, "*", false, true, false))
        removeFile(directory + "/" + name);
}

bool copyFile(const std::string& from, const std::string& to) {
    std::ifstream source(from, std::ios::in | std::ios::binary);
    if (!source.good())
        return false;
    std::string partial;
    const int destination = createSiblingFile(to, partial);
    if (destination < 0)
        return false;

    bool written = true;
    char buffer[1024];
    // The last read may be short and end the loop; gcount gives what it delivered. A file of 1025
    // bytes is written as 1024 and then 1.
    while (written && source.good()) {
        source.read(buffer, sizeof buffer);
        written = writeAll(destination, buffer, static_cast<std::size_t>(source.gcount()));
    }
    // Reaching the end sets eof and fail but not bad, so bad alone marks a real read error.
    return finishSiblingFile(destination, partial, to, written && !source.bad());
}

bool writeFileReplacing(const std::string& path, const void* data, std::size_t size) {
    std::string partial;
    const int fd = createSiblingFile(path, partial);
    if (fd < 0)
        return false;
    return finishSiblingFile(fd, partial, path, writeAll(fd, static_cast<const char*>(data), size));
}

// The conversion is modulo 2^32: -2 becomes 0xFFFFFFFE and is written as FE FF FF FF.
void writeInt32(std::ostream& stream, std::int32_t value) { writeUint32(stream, static_cast<std::uint32_t>(value)); }

void writeUint32(std::ostream& stream, std::uint32_t value) {
    // Shifting the value instead of copying its memory gives the same bytes on hosts of either
    // byte order.
    const char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                           static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
    stream.write(bytes, sizeof bytes);
}

void writeUint64(std::ostream& stream, std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    stream.write(bytes, sizeof bytes);
}

} // namespace orvanta::vision

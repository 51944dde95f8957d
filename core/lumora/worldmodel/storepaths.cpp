/*
 * Turns content ids into paths and does the disk work around them: joining names, replacing whole
 * files and removing trees. storePath runs checkStoreId before it joins, so a bad id throws before
 * a path exists. writeFileAtomically builds on writeAll and syncDirectory, and its steps must stay
 * in order: write, flush, close, rename, then flush the directory.
 */
#include "core/lumora/worldmodel/storepaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vision/visualtracking/common/fileutils.h"

namespace orvanta::lumora {

namespace {

bool isIdCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string describe(const std::string& id) {
    std::string shown;
    for (char c : id.substr(0, 64))
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return "\"" + shown + (id.size() > 64 ? "...\"" : "\"");
}

std::string errnoText(const std::string& what, const std::string& path) {
    return what + ": " + path + "( errno = " + std::to_string(errno) + ")";
}

} // namespace

// The first character must come from the set without the dot, which rules out ".", ".." and hidden
// names. Later characters may be dots, so "a.meta" passes while "a.temp" does not.
bool isValidStoreId(const std::string& id) {
    if (id.empty() || id.size() > 128 || !isIdCharacter(id[0]))
        return false;
    for (char c : id)
        if (!isIdCharacter(c) && c != '.')
            return false;
    return !(id.size() >= 5 && id.compare(id.size() - 5, 5, ".temp") == 0);
}

void checkStoreId(const std::string& id) {
    if (!isValidStoreId(id))
        throw std::invalid_argument("Invalid content id: " + describe(id));
}

std::string storePath(const std::string& root, const std::string& id) {
    checkStoreId(id);
    return root + "/" + id;
}

bool isRealDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void syncDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

void removeTree(const std::string& path) {
    // isRealDirectory uses lstat, so a symbolic link to a directory takes the file branch and its
    // target is not cleared.
    if (isRealDirectory(path)) {
        vision::clearDirectory(path, true);
        vision::removeDirectory(path);
    } else {
        vision::removeFile(path);
    }
}

// write may accept fewer bytes than asked, so the loop resumes at the count reached so far and
// repeats an interrupted call. Size 0 returns true without a write.
bool writeAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += size_t(n);
    }
    return true;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "store/a.meta" gives "store/.a.meta.temp". Staying in the same directory keeps the rename
    // within one file system, which rename needs.
    const std::string temporary = directory + "/." + name + ".temp";
    ::unlink(temporary.c_str()); // a leftover of an interrupted write
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("Error opening file");
    bool ok = writeAll(fd, bytes.data(), bytes.size());
    ok = ok && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when the write
    // or the flush failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("Error after writing/closing file");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Built before the unlink, which could overwrite errno.
        const std::string text = errnoText("Unable to rename file: " + temporary + " to", path);
        ::unlink(temporary.c_str());
        throw std::runtime_error(text);
    }
    syncDirectory(directory);
}

} // namespace orvanta::lumora

/*
 * Vets what a command-line tool is given and where it will write, so a bad argument or an unusable
 * destination raises an exception carrying a readable reason. Argument helpers throw UsageError,
 * while output checks throw runtime_error with the errno turned into words. Both the file and the
 * folder check end in a probe that really creates a file. Writing a file repeats its check and
 * then uses the path that check returns, and a run's folder object remembers which folders were
 * missing so it can undo them. Progress text is separate and depends on nothing but the terminal.
 */
#include "tools/modelbuilder/toolfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "vision/visualtracking/common/fileutils.h"

namespace lumora::tools {

namespace fs = std::filesystem;

namespace {

// ENOENT and ENOTDIR are worded for folders; checkOutputFile deals with a missing file itself
// before asking here.
std::string plainError(int error) {
    switch (error) {
    case ENOENT:
        return "no such folder";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EROFS:
        return "read-only file system";
    case ENOSPC:
        return "no space left on the device";
    case ELOOP:
        return "a loop of symbolic links";
    case ENOTDIR:
        return "not a folder";
    default:
        return std::strerror(error);
    }
}

// True when a new file can be made in the folder; errno says why not.
bool takesNewFiles(const std::string& folder) {
    // An empty folder means the current one; without the "." the probe would land in the root
    // folder.
    std::string probe = (folder.empty() ? std::string(".") : folder) + "/.lumora-write-check-XXXXXX";
    // mkstemp replaces the X's inside probe, so the unlink below removes exactly the file made
    // here.
    const int fd = mkstemp(probe.data());
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

} // namespace

int reportUsageError(const char* tool, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for the options.\n", tool, message.c_str(), tool);
    return kExitUsage;
}

bool askedForHelp(int argc, char** argv) {
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

void refuseOptionAsName(const std::string& what, const std::string& name) {
    if (name.empty())
        throw UsageError(what + " is empty");
    // Only the first character counts: "-out" is refused, "./-out" passes, and a lone "-" is
    // refused too.
    if (name[0] == '-')
        throw UsageError(what + ": '" + name + "' is an option, not a name (write ./" + name + " for such a name)");
}

std::string optionValue(int argc, char** argv, int& i) {
    if (i + 1 >= argc)
        throw UsageError(std::string(argv[i]) + " needs a value");
    return argv[++i];
}

double parseNumber(const std::string& option, const std::string& text, double min, double max) {
    char* end = nullptr;
    // strtod sets errno on a range error but never resets it, so an old ERANGE would condemn a
    // good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // "12px" stops at 'p' and is refused. Empty text needs its own test because its end is already
    // '\0'. NaN must be caught here, since it would pass both range comparisons below.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw UsageError(option + ": '" + text + "' is not a number");
    if (value < min || value > max) {
        char range[96];
        std::snprintf(range, sizeof range, "between %g and %g", min, max);
        throw UsageError(option + ": " + text + " is out of range (it must be " + range + ")");
    }
    return value;
}

std::string checkOutputFile(const std::string& path) {
    const auto fail = [&](const std::string& reason) { return std::runtime_error("cannot write " + path + ": " + reason); };
    if (path.empty())
        throw fail("no file name");
    std::string target = path;
    struct stat status;
    // lstat describes a link itself rather than its target, so links can be told apart; ENOENT
    // just means a new name.
    if (lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            // A link to a regular file writes that file; anything else is refused.
            if (stat(path.c_str(), &status) != 0)
                throw fail(errno == ENOENT ? "a symbolic link to nothing" : plainError(errno));
            char resolved[PATH_MAX];
            if (!S_ISREG(status.st_mode) || !realpath(path.c_str(), resolved))
                throw fail("a symbolic link to something other than a regular file");
            // From here on the real file is the target, so its own folder is the one probed and
            // the link stays a link.
            target = resolved;
        } else if (S_ISDIR(status.st_mode)) {
            throw fail("a folder, not a file");
        } else if (!S_ISREG(status.st_mode)) {
            throw fail("not a regular file (a device, FIFO or socket is never replaced)");
        }
    } else if (errno != ENOENT) {
        throw fail(plainError(errno));
    }
    // A bare name such as "model.bin" has an empty parent, which the checks below read as ".".
    const std::string folder = fs::path(target).parent_path().string();
    struct stat folderStatus;
    if (stat(folder.empty() ? "." : folder.c_str(), &folderStatus) != 0)
        throw fail("the folder " + folder + " does not exist");
    if (!S_ISDIR(folderStatus.st_mode))
        throw fail(folder + " is not a folder");
    if (!takesNewFiles(folder))
        throw fail("the folder " + (folder.empty() ? std::string(".") : folder) + " is not writable (" +
                   plainError(errno) + ")");
    return target;
}

void prepareOutputFolder(const std::string& folder) {
    const auto fail = [&](const std::string& reason) {
        return std::runtime_error("cannot write into " + folder + ": " + reason);
    };
    std::error_code error;
    fs::create_directories(folder, error);
    // What exists now decides, not the error code, which only supplies the reason when nothing is
    // there.
    if (!fs::is_directory(folder)) {
        if (fs::exists(folder))
            throw fail("not a folder");
        throw fail(error ? plainError(error.value()) : "cannot create it");
    }
    if (!takesNewFiles(folder))
        throw fail(plainError(errno));
}

RunOutputFolder::RunOutputFolder(const std::string& folder) {
    std::error_code error;
    // Missing folders must be noted before they are created. With only "out" present, "out/a/b"
    // records "out/a/b" and then "out/a". symlink_status does not follow links, so a dangling link
    // counts as present.
    for (fs::path p = fs::path(folder).lexically_normal(); !p.empty() && !fs::exists(fs::symlink_status(p, error));
         p = p.parent_path()) {
        m_made.push_back(p.string());
        // The root is its own parent, so the walk would otherwise never end.
        if (p == p.parent_path())
            break;
    }
    try {
        prepareOutputFolder(folder);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the cleanup has to happen here.
        removeEmpty();
        throw;
    }
}

RunOutputFolder::~RunOutputFolder() { removeEmpty(); }

// Works from the deepest folder up, as a parent can only become empty after its child has gone.
// The emptied list turns later calls into no-ops, which is also how keep() disarms the destructor.
void RunOutputFolder::removeEmpty() {
    for (const std::string& made : m_made)
        if (rmdir(made.c_str()) != 0) // only an empty folder goes
            break;
    m_made.clear();
}

void writeOutputFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string target = checkOutputFile(path);
    // Cleared so that a failure that sets no errno reads "write failed" instead of an older,
    // unrelated reason.
    errno = 0;
    if (!orvanta::vision::writeFileReplacing(target, bytes.data(), bytes.size()))
        throw std::runtime_error("cannot write " + path + ": " + (errno ? plainError(errno) : "write failed"));
}

// Only the last extension goes: "a/b.tar.gz" gives "b.tar".
std::string stemName(const std::string& path) { return fs::path(path).stem().string(); }

Progress::Progress() : m_enabled(isatty(STDERR_FILENO) != 0) {}

void Progress::show(const std::string& text) {
    if (!m_enabled)
        return;
    // Returns to the first column and erases to the end of the line, so a shorter text leaves no
    // tail of a longer one.
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    m_shown = true;
}

void Progress::clear() {
    // Stays false when progress is disabled, so no escape codes reach a log or pipe.
    if (!m_shown)
        return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    m_shown = false;
}

} // namespace lumora::tools

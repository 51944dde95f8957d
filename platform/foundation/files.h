#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

// The user's folders of the kit: application support under $XDG_DATA_HOME (or ~/.local/share), caches under
// $XDG_CACHE_HOME (or ~/.cache), each ending in "/lumora". Tests move both under one root.
enum class SearchPathDirectory { ApplicationSupport, Caches };

std::string searchPathForDirectory(SearchPathDirectory directory);
// Puts the folders at root + "/data/lumora" and root + "/cache/lumora"; an empty root restores the user's.
void setFileSystemRootForTesting(const std::string& root);

// Replaces path with bytes, or leaves it as it was: the bytes go to a temporary file in the same folder, which is
// synced and renamed over path, and the folder is synced. The file gets mode (before umask is applied).
bool writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes, mode_t mode,
                         Error* error = nullptr);
// Deletes the temporary files that writeFileAtomically left beside path when its process was killed mid-write.
// Call it where only one process writes path, before the first write.
void removeLeftoverTemporaryFiles(const std::string& path);
// The whole file, or nothing with error set.
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, Error* error = nullptr);

struct FileAttributes {
    std::uint64_t fileSize = 0;
    bool isDirectory = false;
    double modificationDate = 0;
    mode_t permissions = 0;
};

class FileManager {
public:
    static FileManager& defaultManager();

    bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
    bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error = nullptr);
    bool moveItemAtPath(const std::string& source, const std::string& destination, Error* error = nullptr);
    bool copyItemAtPath(const std::string& source, const std::string& destination, Error* error = nullptr);
    // Removes a file, or a folder with everything in it.
    bool removeItemAtPath(const std::string& path, Error* error = nullptr);
    // Names of the entries of a folder, sorted.
    std::vector<std::string> contentsOfDirectoryAtPath(const std::string& path, Error* error = nullptr) const;
    std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path, Error* error = nullptr) const;
    // Sets an extended attribute; Linux accepts user attributes only ("user." names).
    bool setExtendedAttribute(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& value);
};

} // namespace platform

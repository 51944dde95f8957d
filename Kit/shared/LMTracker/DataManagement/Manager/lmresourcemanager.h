#pragma once
// The kit's folders under application support: the unpacked resource archive, and the offline folder with the
// content of a signed offline bundle. Archives are read through libarchive; every file is written by our own code,
// and only plain relative members (no "..", no absolute paths, no links or devices) within the limits below are
// accepted, so nothing lands outside the target folder.
//
// Offline bundle: a tar archive holding "signature" and "data"; "data" is a tar archive of the offline folder's new
// content, each byte XOR the signature byte at (index modulo the signature's length); the signature covers the
// unscrambled payload (the content signature check of the stores).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/application.h"
#include "platform/ui/graphics.h"

extern const char* const kLMInvalidOfflineBundle; // "Invalid offline bundle"

class LMResourceManager {
public:
    // Limits on any archive read here.
    static constexpr std::size_t kMaxArchiveMembers = 10000;
    static constexpr std::uint64_t kMaxArchiveBytes = 1ull << 30;

    static std::string appSupportDir();
    static std::string resourceDir();         // "LumoraKit Resources"
    // "LumoraKit Resources.bundle" inside resourceDir, or inside the application's own resources when the global
    // option useMainBundle is on.
    static std::string bundlePath();
    // The bundle at bundlePath; null while there is none.
    static std::shared_ptr<platform::Bundle> resourceBundle();
    static std::string md5Path();             // "md5" inside resourceDir
    static std::string offlineResourceDir();  // "LumoraKit Offline"
    static std::string augDataDir();          // "overlay-data" inside offlineResourceDir
    static std::string keyPath();             // "signature" inside offlineResourceDir

    // Extracts every member into directory (made when missing). False when the archive cannot be read, or holds
    // a member that is not a plain relative file or folder, or is over the limits; then nothing is left written.
    static bool extractTarFileIntoDirectory(const std::string& archivePath, const std::string& directory,
                                            std::string* reason = nullptr);
    static bool extractTarDataIntoDirectory(const std::vector<std::uint8_t>& data, const std::string& directory,
                                            std::string* reason = nullptr);

    // Installs a bundle file; raises platform::Exception kLMInvalidOfflineBundle when it does not verify or its
    // payload is unsafe, leaving the installed content as it was. A bundle that cannot be read, or has no "data",
    // changes nothing and answers NO, saying why in unreadable. Installing the installed bundle again only marks
    // the folder.
    static bool insertOfflineResourcesFromFile(const std::string& bundleFile, std::string* unreadable = nullptr);
    static void removeOfflineResources();
    // The path of "data.json" in the offline folder when present.
    static std::optional<std::string> offlineJSONURL();
    static void removeOfflineJSONFile();
    // The path of the augmentation's entry in "overlay-data" when present; ids that are not plain names give none.
    static std::optional<std::string> dataURLForAugmentation(const std::string& augmentationId);

    static bool hasUnpackedResources();
    static void unpackResources();

    // Marks the path as kept out of backups; false when the attribute could not be set.
    static bool setDoNotBackupPath(const std::string& path);

    // An image of the resource bundle (name relative to it, ".png" implied); null when it has none.
    static std::shared_ptr<platform::ui::Image> imageNamed(const std::string& name);
    static std::shared_ptr<platform::ui::Image> imageNamedIPadSuffix(const std::string& name, const std::string& suffix,
                                                                     int interfaceIdiom = 0);

    static std::string stringForPathRelativeToPath(const std::string& path, const std::string& base);
    // On a tablet (idiom 1) the suffix goes before the last "." of the name, or at its end.
    static std::string deviceSpecificResourceIPadSuffix(const std::string& name, const std::string& suffix,
                                                        int interfaceIdiom = 0);

    static void setStringOverrides(const std::optional<std::map<std::string, std::string>>& overrides);
    static std::optional<std::string> getStringOverride(const std::string& key);
};

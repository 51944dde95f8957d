/*
 * Unpacks two sets of map resources, those supplied by the global options and a signed offline
 * bundle, into folders under the application support directory, and answers where their files,
 * images and string overrides are found. Both sets go through one tar extractor, which checks the
 * whole archive first, writes it into a staging folder and only then moves the items into place.
 * Each set keeps a small marker file, an MD5 text or a signature, written after the extraction,
 * and a later call compares it to decide whether the work can be skipped. One mutex serialises the
 * unpacking of the option resources and another guards the override table.
 */
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>

#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "core/lumora/worldmodel/datasignature.h"
#include "platform/foundation/error.h"
#include "platform/foundation/application.h"
#include "platform/foundation/files.h"

// Goes with the exceptions raised for a bundle whose content is refused. A bundle that merely
// cannot be read, or holds no data, makes the insert return false instead.
const char* const kLMInvalidOfflineBundle = "Invalid offline bundle";

namespace fs = std::filesystem;

namespace {

// Held by unpackResources for its whole check, delete and extract sequence; the offline bundle
// code does not take it.
std::mutex gUnpackingLock;   // "LMResourceManagerUnpackingLock"
// Guards gStringOverrides, which is to be touched only while this is held.
std::mutex gOverridesLock;
std::optional<std::map<std::string, std::string>> gStringOverrides;

using ArchivePointer = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using Opener = std::function<int(struct archive*)>;

// The caller passes the way to open the source, not an open reader, because a libarchive reader
// only moves forward and extraction needs two passes. A null result means the reader could not be
// made or opened; a reader that failed to open is freed on return.
ArchivePointer openArchive(const Opener& open) {
    ArchivePointer a(archive_read_new(), archive_read_free);
    if (!a)
        return a;
    // Plain tar only: no compression filters, no other formats.
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (open(a.get()) != ARCHIVE_OK)
        return ArchivePointer(nullptr, archive_read_free);
    return a;
}

// The member's path split into plain components, or nothing when it is absolute, climbs with "..", or is empty.
std::optional<std::vector<std::string>> plainComponents(const char* name) {
    if (!name || !*name || name[0] == '/')
        return std::nullopt;
    // Empty and "." parts are dropped, so "./a//b/" gives "a" and "b". Only a part that is exactly
    // ".." is refused; "a..b" is an ordinary name.
    std::vector<std::string> parts;
    std::string text(name);
    std::size_t start = 0;
    // The bound is inclusive so that a text ending in "/" yields one last empty part, which is
    // dropped; start then passes the size and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    // Names such as "." or "./" have no parts left. Refusing them means callers can count on at
    // least one component.
    if (parts.empty())
        return std::nullopt;
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts)
        path += (path.empty() ? "" : "/") + part;
    return path;
}

// Returns false in every case, so a caller can record the reason and fail in one statement. A null
// reason is allowed and the text is then dropped.
bool fail(std::string* reason, const std::string& text) {
    if (reason)
        *reason = text;
    return false;
}

// First pass: every member must be a plain relative file or folder, within the limits; nothing is written.
bool validateArchive(const Opener& open, std::string* reason) {
    auto a = openArchive(open);
    if (!a)
        return fail(reason, "cannot open the archive");
    std::size_t members = 0;
    std::uint64_t bytes = 0;
    struct archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        // The count rises before the test, so an archive holding exactly the limit still passes.
        if (++members > LMResourceManager::kMaxArchiveMembers)
            return fail(reason, "more than 10000 members");
        const char* name = archive_entry_pathname(entry);
        if (!plainComponents(name))
            return fail(reason, std::string("member is not a plain relative path: ") + (name ? name : ""));
        auto type = archive_entry_filetype(entry);
        // Hard links need their own test because libarchive keeps the link target apart from the
        // file type, so the type alone does not rule them out.
        if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
            return fail(reason, std::string("member is not a file or folder: ") + name);
        if (type == AE_IFREG) {
            // The sign is tested before the cast, since a negative size would turn into a huge
            // unsigned number. The sum uses the sizes announced by the headers, so the limit
            // applies before any member is written.
            la_int64_t size = archive_entry_size(entry);
            if (size < 0 || (bytes += static_cast<std::uint64_t>(size)) > LMResourceManager::kMaxArchiveBytes)
                return fail(reason, "the members hold more than 1 GiB");
        }
        // Passing over the data also shows whether it is there, so an archive cut off inside a
        // member can fail here, before the target is touched.
        if (archive_read_data_skip(a.get()) != ARCHIVE_OK)
            return fail(reason, std::string("cannot read member ") + name);
    }
    // The loop stops at any status other than ARCHIVE_OK, warnings included. Only a real end of
    // archive counts as success.
    if (status != ARCHIVE_EOF)
        return fail(reason, std::string("cannot read the archive: ") + archive_error_string(a.get()));
    return true;
}

// Writes each block at its offset; holes (a sparse member's, trailing ones included) read back as zeros, and the
// file always reaches the declared size, so a member is never left shorter than the archive lists it.
bool writeMember(struct archive* a, const std::string& path, la_int64_t declared, std::string* reason) {
    // O_EXCL makes the open fail if anything already has this name, so the caller must remove an
    // earlier file first. It also ensures that the data goes into a newly created file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(reason, "cannot create " + path + ": " + std::strerror(errno));
    bool ok = true;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(a, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        // A block must end within the declared size: with 10 declared, 4 bytes at offset 6 pass
        // and 4 at offset 7 are refused. A warning status is accepted here, unlike in the header
        // loops.
        if ((status != ARCHIVE_OK && status != ARCHIVE_WARN) || offset < 0 ||
            static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(declared)) {
            ok = fail(reason, "cannot read the data of " + path);
            break;
        }
        const char* bytes = static_cast<const char*>(block);
        // pwrite may store less than asked, so the loop continues from what is done. An
        // interrupted call is repeated, while a result of zero counts as a failure and cannot loop
        // for ever.
        for (std::size_t done = 0; done < size;) {
            ssize_t w = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = fail(reason, "cannot write " + path + ": " + std::strerror(errno));
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (!ok)
            break;
    }
    if (ok && ::ftruncate(fd, static_cast<off_t>(declared)) != 0)
        ok = fail(reason, "cannot write " + path + ": " + std::strerror(errno));
    // The descriptor is closed on failure too, but a close error is reported only when nothing
    // failed earlier, so the first reason is kept.
    if (::close(fd) != 0 && ok)
        ok = fail(reason, "cannot write " + path + ": " + std::strerror(errno));
    return ok;
}

// Second pass into a fresh folder beside the target, then each top-level item moved into the target.
bool extractArchive(const Opener& open, const std::string& directory, std::string* reason) {
    // Validation runs to the end of the archive before any folder is made, so a refused archive
    // leaves the disk as it was.
    if (!validateArchive(open, reason))
        return false;
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (!fs::is_directory(directory))
        return fail(reason, "cannot create " + directory);
    // A trailing slash leaves an empty file name after normalising, so the parent is taken:
    // "/x/res/" becomes "/x/res", and the staging folder is then "/x/.res.extract-" plus six
    // generated characters.
    fs::path target = fs::path(directory).lexically_normal();
    if (target.filename().empty())
        target = target.parent_path();
    // Staging sits next to the target because a rename cannot cross file systems, and a sibling
    // folder is normally on the same one. mkdtemp fills in the final characters inside this
    // string, so the pattern becomes the real path.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".extract-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return fail(reason, "cannot create a folder beside " + directory);
    const fs::path staging = pattern;
    // Nothing calls this automatically: each return after this point has to run it first, or the
    // staging folder stays behind.
    auto cleanup = [&] { fs::remove_all(staging, ec); };

    auto a = openArchive(open);
    if (!a) {
        cleanup();
        return fail(reason, "cannot open the archive");
    }
    struct archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        // The source is opened afresh for this pass, so the path and type checks are repeated on
        // what is actually about to be written.
        auto parts = plainComponents(archive_entry_pathname(entry));
        if (!parts) { // changed between the passes
            cleanup();
            return fail(reason, "the archive changed while it was read");
        }
        fs::path path = staging / joined(*parts);
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            fs::create_directories(path, ec);
            continue;
        }
        if (type != AE_IFREG || archive_entry_hardlink(entry)) {
            cleanup();
            return fail(reason, "the archive changed while it was read");
        }
        // A tar may list a file without listing its folder, or list the folder later, so the
        // parent is created here.
        fs::create_directories(path.parent_path(), ec);
        std::error_code removeError;
        fs::remove(path, removeError); // a later member of the same name replaces an earlier one
        if (!writeMember(a.get(), path.string(), archive_entry_size(entry), reason)) {
            cleanup();
            return false;
        }
    }
    if (status != ARCHIVE_EOF) {
        cleanup();
        return fail(reason, "cannot read the archive");
    }
    // Replacement works on whole top-level items. An archive with "a/b.txt" and "c.txt" replaces
    // the folder "a" entirely, without merging, and the file "c.txt"; other items in the target
    // stay.
    for (const auto& item : fs::directory_iterator(staging, ec)) {
        fs::path destination = target / item.path().filename();
        // The old item goes first because a rename does not replace a folder that has content.
        fs::remove_all(destination, ec);
        fs::rename(item.path(), destination, ec);
        if (ec) {
            cleanup();
            return fail(reason, "cannot move " + destination.string() + " into place: " + ec.message());
        }
    }
    cleanup();
    return true;
}

std::string child(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// A missing file gives nothing instead of an error, which the marker checks take as not installed
// yet.
std::optional<std::vector<std::uint8_t>> readIfPresent(const std::string& path) {
    if (!fs::is_regular_file(path))
        return std::nullopt;
    return platform::readFile(path);
}

// Never returns, so code after a failed check may rely on the condition, such as a signature being
// present.
[[noreturn]] void raiseInvalidBundle(const std::string& why) {
    QXLog(0, "Offline bundle refused: %s", why.c_str());
    throw platform::Exception(kLMInvalidOfflineBundle, why);
}

} // namespace

std::string LMResourceManager::appSupportDir() {
    return platform::searchPathForDirectory(platform::SearchPathDirectory::ApplicationSupport);
}
std::string LMResourceManager::resourceDir() { return child(appSupportDir(), "LumoraKit Resources"); }
// The bundle is either the one shipped in the application's resources or the unpacked copy,
// depending on the global options. Image lookups build on this path and follow the same choice.
std::string LMResourceManager::bundlePath() {
    if (LMGlobalOptions::sharedOptions().useMainBundle())
        return child(platform::Bundle::mainBundle().resourcePath(), "LumoraKit Resources.bundle");
    return child(resourceDir(), "LumoraKit Resources.bundle");
}

std::shared_ptr<platform::Bundle> LMResourceManager::resourceBundle() {
    return platform::Bundle::bundleWithPath(bundlePath());
}

std::shared_ptr<platform::ui::Image> LMResourceManager::imageNamed(const std::string& name) {
    // One loader for the application's own images and the unpacked bundle's: the name as seen from the
    // application's resource folder.
    const std::string inBundle = child(bundlePath(), name);
    return platform::ui::Image::imageNamed(
        stringForPathRelativeToPath(inBundle, platform::Bundle::mainBundle().resourcePath()));
}

std::shared_ptr<platform::ui::Image> LMResourceManager::imageNamedIPadSuffix(const std::string& name,
                                                                             const std::string& suffix,
                                                                             int interfaceIdiom) {
    return imageNamed(deviceSpecificResourceIPadSuffix(name, suffix, interfaceIdiom));
}
std::string LMResourceManager::md5Path() { return child(resourceDir(), "md5"); }
std::string LMResourceManager::offlineResourceDir() { return child(appSupportDir(), "LumoraKit Offline"); }
std::string LMResourceManager::augDataDir() { return child(offlineResourceDir(), "overlay-data"); }
std::string LMResourceManager::keyPath() { return child(offlineResourceDir(), "signature"); }

bool LMResourceManager::extractTarFileIntoDirectory(const std::string& archivePath, const std::string& directory,
                                                    std::string* reason) {
    // A local reason is collected so that the failure is logged even when the caller passes no
    // string. The caller's string is left alone on success.
    std::string why;
    bool ok = extractArchive(
        [&](struct archive* a) { return archive_read_open_filename(a, archivePath.c_str(), 64 * 1024); }, directory,
        &why);
    if (!ok) {
        QXLog(0, "Could not extract tar file %s: %s", archivePath.c_str(), why.c_str());
        if (reason)
            *reason = why;
    }
    return ok;
}

bool LMResourceManager::extractTarDataIntoDirectory(const std::vector<std::uint8_t>& data,
                                                    const std::string& directory, std::string* reason) {
    std::string why;
    // The reader works directly on the caller's bytes and is opened twice, once for each pass, so
    // the vector must stay unchanged until the extraction returns.
    bool ok = extractArchive(
        [&](struct archive* a) { return archive_read_open_memory(a, data.data(), data.size()); }, directory, &why);
    if (!ok) {
        QXLog(0, "Could not extract tar data into %s: %s", directory.c_str(), why.c_str());
        if (reason)
            *reason = why;
    }
    return ok;
}

// Reads the signature and data members, compares the signature with the stored one, decodes and
// verifies the data, extracts it and stores the signature last. It returns false, with a reason,
// for a file that cannot be read or has no data, and throws for content that is refused.
bool LMResourceManager::insertOfflineResourcesFromFile(const std::string& bundleFile, std::string* unreadable) {
    auto cannotRead = [&](const std::string& why) {
        if (unreadable)
            *unreadable = why;
        return false;
    };
    // Only the two members are read, into memory; nothing of the bundle itself is written.
    std::optional<std::vector<std::uint8_t>> signature;
    std::optional<std::vector<std::uint8_t>> data;
    {
        auto a = openArchive(
            [&](struct archive* a) { return archive_read_open_filename(a, bundleFile.c_str(), 64 * 1024); });
        if (!a) {
            QXLog(0, "Could not open offline bundle %s", bundleFile.c_str());
            return cannotRead("it cannot be opened");
        }
        std::error_code sizeError;
        const auto onDisk = fs::file_size(bundleFile, sizeError);
        // An unknown file size becomes -1, which makes the later check turn away any wanted
        // member.
        const std::int64_t fileSize = sizeError ? -1 : static_cast<std::int64_t>(onDisk);
        constexpr la_int64_t kReadPiece = la_int64_t(1) << 20;
        std::size_t members = 0;
        std::uint64_t bytes = 0;
        struct archive_entry* entry = nullptr;
        int status;
        while ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
            if (++members > kMaxArchiveMembers)
                raiseInvalidBundle("more than 10000 members");
            auto parts = plainComponents(archive_entry_pathname(entry));
            // Only regular files at the top level count: "data" and "./data" match, "x/data" is
            // skipped.
            bool wanted = parts && parts->size() == 1 && ((*parts)[0] == "signature" || (*parts)[0] == "data") &&
                          archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
            if (!wanted) {
                archive_read_data_skip(a.get());
                continue;
            }
            la_int64_t size = archive_entry_size(entry);
            if (size < 0 || (bytes += static_cast<std::uint64_t>(size)) > kMaxArchiveBytes)
                raiseInvalidBundle("the members hold more than 1 GiB");
            // A member cannot hold more than the rest of the file: a header announcing more (cut short, or
            // sparse) is refused before anything of that size is made.
            const std::int64_t position = archive_filter_bytes(a.get(), 0);
            // Without compression filters, the bytes consumed are a position in the file. With a
            // 10240-byte file at position 1024, a size of 9216 passes and 9217 is refused.
            if (fileSize < 0 || position < 0 || size > fileSize - position) {
                QXLog(0, "Could not read offline bundle %s: a member announces %lld bytes, the file holds %lld more",
                      bundleFile.c_str(), static_cast<long long>(size),
                      static_cast<long long>(fileSize < 0 || position < 0 ? 0 : fileSize - position));
                return cannotRead("it is cut short");
            }
            std::vector<std::uint8_t> content;
            bool complete = true;
            // The buffer grows by at most 1 MiB a turn and is trimmed to what was read, so 2.5 MiB
            // arrive as pieces of 1, 1 and 0.5 when the reads are full. A read that gives nothing
            // before the size is reached means a truncated member. An empty member skips the loop
            // and is kept as an empty vector.
            while (static_cast<la_int64_t>(content.size()) < size) {
                const std::size_t piece =
                    static_cast<std::size_t>(std::min<la_int64_t>(size - la_int64_t(content.size()), kReadPiece));
                const std::size_t at = content.size();
                content.resize(at + piece);
                const la_ssize_t got = archive_read_data(a.get(), content.data() + at, piece);
                if (got <= 0) {
                    complete = false;
                    break;
                }
                content.resize(at + static_cast<std::size_t>(got));
            }
            if (!complete) {
                QXLog(0, "Could not read offline bundle %s", bundleFile.c_str());
                return cannotRead("it is cut short");
            }
            ((*parts)[0] == "signature" ? signature : data) = std::move(content);
        }
        if (status != ARCHIVE_EOF) {
            QXLog(0, "Could not read offline bundle %s", bundleFile.c_str());
            return cannotRead("it is not an archive");
        }
    }
    // A scratch folder of older versions is not used any more.
    std::error_code ec;
    fs::remove_all(child(offlineResourceDir(), "temp"), ec);

    auto installed = readIfPresent(keyPath());
    // An equal signature means this bundle is already installed, so its data is neither decoded
    // nor extracted again. The test comes before the one for missing data, so a matching signature
    // is enough on its own.
    if (signature && installed && *signature == *installed) {
        setDoNotBackupPath(offlineResourceDir());
        return true;
    }
    if (!data)
        return cannotRead("it holds no data");
    // The emptiness test also protects the decoding loop, which takes a remainder by the
    // signature's length and would divide by zero.
    if (!signature || signature->empty())
        raiseInvalidBundle("no signature");
    // The verifier takes int lengths, so larger sizes are turned away before the casts.
    if (data->size() > static_cast<std::size_t>(INT32_MAX) || signature->size() > static_cast<std::size_t>(INT32_MAX))
        raiseInvalidBundle("too large");
    // Decoding happens in place through this reference, so a large payload is not held twice.
    std::vector<std::uint8_t>& payload = *data;
    // The signature repeats as the XOR key: with 4 signature bytes, payload byte 5 is combined
    // with signature byte 1. This must come before verification, which is done on the decoded
    // bytes.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] ^= (*signature)[i % signature->size()];
    bool verified = false;
    // Standard exceptions from the verifier become the same refusal as a mismatch, so callers have
    // one kind of error to handle.
    try {
        verified = orvanta::lumora::verifyDataSignature(payload.data(), static_cast<int>(payload.size()),
                                                        signature->data(), static_cast<int>(signature->size()));
    } catch (const std::exception& e) {
        raiseInvalidBundle(std::string("verification failed: ") + e.what());
    }
    if (!verified)
        raiseInvalidBundle("the signature does not match");
    std::string reason;
    // The very buffer that was verified is extracted, with no second read of the bundle file.
    if (!extractTarDataIntoDirectory(payload, offlineResourceDir(), &reason))
        raiseInvalidBundle(reason);
    platform::Error error;
    // Stored only after the extraction succeeded, because a matching signature makes later calls
    // skip the work. If the write fails, the resources are still in place and the call succeeds.
    if (!platform::writeFileAtomically(keyPath(), *signature, 0644, &error))
        QXLog(0, "Could not store the offline bundle's signature: %s", error.localizedDescription().c_str());
    setDoNotBackupPath(offlineResourceDir());
    return true;
}

void LMResourceManager::removeOfflineResources() {
    std::error_code ec;
    // The stored signature lies in this folder and goes with it, so the next insert does the full
    // installation.
    fs::remove_all(offlineResourceDir(), ec);
}

// The result is a plain file path with no URL scheme, or nothing when the file is absent.
std::optional<std::string> LMResourceManager::offlineJSONURL() {
    std::string path = child(offlineResourceDir(), "data.json");
    if (!fs::is_regular_file(path))
        return std::nullopt;
    return path;
}

void LMResourceManager::removeOfflineJSONFile() {
    std::error_code ec;
    // The stored signature stays, so inserting the same bundle again returns early and does not
    // bring this file back.
    fs::remove(child(offlineResourceDir(), "data.json"), ec);
}

std::optional<std::string> LMResourceManager::dataURLForAugmentation(const std::string& augmentationId) {
    // The id becomes a file name, so it may hold no slash and may not start with a dot, which
    // rules out "..". The length is 1 to 128 characters: "area_1.json" passes, "../x" gives
    // nothing.
    static const std::regex plainId("[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}");
    if (!std::regex_match(augmentationId, plainId))
        return std::nullopt;
    std::string path = child(augDataDir(), augmentationId);
    std::error_code ec;
    // The status of the entry itself is used, so a symbolic link counts as present even when its
    // target is missing.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return std::nullopt;
    return path;
}

bool LMResourceManager::hasUnpackedResources() {
    auto& options = LMGlobalOptions::sharedOptions();
    // With unpacking switched off there is nothing to wait for, so the answer is yes without
    // looking at the disk.
    if (!options.shouldUnpackResources())
        return true;
    auto stored = readIfPresent(md5Path());
    auto expected = options.resourcesMD5();
    // The marker must equal the expected text byte for byte; even a trailing newline would count
    // as different. If either is missing, the resources count as not unpacked.
    return stored && expected && std::string(stored->begin(), stored->end()) == *expected;
}

void LMResourceManager::unpackResources() {
    auto& options = LMGlobalOptions::sharedOptions();
    if (!options.shouldUnpackResources())
        return;
    std::lock_guard<std::mutex> lock(gUnpackingLock);
    // Checked while the lock is held, so a thread that waited for another's unpacking finds it
    // done and does not delete it again.
    if (hasUnpackedResources()) {
        setDoNotBackupPath(resourceDir());
        return;
    }
    auto data = options.resourcesData();
    std::error_code ec;
    // The old marker is deleted along with the old resources. If the extraction then fails or is
    // interrupted, no marker exists and a later call starts over.
    fs::remove_all(resourceDir(), ec);
    if (!data || !extractTarDataIntoDirectory(*data, resourceDir()))
        return;
    std::string md5 = options.resourcesMD5().value_or("");
    // Written last, since its presence with the right text is what declares the folder complete.
    platform::writeFileAtomically(md5Path(), std::vector<std::uint8_t>(md5.begin(), md5.end()), 0644);
    setDoNotBackupPath(resourceDir());
}

bool LMResourceManager::setDoNotBackupPath(const std::string& path) {
    // Sets a one-byte extended attribute that marks the path as excluded from device backups, as
    // these files can be installed again.
    return platform::FileManager::defaultManager().setExtendedAttribute(path, "user.com.apple.MobileBackup", {1});
}

// Works on the text alone, without resolving links or "..". From base "/a/x/y", the path
// "/a/b/c.png" shares one part, so two steps up and the rest give "../../b/c.png". Equal paths
// give an empty string.
std::string LMResourceManager::stringForPathRelativeToPath(const std::string& path, const std::string& base) {
    auto split = [](const std::string& text) {
        std::vector<std::string> parts;
        for (const auto& part : fs::path(text))
            if (part != "/" && !part.empty())
                parts.push_back(part.string());
        return parts;
    };
    auto pathParts = split(path);
    auto baseParts = split(base);
    std::size_t shared = 0;
    while (shared < pathParts.size() && shared < baseParts.size() && pathParts[shared] == baseParts[shared])
        ++shared;
    // One ".." for each base part beyond the shared start; shared never exceeds the base length,
    // so the subtraction cannot wrap.
    std::vector<std::string> out(baseParts.size() - shared, "..");
    out.insert(out.end(), pathParts.begin() + static_cast<std::ptrdiff_t>(shared), pathParts.end());
    return joined(out);
}

std::string LMResourceManager::deviceSpecificResourceIPadSuffix(const std::string& name, const std::string& suffix,
                                                                int interfaceIdiom) {
    // Only idiom 1 gets the suffix. It goes before the last dot, so "pin.png" with "~ipad" becomes
    // "pin~ipad.png", and a name without a dot gets it at the end.
    if (interfaceIdiom != 1)
        return name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

void LMResourceManager::setStringOverrides(const std::optional<std::map<std::string, std::string>>& overrides) {
    std::lock_guard<std::mutex> lock(gOverridesLock);
    // Replaces the whole table, without merging; passing nothing removes all overrides.
    gStringOverrides = overrides;
}

std::optional<std::string> LMResourceManager::getStringOverride(const std::string& key) {
    std::lock_guard<std::mutex> lock(gOverridesLock);
    if (!gStringOverrides)
        return std::nullopt;
    auto found = gStringOverrides->find(key);
    if (found == gStringOverrides->end())
        return std::nullopt;
    // Returns a copy made under the lock, so the text stays valid when another thread replaces the
    // table.
    return found->second;
}

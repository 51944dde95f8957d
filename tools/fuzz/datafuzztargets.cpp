#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "Kit/shared/QXUtilityFW/qxxml.h"
#include "tools/fuzz/fuzztargets.h"

namespace lumora::fuzz {

namespace {

namespace fs = std::filesystem;

// The shared scratch folder: one target runs per process.
fs::path dataScratch() { return scratchFolder(); }

void quietDataLogs() {
    static const bool once = [] {
        QXContext::setLogsHandledExceptions(false);
        return true;
    }();
    (void)once;
}

// The size each regular member lists, by path (a later member of a name replaces an earlier one).
std::map<std::string, std::int64_t> listedSizes(const std::vector<std::uint8_t>& bytes) {
    std::map<std::string, std::int64_t> sizes;
    struct archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
        struct archive_entry* entry = nullptr;
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_pathname(entry))
                sizes[fs::path(archive_entry_pathname(entry)).lexically_normal().string()] = archive_entry_size(entry);
            archive_read_data_skip(a);
        }
    }
    archive_read_free(a);
    return sizes;
}

} // namespace

// The data manager's archive reader: an archive is extracted whole or refused, writes nothing beside its folder,
// and every file it reports as extracted has the size the archive lists for it.
int fuzzResourceArchive(const uint8_t* data, size_t size) {
    quietDataLogs();
    const fs::path target = dataScratch() / "extracted";
    fs::remove_all(target);
    std::string reason;
    const std::vector<std::uint8_t> bytes(data, data + size);
    bool extracted = false;
    try {
        extracted = LMResourceManager::extractTarDataIntoDirectory(bytes, target.string(), &reason);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
    for (const auto& entry : fs::directory_iterator(dataScratch()))
        if (entry.path() != target && entry.path().filename() != "archive.tar") // the tar target's own input
            throw std::logic_error("archive wrote beside its folder: " + entry.path().string());
    if (!extracted && fs::exists(target) && !fs::is_empty(target))
        throw std::logic_error("a refused archive left files: " + reason);
    if (extracted)
        for (const auto& [path, listed] : listedSizes(bytes)) {
            std::error_code error;
            const auto written = fs::file_size(target / path, error);
            if (!error && static_cast<std::int64_t>(written) != listed)
                throw std::logic_error(path + " was written with " + std::to_string(written) + " of its " +
                                       std::to_string(listed) + " bytes");
        }
    fs::remove_all(target);
    return 0;
}

// The XML tree: any bytes parse or are refused, the tree never nests deeper than the limit, look-ups stay inside
// it, and it is released without recursion.
int fuzzXMLTree(const uint8_t* data, size_t size) {
    quietDataLogs();
    auto document = QXXMLDocument::documentWithData(std::vector<std::uint8_t>(data, data + size));
    if (!document)
        return 0;
    std::vector<std::pair<const QXXMLTag*, std::size_t>> pending{{document.get(), 0}};
    while (!pending.empty()) {
        auto [tag, depth] = pending.back();
        pending.pop_back();
        if (depth > kQXXMLMaximumDepth)
            throw std::logic_error("the tree nests deeper than the limit");
        for (const auto& child : tag->tags())
            pending.emplace_back(child.get(), depth + 1);
        if (!tag->tags().empty()) {
            const std::string& name = tag->tags().front()->name();
            if (!tag->tagWithName(name))
                throw std::logic_error("a child is not found by its own name");
            tag->tagsWithPath(name + "." + name);
            tag->valueOfTagWithPath(name);
        }
    }
    document->description();
    return 0;
}

} // namespace lumora::fuzz

/*
 * Keeps passwords as entries of one JSON array. The public methods share one pattern: take the
 * object's mutex, get the entries from loadItems, then search or edit that copy in memory. The two
 * methods that change something pass the whole list to saveItems, which writes it back as a unit.
 * Checks on the file's type, owner, mode and form sit in loadItems, so a method that gets nothing
 * from it must return before it saves.
 */
#include "platform/foundation/keychain.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/base64.h"
#include "platform/foundation/files.h"

namespace platform {

const char* const kKeychainErrorDomain = "LumoraKeychain";

namespace {

Error keychainError(long code, const std::string& description) {
    Error e;
    e.domain = kKeychainErrorDomain;
    e.code = code;
    e.userInfo["description"] = description;
    return e;
}

// The items of the file: {"items": [{"service", "account", "password" (Base64)}]}. An absent file has none.
std::optional<nlohmann::json> loadItems(const std::string& path, Error* error) {
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link;
    // that code is turned into a refusal below.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file leaves error untouched and gives an empty list, so the first password can
        // be stored and a lookup simply finds nothing.
        if (errno == ENOENT)
            return nlohmann::json::array();
        fail(error, errno == ELOOP ? keychainError(kKeychainRefused, "keychain file is a link: " + path)
                                   : posixError(errno, "cannot open the keychain " + path));
        return std::nullopt;
    }
    struct stat st;
    const bool statted = fstat(fd, &st) == 0;
    close(fd);
    // The mask 077 covers every group and other bit: 0640 & 077 is 040 and is refused, 0600 & 077
    // is 0 and passes.
    if (!statted || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        fail(error, keychainError(kKeychainRefused, "keychain file can be read by others: " + path));
        return std::nullopt;
    }
    auto bytes = readFile(path, error);
    if (!bytes)
        return std::nullopt;
    // With exceptions turned off, text that does not parse gives a discarded value. It is not an
    // object, so the next test stops at its first part and reports damage.
    auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!parsed.is_object() || !parsed.contains("items") || !parsed["items"].is_array()) {
        fail(error, keychainError(kKeychainDamaged, "keychain file cannot be read: " + path));
        return std::nullopt;
    }
    return parsed["items"];
}

bool saveItems(const std::string& path, const nlohmann::json& items, Error* error) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // mkdir makes one level only, so the parent folder must exist already. A folder that is there
    // keeps the mode it has.
    if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(error, posixError(errno, "cannot create the keychain folder " + folder.string()));
    // The replace handler swaps bytes that are not UTF-8 for a substitute character, where dump
    // would otherwise throw.
    const std::string text =
        nlohmann::json{{"items", items}}.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    return writeFileAtomically(path, std::vector<std::uint8_t>(text.begin(), text.end()), 0600, error);
}

// A missing key or a value that is not a string reads as empty text, since get would throw on
// another type.
std::string textOf(const nlohmann::json& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool matches(const nlohmann::json& item, const std::string& service, const std::string& account) {
    return item.is_object() && textOf(item, "service") == service && textOf(item, "account") == account;
}

} // namespace

std::shared_ptr<Keychain> Keychain::defaultKeychain() {
    static std::mutex mutex;
    static std::shared_ptr<Keychain> shared;
    const std::string path =
        searchPathForDirectory(SearchPathDirectory::ApplicationSupport) + "/keychain/keychain.json";
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared || shared->path() != path) {
        std::error_code ignored;
        // Makes the levels above the keychain folder and stops there, because saveItems makes that
        // folder itself with mode 0700.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path().parent_path(), ignored);
        shared = std::make_shared<Keychain>(path);
    }
    return shared;
}

Keychain::Keychain(std::string path) : m_path(std::move(path)) { removeLeftoverTemporaryFiles(m_path); }

std::optional<std::string> Keychain::passwordForServiceAccount(const std::string& service, const std::string& account,
                                                               Error* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto items = loadItems(m_path, error);
    if (!items)
        return std::nullopt;
    for (auto& item : *items) {
        if (!matches(item, service, account))
            continue;
        // Base64 lets a password hold arbitrary bytes, which a JSON string cannot.
        auto bytes = base64Decode(textOf(item, "password"));
        if (!bytes) {
            fail(error, keychainError(kKeychainDamaged, "keychain item cannot be read: " + path()));
            return std::nullopt;
        }
        return std::string(bytes->begin(), bytes->end());
    }
    return std::nullopt;
}

bool Keychain::setPasswordForServiceAccount(const std::string& password, const std::string& service,
                                            const std::string& account, Error* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto items = loadItems(m_path, error);
    if (!items)
        return false; // a refused or damaged file is left as it is
    const std::string encoded = base64Encode(std::vector<std::uint8_t>(password.begin(), password.end()));
    // The loop does not stop at the first match, so entries that repeat a service and account all
    // get the new password.
    bool updated = false;
    for (auto& item : *items) {
        if (matches(item, service, account)) {
            item["password"] = encoded;
            updated = true;
        }
    }
    if (!updated)
        items->push_back({{"service", service}, {"account", account}, {"password", encoded}});
    return saveItems(m_path, *items, error);
}

bool Keychain::deletePasswordForServiceAccount(const std::string& service, const std::string& account, Error* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto items = loadItems(m_path, error);
    if (!items)
        return false;
    const auto before = items->size();
    nlohmann::json kept = nlohmann::json::array();
    for (auto& item : *items)
        if (!matches(item, service, account))
            kept.push_back(item);
    // Nothing matched, so the file is not rewritten, nor created if it was absent.
    if (kept.size() == before)
        return true;
    return saveItems(m_path, kept, error);
}

} // namespace platform

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"

namespace platform {

// A small persistent key-value store in a JSON file readable by the user alone. Changes are kept in memory until
// synchronize(), which replaces the file in one step (a crash leaves the old or the new file, never a mix). Safe to
// use from any thread. Data and dates are kept as {"$data": Base64} and {"$date": seconds}.
class UserDefaults {
public:
    // The kit's defaults: "defaults.json" in the application-support folder (a new instance when tests move it).
    static std::shared_ptr<UserDefaults> standardUserDefaults();

    // Defaults kept in path. A file that cannot be parsed is moved aside to path + ".unreadable".
    explicit UserDefaults(std::string path);
    // Writes changes not yet synchronised.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The stored value, null when absent.
    nlohmann::json objectForKey(const std::string& key) const;
    // A string, or a number as text; nothing otherwise.
    std::optional<std::string> stringForKey(const std::string& key) const;
    // Numbers, booleans and numeric or "YES"/"true" texts convert; anything else reads as NO or 0.
    bool boolForKey(const std::string& key) const;
    std::int64_t integerForKey(const std::string& key) const;
    std::optional<std::vector<std::uint8_t>> dataForKey(const std::string& key) const;
    std::optional<double> dateForKey(const std::string& key) const;

    // A null value removes the key.
    void setObjectForKey(const nlohmann::json& value, const std::string& key);
    void setBoolForKey(bool value, const std::string& key);
    void setIntegerForKey(std::int64_t value, const std::string& key);
    void setDataForKey(const std::vector<std::uint8_t>& value, const std::string& key);
    void setDateForKey(double date, const std::string& key);
    void removeObjectForKey(const std::string& key);

    // Writes the file when something changed; false (with error) when it could not be written.
    bool synchronize(Error* error = nullptr);

    const std::string& path() const { return m_path; }

private:
    bool writeLocked(Error* error);

    const std::string m_path;
    mutable std::mutex m_mutex;
    nlohmann::json m_values = nlohmann::json::object();
    bool m_dirty = false;
};

} // namespace platform

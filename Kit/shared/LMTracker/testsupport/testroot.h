#pragma once
// Moves the application's data and cache folders (user defaults, keychain, databases) under a fresh temporary
// folder for one test, and back afterwards.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/foundation/files.h"

namespace lmtest {

class TestRoot {
public:
    explicit TestRoot(const std::string& name) {
        // A new folder every time, even for a test run again in the same process: what the process keeps of the
        // last folder (the user defaults it loaded) is then never taken for this one's.
        static int made = 0;
        m_root = std::filesystem::temp_directory_path() /
                 ("lmtest-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "-" + name);
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        platform::setFileSystemRootForTesting(m_root.string());
    }
    ~TestRoot() {
        platform::setFileSystemRootForTesting("");
        std::filesystem::remove_all(m_root);
    }
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    std::filesystem::path path() const { return m_root; }
    std::filesystem::path dataFolder() const { return m_root / "data/lumora"; }
    std::string defaultsFile() const { return (dataFolder() / "defaults.json").string(); }

    // Every file under the root, concatenated (empty when there is none): what a search for a leaked secret reads.
    std::string allFilesExcept(const std::string& skippedName) const {
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root)) {
            if (!entry.is_regular_file() || entry.path().filename() == skippedName)
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            all += buffer.str();
        }
        return all;
    }

    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

private:
    std::filesystem::path m_root;
};

} // namespace lmtest

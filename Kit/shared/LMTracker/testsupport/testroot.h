#pragma once
// Moves the application's data and cache folders (user defaults, keychain, databases) under a fresh temporary
// folder for one test, and back afterwards.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/foundation/files.h"

namespace lmtest {

class TestRoot {
public:
    explicit TestRoot(const std::string& name) {
        // A new folder every time, even for a test run again in the same process: what the process keeps of the
        // last folder (the user defaults it loaded) is then never taken for this one's.
        // A parameterised test's name ("Case/Param") is one folder's name, not two.
        static int made = 0;
        std::string leaf = name;
        std::replace(leaf.begin(), leaf.end(), '/', '-');
        leaf = std::to_string(++made) + "-" + leaf;
        // A death test's child process runs the test again and dies before it could remove its folder: it names
        // its folder after the process that started it, which removes it with its own.
        if (isDeathTestChild())
            leaf = deathTestPrefix(::getppid()) + std::to_string(::getpid()) + "-" + leaf;
        else
            leaf = "lmtest-" + std::to_string(::getpid()) + "-" + leaf;
        m_root = std::filesystem::temp_directory_path() / leaf;
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        platform::setFileSystemRootForTesting(m_root.string());
    }
    ~TestRoot() {
        platform::setFileSystemRootForTesting("");
        std::filesystem::remove_all(m_root);
        const std::string children = deathTestPrefix(::getpid());
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error))
            if (entry.path().filename().string().starts_with(children))
                std::filesystem::remove_all(entry.path(), error);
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
    static std::string deathTestPrefix(pid_t parent) { return "lmtest-" + std::to_string(parent) + "-death-"; }
    // Google Test starts the child of a thread-safe death test with this flag on its command line.
    static bool isDeathTestChild() {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return line.find("--gtest_internal_run_death_test") != std::string::npos;
    }

    std::filesystem::path m_root;
};

} // namespace lmtest

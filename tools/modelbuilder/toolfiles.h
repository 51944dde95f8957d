#pragma once

// What the command-line tools share around their inputs and outputs: usage
// errors, option values, output files and folders checked before the work
// starts, outputs written whole or not at all, and progress on a terminal.
//
// Exit codes of every tool: 0 when every input was handled, 1 when some input
// or output failed (each failure reported), 2 for a usage error.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora::tools {

inline constexpr int kExitHandled = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A command line that does not have the tool's form; the text names the
// argument and why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Prints "TOOL: MESSAGE" and a pointer to --help on standard error; returns kExitUsage.
int reportUsageError(const char* tool, const std::string& message);

// True when the only argument is --help or -h: the tool prints its help on
// standard output and exits with kExitHandled.
bool askedForHelp(int argc, char** argv);

// Throws UsageError when a file or folder name the tool would write is an
// option given by mistake ("--help" never becomes a folder).
void refuseOptionAsName(const std::string& what, const std::string& name);

// The value after the option at argv[i] (i is moved onto it); throws
// UsageError when there is none.
std::string optionValue(int argc, char** argv, int& i);

// A number in [min, max] given to the option; throws UsageError naming the
// option, the text and the range.
double parseNumber(const std::string& option, const std::string& text, double min, double max);

// An output file the tool will write: its folder exists and takes new files,
// and the path is a new name or a regular file (a symbolic link to one is
// followed). Returns the path to write; throws "cannot write PATH: REASON".
std::string checkOutputFile(const std::string& path);

// An output folder: created with its missing parents, and checked to take new
// files. Throws "cannot write into DIR: REASON".
void prepareOutputFolder(const std::string& folder);

// The output folder of one run: prepared as prepareOutputFolder does; unless
// keep() is called (the run failed), the folders it made that are still
// empty are removed again, so a failed run leaves no empty folder behind.
class RunOutputFolder {
public:
    explicit RunOutputFolder(const std::string& folder);
    ~RunOutputFolder();
    RunOutputFolder(const RunOutputFolder&) = delete;
    RunOutputFolder& operator=(const RunOutputFolder&) = delete;
    void keep() { m_made.clear(); }

private:
    void removeEmpty();
    std::vector<std::string> m_made; // deepest first
};

// Writes the bytes to a temporary file beside the path and moves it over
// the path once complete (after checkOutputFile): a failed write (a full disk)
// leaves the path as it was and nothing else. Throws "cannot write PATH: REASON".
void writeOutputFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The file name without its folder and last extension ("a/b.png" -> "b").
std::string stemName(const std::string& path);

// A status line on standard error, redrawn in place, only when standard
// error is a terminal: logs and pipes get none.
class Progress {
public:
    Progress();
    bool enabled() const { return m_enabled; }
    void show(const std::string& text);
    // Clears the line (before a message of its own, or at the end).
    void clear();

private:
    bool m_enabled;
    bool m_shown = false;
};

} // namespace lumora::tools

// lumora-mediafix DIRECTORY: writes the media fixtures into DIRECTORY.
#include "tools/mediafixtures/mediafixtures.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

const char* const kHelp =
    "usage: lumora-mediafix DIRECTORY\n"
    "\n"
    "Encodes the test media the decoder, audio and video tests play into DIRECTORY (created when missing):\n"
    "stamped colour and alpha videos, combined and damaged files, tones and a two-variant HLS stream.\n"
    "Each file is written whole under a hidden name and then moved over its name, so a failed run leaves\n"
    "the earlier files as they were and no partial one.\n"
    "\n"
    "Exit status: 0 when every file was written, 1 when one could not be written (the message names it\n"
    "and why), 2 for a usage error.\n";

// Returning the exit status lets main() report a bad call and leave in one statement. The message
// comes without program name or newline, as both are added here.
int usageError(const std::string& message) {
    std::fprintf(stderr, "lumora-mediafix: %s\nTry 'lumora-mediafix --help' for the options.\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc != 2)
        return usageError(argc < 2 ? "DIRECTORY is missing" : "expected one argument, DIRECTORY");
    const std::string directory = argv[1];
    // An option given by mistake never becomes a folder name.
    if (directory.empty() || directory[0] == '-')
        return usageError("unknown option " + directory);
    std::error_code ignored;
    // Taken before writeAll(), which creates a missing folder, so the cleanup below can tell a
    // folder made by this run from one that was already there. The error_code overload answers
    // false instead of throwing when the path cannot be examined, which leaves writeAll() to
    // report the trouble.
    const bool existed = std::filesystem::exists(directory, ignored);
    if (existed && !std::filesystem::is_directory(directory, ignored)) {
        std::fprintf(stderr, "lumora-mediafix: cannot write into %s: not a folder\n", directory.c_str());
        return 1;
    }
    try {
        lumora::mediafixtures::writeAll(directory);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-mediafix: %s\n", e.what());
        // With an error_code, is_empty() answers false for a folder that was never made, so
        // remove() is skipped then. A folder already holding finished fixtures is kept too.
        if (!existed && std::filesystem::is_empty(directory, ignored))
            std::filesystem::remove(directory, ignored); // a failed run leaves no empty folder
        return 1;
    }
    return 0;
}

// lumora-mediafix DIRECTORY: writes the media fixtures into DIRECTORY.
#include "tools/mediafixtures/mediafixtures.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lumora-mediafix DIRECTORY\n");
        return 2;
    }
    try {
        lumora::mediafixtures::writeAll(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-mediafix: %s\n", e.what());
        return 1;
    }
    return 0;
}

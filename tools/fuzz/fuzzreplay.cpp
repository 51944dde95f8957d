// fuzz-replay TARGET CORPUS_DIR MUTATIONS: runs a fuzz target over every file
// of a seed corpus and then over MUTATIONS deterministic mutations of them
// (bit flips, bytes and 32-bit words set to edge values, cuts, repeats and
// removals), in a process whose address space is capped, so that the normal
// build checks the targets without libFuzzer. Exits 0 when every input
// returned; a crash, abort or escaping exception ends the run with the input
// named.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tools/fuzz/fuzztargets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sanitizers reserve address space of their own, so no cap can be put on it
// (g++ names them with macros, clang with __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void mutate(Bytes& bytes, std::mt19937& random) {
    static const uint32_t words[] = {0,      1,      0x7F,       0x80,       0xFF,      0x7FFF,
                                     0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(random() % n); };
    const int steps = 1 + int(random() % 4);
    for (int step = 0; step < steps; ++step) {
        switch (random() % 7) {
        case 0:
            if (!bytes.empty())
                bytes[pick(bytes.size())] ^= uint8_t(1u << (random() % 8));
            break;
        case 1:
            if (!bytes.empty())
                bytes[pick(bytes.size())] = uint8_t(random());
            break;
        case 2:
            if (bytes.size() >= 4) {
                const uint32_t w = words[random() % std::size(words)];
                const size_t at = pick(bytes.size() - 3);
                const bool bigEndian = random() % 2;
                for (int i = 0; i < 4; ++i)
                    bytes[at + size_t(i)] = uint8_t(w >> (8 * (bigEndian ? 3 - i : i)));
            }
            break;
        case 3:
            bytes.resize(pick(bytes.size() + 1));
            break;
        case 4:
            if (!bytes.empty()) {
                const size_t at = pick(bytes.size());
                const size_t n = std::min<size_t>(1 + pick(64), bytes.size() - at);
                const Bytes chunk(bytes.begin() + long(at), bytes.begin() + long(at + n));
                bytes.insert(bytes.begin() + long(pick(bytes.size() + 1)), chunk.begin(), chunk.end());
            }
            break;
        case 5:
            if (!bytes.empty()) {
                const size_t at = pick(bytes.size());
                bytes.erase(bytes.begin() + long(at), bytes.begin() + long(std::min(bytes.size(), at + 1 + pick(64))));
            }
            break;
        default:
            if (!bytes.empty())
                bytes[pick(bytes.size())] = uint8_t(words[random() % std::size(words)]);
            break;
        }
    }
}

bool run(lumora::fuzz::FuzzTarget target, const Bytes& input, const std::string& name) {
    try {
        target(input.data(), input.size());
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: escaped: %s\n", name.c_str(), e.what());
        return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fuzz-replay TARGET CORPUS_DIR MUTATIONS\n");
        return 2;
    }
    const lumora::fuzz::FuzzTarget target = lumora::fuzz::findFuzzTarget(argv[1]);
    if (!target) {
        std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
        return 2;
    }
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
        if (entry.is_regular_file())
            paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    std::vector<Bytes> seeds;
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", argv[2]);
        return 2;
    }
    // An allocation sized from the input fails here as std::bad_alloc.
    if (!kSanitized) {
        const rlimit cap{rlim_t(3) << 30, rlim_t(3) << 30};
        setrlimit(RLIMIT_AS, &cap);
    }
    bool ok = true;
    for (size_t i = 0; i < seeds.size(); ++i)
        ok = run(target, seeds[i], paths[i]) && ok;
    const unsigned long mutations = std::strtoul(argv[3], nullptr, 10);
    for (unsigned long k = 0; k < mutations; ++k) {
        std::mt19937 random(uint32_t(k) * 2654435761u + 17u);
        Bytes input = seeds[k % seeds.size()];
        mutate(input, random);
        ok = run(target, input, paths[k % seeds.size()] + " mutation " + std::to_string(k)) && ok;
    }
    std::printf("%s: %zu seeds and %lu mutations\n", argv[1], seeds.size(), mutations);
    return ok ? 0 : 1;
}

// lumora-contentd: the local content service.
//   lumora-contentd [--seed demo|test|none] [--cache DIR] [--video FILE] [--out DIR] [--print-port] [--seed-only]
// Seeds its in-memory database (demo: 200 channels, 2,000 nimbos, 100
// trained triggers, 300 overlays; test: 20 triggers), then serves HTTPS on
// 127.0.0.1 at a port the system chooses until it is interrupted. With
// --print-port the port is the first line on standard output. With --out,
// what a client needs is written there: the pinned CA ("NimboOpsCA.der"),
// the content verification key ("contentkey.pem") and the client
// credentials ("client.json", mode 0600). Nothing secret is printed.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/contentservice/contentservice.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: lumora-contentd [--seed demo|test|none] [--cache DIR] [--video FILE] [--out DIR] "
                         "[--print-port] [--seed-only]\n");
    return 2;
}

bool writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    std::filesystem::remove(path);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return out && ::chmod(path.c_str(), mode) == 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace lumora::contentservice;
    std::string seedName = "demo", cache, video, out;
    bool printPort = false, seedOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= argc)
                return false;
            target = argv[++i];
            return true;
        };
        if (arg == "--seed") {
            if (!value(seedName))
                return usage();
        } else if (arg == "--cache") {
            if (!value(cache))
                return usage();
        } else if (arg == "--video") {
            if (!value(video))
                return usage();
        } else if (arg == "--out") {
            if (!value(out))
                return usage();
        } else if (arg == "--print-port") {
            printPort = true;
        } else if (arg == "--seed-only") {
            seedOnly = true;
        } else {
            return usage();
        }
    }
    if (seedName != "demo" && seedName != "test" && seedName != "none")
        return usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // every thread made from here on inherits the mask

    try {
        platform::testing::TestPKI pki;
        ContentService service(pki.serviceLeaf());
        if (seedName != "none") {
            SeedOptions options = seedName == "demo" ? demoSeedOptions() : testSeedOptions();
            options.cacheDirectory = cache;
            options.videoFile = video;
            const SeedSummary summary = service.seed(options);
            std::fprintf(stderr,
                         "lumora-contentd: seeded %d channels, %d nimbos, %d triggers (%d trained, %d cached), "
                         "%d overlays in %.1f s\n",
                         summary.channels, summary.nimbos, summary.triggers, summary.trained, summary.fromCache,
                         summary.overlays, summary.seconds);
        }
        if (seedOnly)
            return 0;
        if (!out.empty()) {
            std::filesystem::create_directories(out);
            const auto der = pki.pinnedCA().der();
            const nlohmann::json client = {{"domain", service.options().domain},
                                           {"clientId", service.options().clientId},
                                           {"clientPassword", service.options().clientPassword}};
            if (!writeFile(out + "/NimboOpsCA.der", std::string(der.begin(), der.end()), 0644) ||
                !writeFile(out + "/contentkey.pem", service.contentKeyPem(), 0644) ||
                !writeFile(out + "/client.json", client.dump(2) + "\n", 0600)) {
                std::fprintf(stderr, "lumora-contentd: cannot write into %s\n", out.c_str());
                return 1;
            }
        }
        if (!service.start()) {
            std::fprintf(stderr, "lumora-contentd: cannot start the server\n");
            return 1;
        }
        if (printPort)
            std::cout << service.port() << std::endl;
        std::fprintf(stderr, "lumora-contentd: serving %s on 127.0.0.1:%d\n", service.options().domain.c_str(),
                     service.port());
        int received = 0;
        sigwait(&signals, &received);
        service.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lumora-contentd: %s\n", error.what());
        return 1;
    }
    return 0;
}

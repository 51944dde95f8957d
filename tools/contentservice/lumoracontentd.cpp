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
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "tools/contentservice/contentservice.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/toolfiles.h"

namespace {

constexpr const char* kTool = "lumora-contentd";

void printHelp() {
    std::printf(
        "usage: lumora-contentd [--seed demo|test|none] [--cache DIR] [--video FILE [--video-alpha FILE]]\n"
        "                       [--out DIR] [--print-port] [--seed-only]\n"
        "\n"
        "The local content service (test support and a tool, not part of the product): an HTTPS server on\n"
        "127.0.0.1, at a port the system chooses, that answers the content service's commands from an\n"
        "in-memory SQLite database until it is interrupted. Requests are routed by their Host name (phone.,\n"
        "oauth., matching. and media.lumora.test); clients map those names to the loopback port.\n"
        "  --seed demo|test|none  what the database holds: demo is 200 channels, 2,000 nimbos, 100 triggers\n"
        "                         trained from generated pictures and 300 overlays; test is 10 channels, 100\n"
        "                         nimbos, 20 triggers and 30 overlays. Default: demo.\n"
        "  --cache DIR            trained trigger models are kept in DIR and read from there the next time.\n"
        "  --video FILE           the bytes the video overlays serve (an MP4, such as build/mediafixtures/rgb.mp4),\n"
        "                         and the colour video of the animations (transparent videos); without it the\n"
        "                         videos' data downloads answer 404 and the animations hold stand-in bytes.\n"
        "  --video-alpha FILE     the animations' alpha video (an MP4 whose brightness is the opacity). Default:\n"
        "                         the --video FILE itself.\n"
        "  --out DIR              writes what a client needs into DIR (created when missing): the pinned CA\n"
        "                         (NimboOpsCA.der), the key world models verify with (contentkey.pem) and the\n"
        "                         client credentials (client.json, mode 0600).\n"
        "  --print-port           prints the port as the first line on standard output once serving.\n"
        "  --seed-only            seeds (filling the cache) and exits without serving.\n"
        "  --help                 this text.\n"
        "Progress of the seeding is shown on standard error; nothing secret is printed.\n"
        "\n"
        "Exit status: 0 when interrupted after serving (or after --seed-only), 1 when a file could not be read\n"
        "or written or the server not started, 2 for a usage error.\n");
}

// Writes the bytes and leaves the file with exactly the given mode. The umask holds back the
// rights the mode lacks, such as 0177 for mode 0600, while the file is made; it belongs to the
// whole process, so it is put back on both ways out.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    // Made with no more rights than the mode, so the credentials are never readable by others, even for a moment.
    const mode_t previous = ::umask(0777 & ~mode);
    try {
        lumora::tools::writeOutputFile(path, data); // whole or not at all; throws naming the file and why
    } catch (...) {
        ::umask(previous);
        throw;
    }
    ::umask(previous);
    // A umask can take rights away but not add them, and does nothing to a file that already
    // exists, so the mode is also set outright.
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
    using namespace lumora::contentservice;
    using namespace lumora::tools;
    // Help ends the run before the options are parsed, so nothing is read, made or seeded.
    if (askedForHelp(argc, argv)) {
        printHelp();
        return kExitHandled;
    }
    std::string seedName = "demo", cache, video, alphaVideo, out;
    bool printPort = false, seedOnly = false;
    try {
        // optionValue has to move i past the value it returns, or the loop would meet that value
        // next and refuse it as an unknown argument.
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--seed") {
                seedName = optionValue(argc, argv, i);
                // The check has to stay here: the seeding below takes a name that is neither none
                // nor demo for test.
                if (seedName != "demo" && seedName != "test" && seedName != "none")
                    throw UsageError("--seed: '" + seedName + "' is not a seed (the seeds are demo, test and none)");
            } else if (arg == "--cache") {
                cache = optionValue(argc, argv, i);
                refuseOptionAsName("--cache", cache);
            } else if (arg == "--video") {
                video = optionValue(argc, argv, i);
            } else if (arg == "--video-alpha") {
                alphaVideo = optionValue(argc, argv, i);
            } else if (arg == "--out") {
                out = optionValue(argc, argv, i);
                refuseOptionAsName("--out", out);
            } else if (arg == "--print-port") {
                printPort = true;
            } else if (arg == "--seed-only") {
                seedOnly = true;
            } else {
                throw UsageError("unknown argument '" + arg + "'");
            }
        }
    } catch (const UsageError& e) {
        return reportUsageError(kTool, e.what());
    }
    // A failure in this block is about a file or folder and ends with kExitFailed; the one usage
    // error, an alpha video without a colour video, is told apart by its own return.
    try {
        // Inputs and outputs are checked before the seeding, which can take a minute.
        if (!alphaVideo.empty() && video.empty())
            return reportUsageError(kTool, "--video-alpha needs --video");
        for (const std::string& file : {video, alphaVideo}) {
            if (file.empty())
                continue;
            // The bytes are read for this check and then dropped. The seeding reads the files
            // again by name and takes an unreadable one for an empty one without a word, so a bad
            // name has to be caught here. Bytes 0 to 3 of an MP4 are the first box's size and
            // bytes 4 to 7 its type.
            const std::vector<uint8_t> bytes = readFileBytes(file);
            if (bytes.empty())
                throw std::runtime_error("cannot read " + file + ": empty file");
            // Clients play what is served: an MP4 starts with its file-type box.
            if (bytes.size() < 8 || std::string(bytes.begin() + 4, bytes.begin() + 8) != "ftyp")
                throw std::runtime_error("cannot read " + file + ": not an MP4 video (it has no file-type box)");
        }
        if (!out.empty())
            prepareOutputFolder(out);
        if (!cache.empty())
            prepareOutputFolder(cache);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", kTool, error.what());
        return kExitFailed;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // sigwait below needs both signals blocked; with their default action they would end the
    // process before service.stop() could run. One that arrives during the seeding stays pending
    // and is taken at sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // every thread made from here on inherits the mask

    try {
        platform::testing::TestPKI pki;
        ContentService service(pki.serviceLeaf());
        if (seedName != "none") {
            SeedOptions options = seedName == "demo" ? demoSeedOptions() : testSeedOptions();
            // Empty cache and video names are passed on as they are: the seeding then trains
            // without a cache and makes the video overlays without data.
            options.cacheDirectory = cache;
            options.videoFile = video;
            options.alphaVideoFile = alphaVideo;
            // Training the demo's triggers the first time takes a minute or more: progress on a terminal.
            auto progress = std::make_shared<Progress>();
            // The callback must stay copyable, which a mutex held by value would prevent, so its
            // copies share one display and one lock through shared pointers.
            auto progressMutex = std::make_shared<std::mutex>();
            // The seeding's worker threads call this at the same time, so the lock keeps one line
            // of progress from being drawn into another.
            options.progress = [progress, progressMutex](int done, int total) {
                std::lock_guard lock(*progressMutex);
                progress->show("lumora-contentd: seeding: " + std::to_string(done) + " of " + std::to_string(total) +
                               " trigger models trained or read");
                if (done == total)
                    progress->clear();
            };
            // Seeding is finished before start(), so no client is answered from a half-filled
            // database.
            const SeedSummary summary = service.seed(options);
            std::fprintf(stderr,
                         "lumora-contentd: seeded %d channels, %d nimbos, %d triggers (%d trained, %d cached), "
                         "%d overlays in %.1f s\n",
                         summary.channels, summary.nimbos, summary.triggers, summary.trained, summary.fromCache,
                         summary.overlays, summary.seconds);
        }
        // Comes before the files of --out, which are therefore not written with --seed-only,
        // although their folder has been made.
        if (seedOnly)
            return 0;
        // Written before the server starts and the port is printed, so a script that waits for the
        // port line finds the files complete.
        if (!out.empty()) {
            const auto der = pki.pinnedCA().der();
            const nlohmann::json client = {{"domain", service.options().domain},
                                           {"clientId", service.options().clientId},
                                           {"clientPassword", service.options().clientPassword}};
            writeFile(out + "/NimboOpsCA.der", std::string(der.begin(), der.end()), 0644);
            writeFile(out + "/contentkey.pem", service.contentKeyPem(), 0644);
            // The one file with a password in it, hence the owner-only mode; the certificate and
            // the verification key may be read by others.
            writeFile(out + "/client.json", client.dump(2) + "\n", 0600);
        }
        if (!service.start()) {
            std::fprintf(stderr, "lumora-contentd: cannot start the server\n");
            return 1;
        }
        // The port is known once the server has started. std::endl flushes, so a parent process
        // reading a pipe gets the line at once instead of when the buffer fills.
        if (printPort)
            std::cout << service.port() << std::endl;
        std::fprintf(stderr, "lumora-contentd: serving %s on 127.0.0.1:%d\n", service.options().domain.c_str(),
                     service.port());
        int received = 0;
        // The main thread sleeps here while the service runs. Which of the two signals came makes
        // no difference: both lead to an orderly stop and status 0.
        sigwait(&signals, &received);
        service.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lumora-contentd: %s\n", error.what());
        return 1;
    }
    return 0;
}

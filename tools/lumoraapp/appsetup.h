#pragma once
// What lumora-app puts around the host application: its options, the content service it talks to (a configured
// one, or lumora-contentd's code in this process on the demo seed), the kit's configuration for it, one instance
// per data folder, and the PNGs of its screens.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testsupport/testpki.h"

namespace lumora::contentservice {
class ContentService;
struct SeedOptions;
} // namespace lumora::contentservice
namespace platform::testing {
class ScopedHostMapping;
} // namespace platform::testing

namespace lumora::app {

struct AppOptions {
    // A configured service: its domain (servers phone., oauth., matching.), its pinned CA (DER), the kit's client
    // credentials (client.json as lumora-contentd --out writes it) and the key world models verify with.
    std::string serviceDomain;
    std::string pinnedCAFile;
    std::string clientFile;
    std::string contentKeyFile;
    int loopbackPort = 0; // the service's names sent to 127.0.0.1:PORT (a local lumora-contentd)
    std::string cameraDevice; // /dev/videoN
    std::string videoFile;
    bool skipGuide = false;
    std::string pngDirectory;
    double runSeconds = 0; // 0: until the window is closed
    std::string resourceDirectory;
    double latitude = 51.5, longitude = -0.12; // where the phone says it is
};

std::string appHelpText();
// Throws lumora::tools::UsageError.
AppOptions parseAppOptions(int argc, char** argv);

// $XDG_CACHE_HOME/lumora, else ~/.cache/lumora.
std::string userCacheFolder();

// What the data layer takes of a service.
struct ServiceSettings {
    std::string domain;
    std::vector<std::uint8_t> pinnedCADer;
    std::optional<std::string> clientId, clientPassword;
    std::string contentKeyPem;
    int loopbackPort = 0;
};
// The configured service's files read; throws std::runtime_error naming the file and why.
ServiceSettings readServiceSettings(const AppOptions& options);

// lumora-contentd's code in this process on a free loopback port, seeded as given (the app: the demo seed with its
// trained models kept in the user's cache folder and reused by the next start; the first start trains them, a
// minute or more).
class EmbeddedService {
public:
    // With demoPicture, that picture (the one the demo video shows) is published too, with an image overlay, about
    // 55 m north of latitude, longitude; its model is trained once into modelFolder and read from there after.
    struct DemoPicture {
        std::string picturePath;
        std::string modelFolder;
        double latitude = 51.5, longitude = -0.12;
    };
    // With stateFolder, the service keeps itself there between starts: its database (the seed and what users made
    // in it), its CA, signing key and client credentials (files only the user may read). A folder that does not
    // hold a whole, usable state (missing files, a CA about to expire) is started afresh.
    explicit EmbeddedService(const lumora::contentservice::SeedOptions& seed, std::size_t requestLogLimit = 0,
                             const std::optional<DemoPicture>& demoPicture = std::nullopt,
                             const std::string& stateFolder = {});
    // The demo seed with its models in cacheFolder/contentd.
    static lumora::contentservice::SeedOptions demoSeedIn(const std::string& cacheFolder,
                                                          std::function<void(int done, int total)> progress);
    ~EmbeddedService();
    ServiceSettings settings() const;
    lumora::contentservice::ContentService& service() { return *m_service; }
    // Whether this start made the service anew (always without a state folder): what a device kept of an
    // earlier one no longer verifies and names users it does not know.
    bool startedAfresh() const { return m_startedAfresh; }

private:
    platform::testing::TestCredential m_pinnedCA;
    bool m_startedAfresh = true;
    std::unique_ptr<lumora::contentservice::ContentService> m_service;
};

// The kit configured for a service: its domain and pinned CA, the client credentials, the content key, the bridge
// Tracker as the data manager's engine, the service's names mapped to the loopback port when one is set, the
// service's gazetteer and map tiles, and the phone's place. Undone when it goes.
class KitConfiguration {
public:
    KitConfiguration(const ServiceSettings& settings, double latitude, double longitude);
    ~KitConfiguration();

private:
    std::unique_ptr<platform::testing::ScopedHostMapping> m_mapping;
};

// One lumora-app per data folder: an exclusive lock on a file in it, held while the object lives. Null (with the
// reason) when another process holds it.
class InstanceLock {
public:
    static std::unique_ptr<InstanceLock> acquire(const std::string& path, std::string* why);
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : m_fd(fd) {}
    int m_fd;
};

// Whether the service answers at all, checked once in the background: a sentence for the person when it does not.
// Calls done on the main run loop.
void probeService(const ServiceSettings& settings, std::function<void(std::optional<std::string> problem)> done);

// Writes PNGs of the screens as they come: splash, guide, the guide's log-in page, camera (a first one once the
// camera screen shows, one once a recognised picture's overlay has faded in, the last one at the end). Main thread.
class ScreenRecorder {
public:
    explicit ScreenRecorder(std::string directory);
    // Looks at what shows now and writes what has not been written yet.
    void tick();
    void finish();
    const std::vector<std::string>& written() const { return m_written; }

private:
    bool shoot(const std::string& name);
    std::string m_directory;
    std::vector<std::string> m_written;
    int m_cameraTicks = 0;
    int m_guideTicks = 0;
    int m_attachedTicks = 0;
};

} // namespace lumora::app

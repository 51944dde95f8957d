/*
 * Turns the command line into a working set-up of the app. Parsed options lead to ServiceSettings,
 * read from files for a service elsewhere or taken from an EmbeddedService started in this
 * process. KitConfiguration puts those settings into the kit's shared state and clears most of it
 * when destroyed, so it has to outlive the kit's use of the service; probeService tries the same
 * service from the background. An embedded service can keep its CA, secrets and database in a
 * folder, where they are used together or replaced together. InstanceLock and ScreenRecorder stand
 * apart: one process per data folder, and one PNG per screen.
 */
#include "tools/lumoraapp/appsetup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "Kit/LumoraKit/Controllers/Guide/lmftgpagescontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmwindow.h"
#include "Kit/LumoraKit/Controllers/Root/lmrootviewcontroller.h"
#include "Kit/LumoraKit/Kernel/lkviewcontroller-private.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmcontentactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/worldmodel/datasignature.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/files.h"
#include "platform/foundation/geocoder.h"
#include "platform/foundation/locationprovider.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/testpki.h"
#include "platform/testsupport/tlstestserver.h"
#include "platform/ui/map/urltilesource.h"
#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/seed.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/toolfiles.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"

namespace fs = std::filesystem;

namespace lumora::app {

namespace {

// For files the user named: an empty one is an error here, so that it is reported by its path and
// not later as bad content. readWholeFile below lets empty files through.
std::string readText(const std::string& path) {
    const auto bytes = lumora::tools::readFileBytes(path);
    if (bytes.empty())
        throw std::runtime_error("cannot read " + path + ": empty file");
    return std::string(bytes.begin(), bytes.end());
}

// The picture the demo video shows, as a trigger with an image overlay over it (the unit square of its link is the
// picture's extent), near the phone's place.
void publishDemoPicture(lumora::contentservice::ContentService& service, const EmbeddedService::DemoPicture& demo) {
    const auto picture = lumora::tools::loadGreyPicture(demo.picturePath);
    // The picture's size is part of the name, so a picture of another size gets a model of its
    // own: 640 by 480 pixels gives demo-picture-640x480.model.
    const std::string modelPath = demo.modelFolder + "/demo-picture-" + std::to_string(picture.width) + "x" +
                                  std::to_string(picture.height) + ".model";
    std::vector<std::uint8_t> model;
    std::error_code ec;
    if (fs::is_regular_file(modelPath, ec))
        model = lumora::tools::readFileBytes(modelPath);
    // A model file that is absent and one that is empty both end here, and the model is trained
    // and stored for the next start.
    if (model.empty()) {
        model = orvanta::vision::tracking::testsupport::trainPictureModel(picture, true, 1.0 / picture.width);
        lumora::tools::prepareOutputFolder(demo.modelFolder);
        lumora::tools::writeOutputFile(modelPath, model);
    }
    lumora::contentservice::PublishedTrigger trigger;
    trigger.id = "trigger-demo-picture";
    trigger.model = std::move(model);
    trigger.picturePng = lumora::contentservice::encodePng(picture.width, picture.height, 1, picture.pixels);
    trigger.overlayWidth = 192;
    trigger.overlayHeight = 144;
    trigger.overlayPng = lumora::contentservice::encodePng(192, 144, 3, lumora::contentservice::overlayPicture(192, 144, 0));
    trigger.anchorPoints = "[[0,0,0],[1,0,0],[0,1,0]]";
    // 0.0005 degrees of latitude is about 55 metres north, so the trigger is close to the phone's
    // place without lying on it.
    trigger.latitude = demo.latitude + 0.0005;
    trigger.longitude = demo.longitude;
    service.publishTrigger(trigger);
}

} // namespace

// The limits and defaults in this text are written by hand, so a change in parseAppOptions has to
// be repeated here. That function has no branch for --help, which must be dealt with before it is
// called.
std::string appHelpText() {
    return "usage: lumora-app [--service DOMAIN --pinned-ca FILE [--client FILE] [--content-key FILE]]\n"
           "                  [--service-folder DIR] [--loopback-port PORT]\n"
           "                  [--camera /dev/videoN | --video FILE] [--skip-guide]\n"
           "                  [--png DIR --run-seconds N] [--run-seconds N] [--resources DIR] [--location LAT,LON]\n"
           "\n"
           "The application a person runs: a window with the start-up, the first-time guide and log-in, then the\n"
           "camera screen, where pointing the camera (or the demo video) at a trained picture plays its overlay.\n"
           "\n"
           "The content service:\n"
           "  without a service option, lumora-contentd's code runs in this process on a free loopback port with\n"
           "  the demo content; its trained models are kept in $XDG_CACHE_HOME/lumora/contentd (~/.cache/lumora)\n"
           "  and reused by the next start (the first start trains them, a minute or more). That service keeps\n"
           "  its database, keys and credentials in $XDG_CACHE_HOME/lumora/service, and the phone's files for it\n"
           "  are in $XDG_CACHE_HOME/lumora/demo-device; both start afresh together when the service's are unusable.\n"
           "  --service DOMAIN       the service's domain (its servers are phone., oauth. and matching.DOMAIN).\n"
           "  --pinned-ca FILE       the certificate authority the service's certificates chain to (DER).\n"
           "  --client FILE          the kit's client credentials (client.json as lumora-contentd --out writes).\n"
           "  --content-key FILE     the key world models verify with (PEM).\n"
           "  --service-folder DIR   what lumora-contentd --out wrote: NimboOpsCA.der, client.json and\n"
           "                         contentkey.pem; the domain is taken from client.json.\n"
           "  --loopback-port PORT   send the service's names to 127.0.0.1:PORT (a lumora-contentd on this machine).\n"
           "The camera (default: the first V4L2 camera giving 640 x 480, else the demo video):\n"
           "  --camera /dev/videoN   a V4L2 camera.\n"
           "  --video FILE           a video file played as the camera, looping.\n"
           "Other options:\n"
           "  --skip-guide           start as after the first launch: no first-time guide.\n"
           "  --png DIR              write PNGs of the screens into DIR as they show (splash.png, guide.png,\n"
           "                         guide-login.png, camera.png, camera-overlay.png once a picture's overlay\n"
           "                         shows, camera-end.png); needs --run-seconds.\n"
           "  --run-seconds N        quit after N seconds (0.5 to 3600).\n"
           "  --resources DIR        the application's resources (the built images and videos, build/uiassets).\n"
           "  --location LAT,LON     where the phone says it is (default 51.5,-0.12, the demo content's place).\n"
           "  --help                 this text.\n"
           "\n"
           "A service that cannot be reached or answers nonsense leaves the app working with the content stored on\n"
           "this machine, with a message saying so. A damaged local database is moved aside (never deleted) and\n"
           "reported. A second lumora-app on the same data folder refuses to start.\n"
           "\n"
           "Exit status: 0 after the window closed or the run time ended, 1 when the app could not start (a file\n"
           "not read, another lumora-app running), 2 for a usage error.\n";
}

// Works in two passes: the loop only collects, and the checks after it look at the combination, so
// the order of the options does not matter. An option given twice keeps its last value. Whatever
// is refused here is thrown as a UsageError.
AppOptions parseAppOptions(int argc, char** argv) {
    using lumora::tools::UsageError;
    AppOptions options;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Taking a value must also move i past it, since the loop steps by one argument only. So
        // each branch that wants a value calls this once, and --location keeps the text before
        // splitting it.
        auto value = [&] { return lumora::tools::optionValue(argc, argv, i); };
        if (arg == "--service") {
            options.serviceDomain = value();
        } else if (arg == "--pinned-ca") {
            options.pinnedCAFile = value();
        } else if (arg == "--client") {
            options.clientFile = value();
        } else if (arg == "--content-key") {
            options.contentKeyFile = value();
        } else if (arg == "--service-folder") {
            // Kept aside until the loop is done, so that a file named by its own option wins over
            // the folder's wherever it stands on the command line.
            folder = value();
        } else if (arg == "--loopback-port") {
            options.loopbackPort = static_cast<int>(lumora::tools::parseNumber(arg, value(), 1, 65535));
        } else if (arg == "--camera") {
            options.cameraDevice = value();
        } else if (arg == "--video") {
            options.videoFile = value();
        } else if (arg == "--skip-guide") {
            options.skipGuide = true;
        } else if (arg == "--png") {
            options.pngDirectory = value();
            lumora::tools::refuseOptionAsName("--png", options.pngDirectory);
        } else if (arg == "--run-seconds") {
            options.runSeconds = lumora::tools::parseNumber(arg, value(), 0.5, 3600);
        } else if (arg == "--resources") {
            options.resourceDirectory = value();
        } else if (arg == "--location") {
            const std::string text = value();
            // Split at the first comma: "51.5,-0.12" gives 51.5 and -0.12, each held to its own
            // range.
            const auto comma = text.find(',');
            if (comma == std::string::npos)
                throw UsageError("--location: '" + text + "' is not LAT,LON");
            options.latitude = lumora::tools::parseNumber(arg, text.substr(0, comma), -90, 90);
            options.longitude = lumora::tools::parseNumber(arg, text.substr(comma + 1), -180, 180);
        } else {
            throw UsageError("unknown argument '" + arg + "'");
        }
    }
    // The folder fills in only what was not given: with --client mine.json, the CA and the content
    // key come from the folder and the credentials from mine.json.
    if (!folder.empty()) {
        if (options.pinnedCAFile.empty())
            options.pinnedCAFile = folder + "/NimboOpsCA.der";
        if (options.clientFile.empty())
            options.clientFile = folder + "/client.json";
        if (options.contentKeyFile.empty())
            options.contentKeyFile = folder + "/contentkey.pem";
        // The "-" counts as a domain in the checks below and is replaced in readServiceSettings,
        // once client.json has been read.
        if (options.serviceDomain.empty())
            options.serviceDomain = "-"; // from client.json
    }
    if (!options.serviceDomain.empty() && options.pinnedCAFile.empty())
        throw UsageError("--service needs --pinned-ca: the service's certificates are checked against it");
    // Without a domain the service in this process is used, which brings its own CA, credentials
    // and port. An option that would then go unheeded is refused: --loopback-port 8443 alone is a
    // usage error.
    if (options.serviceDomain.empty() && (!options.pinnedCAFile.empty() || !options.clientFile.empty() ||
                                          !options.contentKeyFile.empty() || options.loopbackPort))
        throw UsageError("--pinned-ca, --client, --content-key and --loopback-port go with --service");
    if (!options.cameraDevice.empty() && !options.videoFile.empty())
        throw UsageError("--camera and --video both name the camera: give one");
    // The parser accepts no run time under 0.5, so a value of zero or less means that
    // --run-seconds was not given.
    if (!options.pngDirectory.empty() && options.runSeconds <= 0)
        throw UsageError("--png needs --run-seconds: the PNGs are written during a run of known length");
    return options;
}

// A relative XDG_CACHE_HOME is ignored, as the folder would move with the working directory. With
// /data/c the result is /data/c/lumora; with neither variable usable it is /tmp/.cache/lumora.
std::string userCacheFolder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::string(cache) + "/lumora";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.cache/lumora";
}

// Needs a pinned CA file, which parseAppOptions ensures whenever a domain is set. A file that is
// empty or has the wrong content ends in a runtime_error that names it.
ServiceSettings readServiceSettings(const AppOptions& options) {
    ServiceSettings settings;
    settings.domain = options.serviceDomain;
    const std::string der = readText(options.pinnedCAFile);
    settings.pinnedCADer.assign(der.begin(), der.end());
    if (!options.clientFile.empty()) {
        // Parsing without exceptions gives a discarded value for broken JSON, which is not an
        // object, so broken and unsuitable files share one message.
        const auto client = nlohmann::json::parse(readText(options.clientFile), nullptr, false);
        if (!client.is_object() || !client.contains("clientId") || !client["clientId"].is_string() ||
            !client.contains("clientPassword") || !client["clientPassword"].is_string())
            throw std::runtime_error("cannot read " + options.clientFile +
                                     ": not the client credentials lumora-contentd --out writes");
        settings.clientId = client["clientId"].get<std::string>();
        settings.clientPassword = client["clientPassword"].get<std::string>();
        // The file's own domain is read only for the "-" mark; a domain given with --service
        // stands even when client.json names another.
        if (settings.domain == "-") {
            if (!client.contains("domain") || !client["domain"].is_string())
                throw std::runtime_error("cannot read " + options.clientFile + ": it names no domain");
            settings.domain = client["domain"].get<std::string>();
        }
    }
    // The mark can still be here when no client file was given to resolve it, as with "--service
    // -" and only a pinned CA.
    if (settings.domain == "-" || settings.domain.empty())
        throw std::runtime_error("no service domain: give --service DOMAIN");
    // The content key is optional: left empty, it makes KitConfiguration leave the verification
    // key as it is.
    if (!options.contentKeyFile.empty())
        settings.contentKeyPem = readText(options.contentKeyFile);
    settings.loopbackPort = options.loopbackPort;
    return settings;
}

// ---------------------------------------------------------------------------------------------------------------

lumora::contentservice::SeedOptions EmbeddedService::demoSeedIn(const std::string& cacheFolder,
                                                                std::function<void(int, int)> progress) {
    auto seed = lumora::contentservice::demoSeedOptions();
    // Only the place of the trained models and the progress callback differ from the demo's
    // defaults. The folder need not exist yet: the EmbeddedService constructor makes it before
    // seeding.
    seed.cacheDirectory = cacheFolder + "/contentd";
    seed.progress = std::move(progress);
    return seed;
}

namespace {

// What a kept service is made of besides its database.
struct ServiceState {
    platform::testing::TestCredential pinnedCA;
    std::string clientPassword, downloadSecret, signingKeyPem;
};

// These four files make up one state. readServiceState wants all of them, and makeServiceState
// replaces all of them, because the database goes with the signing key in service.json.
constexpr const char* kStateCA = "ca.pem";
constexpr const char* kStateCAKey = "ca-key.pem";
constexpr const char* kStateSecrets = "service.json";
constexpr const char* kStateDatabase = "service.db";

std::string readWholeFile(const fs::path& path) {
    const auto bytes = lumora::tools::readFileBytes(path.string());
    return std::string(bytes.begin(), bytes.end());
}

// Mode 0600 because these files hold the CA's private key and the service's secrets. A failed
// write throws, so the service does not start on a state the next start could not find again.
void writePrivateFile(const fs::path& path, const std::string& text) {
    platform::Error error;
    if (!platform::writeFileAtomically(path.string(), std::vector<std::uint8_t>(text.begin(), text.end()), 0600,
                                       &error))
        throw std::runtime_error("cannot write " + path.string() + ": " + error.localizedDescription());
}

// The state kept in folder, when it is whole and its CA has more than a day to run; none otherwise.
std::optional<ServiceState> readServiceState(const fs::path& folder) {
    // With the error code a file that cannot be examined counts as missing instead of throwing. A
    // missing file is the normal first start, so nothing is printed for it.
    std::error_code ec;
    for (const char* name : {kStateCA, kStateCAKey, kStateSecrets, kStateDatabase})
        if (!fs::is_regular_file(folder / name, ec))
            return std::nullopt;
    try {
        ServiceState state;
        state.pinnedCA = platform::testing::TestCredential::fromPem(readWholeFile(folder / kStateCA),
                                                                    readWholeFile(folder / kStateCAKey));
        // X509_cmp_time gives a negative result when the CA ends by this time tomorrow and 0 when
        // its date cannot be read; both refuse the state. A CA with ten hours left is thus
        // replaced now and not in the middle of a run.
        time_t tomorrow = time(nullptr) + 24 * 3600;
        if (X509_cmp_time(X509_get0_notAfter(state.pinnedCA.certificate.get()), &tomorrow) <= 0)
            return std::nullopt;
        // This parse and the look-ups after it throw on broken JSON, a missing name or a value
        // that is no string, and the handler below turns each into a fresh start.
        const auto secrets = nlohmann::json::parse(readWholeFile(folder / kStateSecrets));
        state.clientPassword = secrets.at("clientPassword").get<std::string>();
        state.downloadSecret = secrets.at("downloadSecret").get<std::string>();
        state.signingKeyPem = secrets.at("contentSigningKey").get<std::string>();
        if (state.clientPassword.empty() || state.downloadSecret.empty() || state.signingKeyPem.empty())
            return std::nullopt;
        // Parsed only to see whether it can be: the result is dropped, and a key that throws here
        // leads to a fresh state instead of failing in the service later.
        orvanta::lumora::testsupport::SigningKey::fromPrivateKeyPem(state.signingKeyPem);
        return state;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-app: the content service's state in %s is not usable (%s); starting afresh\n",
                     folder.c_str(), e.what());
        return std::nullopt;
    }
}

// A new state written to folder (an old database there is removed: its rows were signed by another key).
ServiceState makeServiceState(const fs::path& folder) {
    lumora::tools::prepareOutputFolder(folder.string());
    std::error_code ec;
    // The folder is closed to other users. The error code is not looked at, so a file system
    // without such permissions does not stop the start; the files get their own mode as well.
    fs::permissions(folder, fs::perms::owner_all, ec);
    // The database goes first and is made again last. If the start breaks off in between, the
    // folder has no database, and readServiceState refuses it instead of joining new keys to old
    // rows.
    fs::remove(folder / kStateDatabase, ec);
    ServiceState state;
    state.pinnedCA = platform::testing::TestPKI::makeCA("Lumora demo service CA");
    state.clientPassword = lumora::contentservice::randomHex(16);
    state.downloadSecret = lumora::contentservice::randomHex(32);
    state.signingKeyPem = orvanta::lumora::testsupport::SigningKey::generate("DSA")->privateKeyPem();
    writePrivateFile(folder / kStateCA, state.pinnedCA.pem());
    writePrivateFile(folder / kStateCAKey, state.pinnedCA.keyPem());
    writePrivateFile(folder / kStateSecrets, nlohmann::json{{"clientPassword", state.clientPassword},
                                                            {"downloadSecret", state.downloadSecret},
                                                            {"contentSigningKey", state.signingKeyPem}}
                                                 .dump());
    // The database file is made here, so that it is the user's alone from the start.
    const int fd = ::open((folder / kStateDatabase).c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Because of O_NOFOLLOW the open also fails when a symbolic link stands at the database's
    // name, and the start ends here.
    if (fd < 0)
        throw std::runtime_error("cannot create " + (folder / kStateDatabase).string() + ": " + std::strerror(errno));
    ::close(fd);
    return state;
}

} // namespace

// Settles the identity first (CA, leaf, secrets), then creates the service, seeds it, adds the
// demo picture and starts it. m_startedAfresh is true when devices that knew an earlier state must
// forget it: the state was made anew, or the database had to be seeded.
EmbeddedService::EmbeddedService(const lumora::contentservice::SeedOptions& seed, std::size_t requestLogLimit,
                                 const std::optional<DemoPicture>& demoPicture, const std::string& stateFolder) {
    lumora::contentservice::ServiceOptions options;
    options.threads = 8;
    options.requestLogLimit = requestLogLimit;
    // A copy, because keepSeededDatabase is set below for a kept state and the caller's options
    // are const.
    lumora::contentservice::SeedOptions seeding = seed;
    platform::testing::TestCredential leaf;
    // Without a state folder the CA and the leaf are made for this run alone, and the database
    // path and secrets stay at the service's defaults.
    if (stateFolder.empty()) {
        const platform::testing::TestPKI pki;
        m_pinnedCA = pki.pinnedCA();
        leaf = pki.serviceLeaf();
    } else {
        std::optional<ServiceState> state = readServiceState(stateFolder);
        // Has to be noted before the next step, which fills state and would hide that none was
        // found.
        m_startedAfresh = !state;
        if (!state)
            state = makeServiceState(stateFolder);
        // Set before the leaf is made, since makeLeaf signs with the CA it is pointed to.
        m_pinnedCA = state->pinnedCA;
        // The leaf is made at every start under the kept CA (the phone pins the CA).
        leaf = platform::testing::TestPKI::makeLeaf(&m_pinnedCA, platform::testing::TestPKI::serviceHostNames());
        options.databasePath = (fs::path(stateFolder) / kStateDatabase).string();
        options.clientPassword = state->clientPassword;
        options.downloadSecret = state->downloadSecret;
        options.contentSigningKeyPem = state->signingKeyPem;
        // Tells seeding to leave a database that already has the demo content. seed() then reports
        // no channels, and the demo picture is not published again either.
        seeding.keepSeededDatabase = true;
    }
    m_service = std::make_unique<lumora::contentservice::ContentService>(leaf, options);
    if (!seeding.cacheDirectory.empty())
        lumora::tools::prepareOutputFolder(seeding.cacheDirectory);
    // A database that had to be seeded now (also a kept one a start left unseeded) is new to every device.
    if (m_service->seed(seeding).channels > 0)
        m_startedAfresh = true;
    // A kept database has the picture from its first start.
    if (demoPicture && m_startedAfresh)
        publishDemoPicture(*m_service, *demoPicture);
    // Starting comes last, so that no request meets a service without its content.
    if (!m_service->start())
        throw std::runtime_error("the content service in this process cannot start");
}

// Stops the server while the whole object still exists; its members are destroyed only after this
// body.
EmbeddedService::~EmbeddedService() {
    if (m_service)
        m_service->stop();
}

// Gives from memory what readServiceSettings gives from files. The values come from the running
// service, so the port is the one it really listens on, and being above zero it makes
// KitConfiguration and probeService go to 127.0.0.1.
ServiceSettings EmbeddedService::settings() const {
    ServiceSettings settings;
    settings.domain = m_service->options().domain;
    settings.pinnedCADer = m_pinnedCA.der();
    settings.clientId = m_service->options().clientId;
    settings.clientPassword = m_service->options().clientPassword;
    settings.contentKeyPem = m_service->contentKeyPem();
    settings.loopbackPort = m_service->port();
    return settings;
}

// ---------------------------------------------------------------------------------------------------------------

KitConfiguration::KitConfiguration(const ServiceSettings& settings, double latitude, double longitude) {
    if (!settings.contentKeyPem.empty())
        orvanta::lumora::setContentVerificationKey(settings.contentKeyPem);
    if (settings.loopbackPort > 0)
        m_mapping = std::make_unique<platform::testing::ScopedHostMapping>(
            settings.loopbackPort, std::vector<std::string>{"phone." + settings.domain, "oauth." + settings.domain,
                                                            "matching." + settings.domain,
                                                            "media." + settings.domain});
    LKDataManager::setServiceConfiguration(
        {settings.domain, settings.pinnedCADer, settings.clientId, settings.clientPassword, std::nullopt});
    LKDataManager::setMakers(LMContentActionMakers(makersWithTracker({})));
    // The map search looks addresses up in the service's gazetteer.
    platform::GeocodingService::setShared(
        std::make_shared<platform::WebGeocodingService>("https://media." + settings.domain, settings.pinnedCADer));
    // Every map of the kit draws the service's tiles.
    platform::ui::MapView::setDefaultTileSource(
        std::make_shared<platform::ui::URLTileSource>("https://media." + settings.domain, settings.pinnedCADer));
    auto& provider = platform::LocationProvider::shared();
    // Permission first, then the start of the updates, then the one position, so that the location
    // manager is already running when the position arrives.
    provider.setAuthorizationStatus(platform::LocationAuthorizationStatus::AuthorizedWhenInUse);
    LMLocationManager::sharedManager().startUpdatingLocation();
    provider.deliverLocation({latitude, longitude, 10, platform::Clock::currentTime()});
}

// Clears the shared objects in the reverse of the order they were set in. m_mapping is destroyed
// after this body, so the service's names still lead to loopback while these go.
KitConfiguration::~KitConfiguration() {
    platform::ui::MapView::setDefaultTileSource(nullptr);
    platform::GeocodingService::setShared(nullptr);
    LKDataManager::setMakers({});
    LKDataManager::setServiceConfiguration({});
}

// ---------------------------------------------------------------------------------------------------------------

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& path, std::string* why) {
    // Gives the lock, or null with the reason in *why, which must not be a null pointer. A folder
    // that cannot be made is not reported here, as the open that follows fails and says so.
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // O_CLOEXEC keeps the descriptor out of programs this process runs; one that inherited it
    // would hold the lock after this process had ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The lock is on the open file and not on its existence, so a file left by a crashed run does
    // not block the next start. LOCK_NB answers at once instead of waiting for the other process
    // to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close() may overwrite errno before the message is made.
        const int error = errno;
        ::close(fd);
        *why = error == EWOULDBLOCK ? "another lumora-app is running with the data folder of " + path
                                    : "cannot lock " + path + ": " + std::strerror(error);
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

// Closing the descriptor releases the lock. The file stays: were it deleted, one process could
// hold the old file while another locked a new one of the same name.
InstanceLock::~InstanceLock() { ::close(m_fd); }

// ---------------------------------------------------------------------------------------------------------------

void probeService(const ServiceSettings& settings, std::function<void(std::optional<std::string>)> done) {
    // The settings are copied into the task, which may outlast the caller's. done is called on the
    // main thread, with no value when the service answers and with a message for the user
    // otherwise.
    platform::performInBackground([settings, done = std::move(done)] {
        const std::string host = "phone." + settings.domain;
        const int port = settings.loopbackPort > 0 ? settings.loopbackPort : 443;
        std::optional<std::string> problem;
        {
            httplib::SSLClient client(host, port);
            // Only the address is replaced: the client still asks for the service's name, so the
            // certificate is checked against that name and not against 127.0.0.1.
            if (settings.loopbackPort > 0)
                client.set_hostname_addr_map({{host, "127.0.0.1"}});
            // The store holds the pinned CA alone, so a certificate from a public authority is
            // refused. If the DER cannot be decoded the store stays empty, the check fails and the
            // service is reported as not reachable.
            X509_STORE* store = X509_STORE_new();
            // d2i_X509 moves the pointer it is given, hence a separate variable.
            const unsigned char* der = settings.pinnedCADer.data();
            if (X509* ca = d2i_X509(nullptr, &der, static_cast<long>(settings.pinnedCADer.size()))) {
                X509_STORE_add_cert(store, ca);
                // X509_STORE_add_cert took a reference of its own, so this one is given back.
                X509_free(ca);
            }
            client.set_ca_cert_store(store); // the client owns the store from here
            client.enable_server_certificate_verification(true);
            // Five seconds each for connecting and for reading, so that a silent server leads to
            // the message and not to an endless wait.
            client.set_connection_timeout(5, 0);
            client.set_read_timeout(5, 0);
            const auto result = client.Get("/");
            const std::string where = "The content service at " + host + (settings.loopbackPort > 0 ? " (127.0.0.1:" + std::to_string(port) + ")" : "");
            // Any answer below 500 shows that the service is there, even a 404 for "/"; a 503
            // counts as a problem.
            if (!result)
                problem = where + " cannot be reached (" + httplib::to_string(result.error()) +
                          "): working offline with the content stored on this machine";
            else if (result->status >= 500)
                problem = where + " answers with an error (" + std::to_string(result->status) +
                          "): working offline with the content stored on this machine";
        }
        platform::performOnMainThread([done, problem] { done(problem); }, false);
    });
}

// ---------------------------------------------------------------------------------------------------------------

ScreenRecorder::ScreenRecorder(std::string directory) : m_directory(std::move(directory)) {}

// Gives true only when this call wrote the picture. A failed attempt is not noted in m_written, so
// the same name can be tried again, while a written one is never replaced.
bool ScreenRecorder::shoot(const std::string& name) {
    if (std::find(m_written.begin(), m_written.end(), name) != m_written.end())
        return false;
    auto* window = platform::ui::Window::keyWindow();
    if (!window)
        return false;
    const std::string path = m_directory + "/" + name + ".png";
    if (!window->screenshotToPng(path))
        return false;
    m_written.push_back(name);
    return true;
}

// Looks at what is on the screen and saves it when it has settled; to be called about ten times a
// second, as the counts below are in ticks. Splash, guide and camera are told apart in that order,
// and each call handles one of them.
void ScreenRecorder::tick() {
    auto kit = std::dynamic_pointer_cast<LKViewControllerPrivate>(LMWindow::defaultWindow()->rootViewController());
    auto root = kit ? LKKitRootController(kit->rootViewController()) : nullptr;
    if (!root) {
        shoot("splash"); // the host's splash image, before the kit's root shows
        return;
    }
    if (root->splashPlayerView()) {
        shoot("splash");
        return;
    }
    if (auto guide = root->userGuideManager(); guide && root->presentedViewController() == guide) {
        // Half a second in, so the first page has drawn its pictures.
        if (++m_guideTicks < 5 || shoot("guide"))
            return;
        // The guide's last page, the log-in page, without waiting for a person to swipe there.
        if (auto scroll = guide->scrollView()) {
            // The log-in page follows the picture pages, so its offset is their number times the
            // page width: four pages of 320 would put it at 1280.
            const float width = scroll->bounds().width();
            const platform::ui::Point last{width * LMFTGPagesController::kPicturePages, 0};
            if (scroll->contentOffset().x != last.x) {
                scroll->setContentOffset(last);
                // The guide is told of the move directly, so that it acts on the new page as after
                // a swipe.
                guide->scrollViewDidScroll(*scroll);
                // Counting starts again, so the log-in page also gets its half second: the check
                // at the top returns for four ticks, and the fifth comes through to the shot
                // below.
                m_guideTicks = 0;
                return;
            }
            if (m_guideTicks >= 3)
                shoot("guide-login");
        }
        return;
    }
    if (root->trackingController() && root->presentedViewController() == root->trackingController()) {
        // A few ticks in, so the first frames have come.
        if (++m_cameraTicks == 8)
            shoot("camera");
        // A picture recognised, its overlay faded in (1.5 s) over it.
        auto manager = LKDataManager::sharedDataManager();
        const bool attached = manager && manager->arTrackingState() == kLKTrackingNimboAttached;
        // Counts unbroken ticks: losing the picture sets it back to 0. The 18th tick is 1.8
        // seconds after recognition, just past the fade of 1.5.
        m_attachedTicks = attached ? m_attachedTicks + 1 : 0;
        if (m_attachedTicks == 18)
            shoot("camera-overlay");
    }
}

void ScreenRecorder::finish() {
    auto kit = std::dynamic_pointer_cast<LKViewControllerPrivate>(LMWindow::defaultWindow()->rootViewController());
    auto root = kit ? LKKitRootController(kit->rootViewController()) : nullptr;
    // It is enough that the tracking controller exists; unlike in tick(), it need not be the one
    // presented, so a screen opened over the camera is saved as camera-end too.
    if (root && root->trackingController())
        shoot("camera-end");
    else
        shoot("end"); // whatever shows when the run ends
}

} // namespace lumora::app

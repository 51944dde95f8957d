#pragma once

// What the service serves: the schema of its database, the seed (channels,
// users, triggers trained from generated pictures and signed with a key
// pair made per run, nimbos and overlays of five kinds), and the trained
// models the matching server detects with.

#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "tools/modelbuilder/trainer.h"

namespace orvanta::lumora::testsupport {
class SigningKey;
}
namespace orvanta::vision::tracking {
class VisualTrackingModelDatabase;
class VisualTrackingModelDetector;
} // namespace orvanta::vision::tracking

namespace lumora::contentservice {

class ServiceDatabase;

using lumora::tools::GreyPicture;
using lumora::tools::TrainingOptions;

struct SeedOptions {
    int channels = 10;
    int nimbos = 100;
    int triggers = 20;
    int overlays = 30; // six per kind of the five kinds
    // Trained models are kept here between runs (by picture, size and
    // training settings) and only trained when missing; "" trains every time.
    std::string cacheDirectory;
    unsigned threads = 0; // training threads; 0: every core
    unsigned pictureWidth = 160;
    unsigned pictureHeight = 120;
    // Triggers are trained one model unit wide, so that a picture a camera sees
    // lies within the engine's view volume (0.01 to 50 units from the camera).
    double unitsPerPixel() const { return 1.0 / pictureWidth; }
    // Nimbos are spread over a square of this many degrees about the centre.
    double latitude = 51.5;
    double longitude = -0.12;
    double spread = 0.05;
    // The bytes served for video overlays (an MP4 file), and as the colour
    // video of the animations (transparent videos: a tar of rgb.mp4 and
    // alpha.mp4); none: their data downloads answer 404.
    std::string videoFile;
    // The animations' alpha video (an MP4 whose brightness is the opacity);
    // none: the colour video serves as its own alpha.
    std::string alphaVideoFile;
    // The animations' colour video when it is not `videoFile` (a test that
    // serves a large video keeps its animations small).
    std::string animationVideoFile;
    // Told of each trigger model made or read (models done, models in all), from the threads that make them.
    std::function<void(int, int)> progress;
    // Models trained beside the seed's triggers (pictures `triggers` onwards) into the cache only, for tests that
    // place triggers of their own (ContentService::addNimbosOnOwnTriggersNear); none without a cache directory.
    int spareTriggers = 0;
    // A database that holds a seed already (a file an earlier run seeded) keeps its rows, and what users made in
    // it: only the matching server's detector is built again, from the models. Otherwise seeding it twice fails.
    bool keepSeededDatabase = false;
};

// The demo's seed: 200 channels, 2,000 nimbos, 100 triggers, 300 overlays.
SeedOptions demoSeedOptions();
// The tests' seed: 20 triggers, and 60 spare models in the cache.
SeedOptions testSeedOptions();

struct SeedSummary {
    int channels = 0, nimbos = 0, triggers = 0, overlays = 0, users = 0;
    int trained = 0;   // models trained by this run
    int fromCache = 0; // models read from the cache
    double seconds = 0;
};

// The generated picture of trigger `index` (also its training image).
GreyPicture triggerPicture(unsigned index, unsigned width, unsigned height);
// The settings seeded triggers train with: fewer views than the builder's
// defaults, so that a hundred pictures train in about a minute.
TrainingOptions seedTrainingOptions();
// The model of picture `index` as the seed trains it (one model unit wide): read from the options' cache, or trained
// (and cached).
std::vector<uint8_t> seedTriggerModel(unsigned index, const SeedOptions& options);

// The name a trained model is cached under: a digest of the picture's pixels, the training settings and the
// trainer's own output on a probe picture.
std::string seedModelCacheKey(const GreyPicture& picture, const TrainingOptions& training);

// The account that owns the service's own content: the seed, published triggers and the overlay library.
inline constexpr const char* kServiceOwnerId = "user-seed";

// 8-bit grey or RGB pixels as PNG bytes.
// The picture of an image overlay, 8-bit RGB: bright stripes in a frame, the
// colours turned by `variant`, so that it stands out from any grey camera
// picture and a person sees at a glance where it is drawn.
std::vector<uint8_t> overlayPicture(unsigned width, unsigned height, unsigned variant = 0);

std::vector<uint8_t> encodePng(unsigned width, unsigned height, unsigned channels, const std::vector<uint8_t>& pixels);
// 8-bit grey pixels as JPEG bytes (quality 0-100).
std::vector<uint8_t> encodeJpeg(const GreyPicture& picture, int quality);
// A PNG or JPEG image in memory as 8-bit grey; throws std::runtime_error.
GreyPicture decodeImage(const std::string& bytes);

std::string toBase64(const std::string& bytes);
std::string toBase64(const std::vector<uint8_t>& bytes);
// Random bytes from the system, as lower-case hexadecimal.
std::string randomHex(size_t bytes);
std::string lowerHex(const uint8_t* bytes, size_t size);
// The SHA-256 digest of the bytes, as lower-case hexadecimal.
std::string sha256Hex(const std::string& bytes);

void createSchema(ServiceDatabase& db);

// One detection of a seeded trigger in a frame.
struct MatchedTrigger {
    std::string triggerId;
    double score = 0;
};

class Seeder {
public:
    // Signs with key; a new one without.
    explicit Seeder(std::shared_ptr<orvanta::lumora::testsupport::SigningKey> key = nullptr);
    ~Seeder();

    SeedSummary seed(ServiceDatabase& db, const SeedOptions& options);
    std::string publicKeyPem() const;
    // The signature text of a model: Base64 of the DER signature.
    std::string sign(const std::vector<uint8_t>& data) const;

    // Detects seeded triggers in an image of any size (a half-size camera
    // frame is doubled to 640 x 480 first).
    std::vector<MatchedTrigger> match(const GreyPicture& image);

private:
    std::shared_ptr<orvanta::lumora::testsupport::SigningKey> m_key;
    std::mutex m_detectionMutex;
    std::unique_ptr<orvanta::vision::tracking::VisualTrackingModelDatabase> m_database;
    std::unique_ptr<orvanta::vision::tracking::VisualTrackingModelDetector> m_detector;
};

} // namespace lumora::contentservice

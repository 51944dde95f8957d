/*
 * Fills the service's SQLite database with generated content and recognises the seeded triggers in
 * pictures. Seeder::seed trains one tracking model per trigger on several threads, or reads it
 * from a disk cache, writes the rows in one transaction, and then loads the same models into the
 * detector's database; Seeder::match finds nothing before that has happened. Loading and matching
 * share one mutex. Pictures, ids and positions follow from row numbers and fixed seeds, while
 * revisions contain random digits. The PNG, JPEG, hex, Base64 and digest helpers serve these
 * steps, and the map tiles use the PNG encoder too.
 */
#include "tools/contentservice/seed.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <jpeglib.h>
#include <openssl/evp.h>
#include <png.h>

#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/ustarwriter.h"
#include "tools/contentservice/servicedatabase.h"
#include "tools/modelbuilder/picturefile.h"
#include "vision/visualtracking/testsupport/modeldetection.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

namespace lumora::contentservice {

namespace vt = orvanta::vision::tracking;
using namespace lumora::tools;

namespace {

// Focal lengths of 600 pixels and the middle of a 640 x 480 picture, (640 - 1) / 2 = 319.5 and
// (480 - 1) / 2 = 239.5; Seeder::match has to build frames of that size.
const vt::Camera kCamera{600.0, 600.0, 319.5, 239.5};

// Travels with a model into the detector's database, so that match() can tell from a detection
// which trigger row it belongs to.
class TriggerMetaData : public vt::ModelMetaData {
public:
    explicit TriggerMetaData(std::string id) : triggerId(std::move(id)) {}
    std::string triggerId;
};

std::vector<uint8_t> readWhole(const std::string& path) {
    // An empty result stands for a file that can't be opened as well as for an empty one; callers
    // treat both as having nothing.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written under a temporary name and renamed, so that a reader (another test
// process seeding at the same time) never sees half a model.
void writeAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Process and thread both go into the name, so that two writers of the same model don't share
    // a temporary file. It lies in the target's folder, because a rename can't cross file systems.
    const std::string temporary = path + ".tmp" + std::to_string(::getpid()) + "-" +
                                  std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            return;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error)
        std::filesystem::remove(temporary, error);
}

// A small deterministic generator for the seed's layout.
struct Lcg {
    uint64_t state;
    explicit Lcg(uint64_t seed) : state(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat after short cycles, so the upper 31 of its 64
        // bits are used.
        return static_cast<uint32_t>(state >> 33);
    }
    double uniform() { return next() / 2147483648.0; } // [0, 1)
};

std::string seedId(const char* kind, int index) {
    char text[64];
    // Kind and number alone make the id, seedId("trigger", 7) being "trigger-00007", so rows refer
    // to one another by building the id again. The zeros keep text order and number order the same
    // up to 99999.
    std::snprintf(text, sizeof text, "%s-%05d", kind, index);
    return text;
}

// Both arrays are indexed by the overlay's number modulo 5, and the switch in Seeder::seed follows
// the same order; the three have to change together.
const char* const kOverlayKinds[5] = {"image", "video", "animation", "web", "empty"};
const int kOverlayTypes[5] = {1, 2, 6, 10, 11};

// Every setting of the trainer that shapes its model, as text.
std::string trainingSettingsText(const TrainingOptions& t) {
    std::ostringstream text;
    // Seventeen digits tell two different doubles apart; with the default six, a small change of a
    // setting would leave the cache key as it was.
    text.precision(17);
    const PixelTestOptions& p = t.pixelTestOptions;
    // A setting missing here lets a model trained with its old value be read from the cache. The
    // spaces matter too: without them 1 and 23 would read like 12 and 3. The number of threads is
    // not part of the text.
    text << t.maxFeaturesPerSide << ' ' << t.maxBins << ' ' << t.minBinPictureSize << ' ' << t.viewsPerBin << ' '
         << t.rotationsPerBin << ' ' << t.histogramModelFlags << ' ' << t.maxTilt << ' ' << t.steepViewsPerBin << ' '
         << t.maxSteepFeaturesPerSide << ' ' << t.maxSteepTilt << ' ' << t.fastThreshold << ' ' << t.minRepeatability
         << ' ' << t.rareBandShare << ' ' << t.minRareBits << ' ' << t.maxFeaturesPerIndex << ' '
         << t.maxIndicesPerFeature << ' ' << t.maxLookAlikes << ' ' << t.minIndexShare << ' ' << t.detectionThreshold
         << ' ' << t.checkedThreshold << ' ' << t.seed << ' ' << t.fitThresholds << ' ' << t.thresholdMargin << ' '
         << t.positiveShare << ' ' << t.uncheckedFloorFactor << ' ' << t.uncheckedPositiveShare << ' '
         << t.minCheckingPixelTests << ' ' << (t.negatives ? t.negatives->size() : 0) << ' ' << t.verificationImage
         << ' ' << t.pixelTests << ' ' << p.maxTests << ' ' << p.tolerance << ' ' << p.minGain << ' ' << p.maxGain
         << ' ' << p.maxShift << ' ' << p.offset << ' ' << p.minStrength << ' ' << p.agreement << ' ' << p.quorum
         << ' ' << p.modelUnitsPerPixel << ' ' << t.modelUnitsPerPixel;
    return text.str();
}

// What this build's trainer makes of a small picture: a changed trainer changes it, so that models the old one
// trained are not read back as this one's. Made once per process.
const std::string& trainerFingerprint() {
    static std::once_flag once;
    static std::string fingerprint;
    std::call_once(once, [] {
        // One bin and few views keep the probe quick. Changing its settings, its picture or the
        // picture's seed changes the fingerprint and with it the cache keys, which leaves the
        // models cached so far unused.
        TrainingOptions probe = seedTrainingOptions();
        probe.maxBins = 1;
        probe.viewsPerBin = 2;
        probe.steepViewsPerBin = 1;
        probe.fitThresholds = false;
        const auto model = trainHIPModel(makeTestPicture(64, 48, 4242), probe);
        fingerprint = sha256Hex(std::string(model.begin(), model.end()));
    });
    return fingerprint;
}

// The cache key of a model: a digest of everything its training reads (the picture's pixels, the settings and the
// trainer itself), so that a trigger whose picture or training changed is trained again rather than served the model
// of what it was.
std::string modelCacheKey(const GreyPicture& picture, const TrainingOptions& training) {
    // The size is included because the same run of pixels could be a 4 x 3 or a 6 x 2 picture.
    std::string content = "hip-model\n" + std::to_string(picture.width) + "x" + std::to_string(picture.height) + "\n" +
                          trainingSettingsText(training) + "\n" + trainerFingerprint() + "\n";
    content.append(picture.pixels.begin(), picture.pixels.end());
    return sha256Hex(content);
}

// With onlyCache, a model already cached is not read (an empty result).
std::vector<uint8_t> cachedTriggerModel(unsigned index, const SeedOptions& options, const std::string& cacheDirectory,
                                        bool& fromCache, bool onlyCache = false) {
    TrainingOptions training = seedTrainingOptions();
    training.modelUnitsPerPixel = options.unitsPerPixel();
    // Even a hit needs the picture, since its pixels are part of the key.
    const GreyPicture picture = triggerPicture(index, options.pictureWidth, options.pictureHeight);
    std::string cachePath;
    if (!cacheDirectory.empty()) {
        cachePath = cacheDirectory + "/trigger-" + modelCacheKey(picture, training) + ".model";
        std::error_code error;
        // file_size gives the largest value, not 0, when the file is missing, so the error code
        // has to be tested as well.
        if (onlyCache && std::filesystem::file_size(cachePath, error) > 0 && !error) {
            fromCache = true;
            return {};
        }
        auto model = readWhole(cachePath);
        // A missing, unreadable or empty file counts as not cached; the model trained below then
        // takes its place.
        if (!model.empty()) {
            fromCache = true;
            return model;
        }
    }
    fromCache = false;
    auto model = trainHIPModel(picture, training);
    if (!cachePath.empty())
        writeAtomically(cachePath, model);
    return model;
}

// The model cache's folder, made if missing; empty (no cache) when it cannot be made.
std::string usableCacheDirectory(const std::string& directory) {
    if (directory.empty())
        return directory;
    // The error code form reports a folder that can't be made without throwing, so the seeding
    // goes on and trains the models; a folder that is already there is no error.
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    return error ? std::string() : directory;
}

} // namespace

std::string seedModelCacheKey(const GreyPicture& picture, const TrainingOptions& training) {
    return modelCacheKey(picture, training);
}

SeedOptions demoSeedOptions() {
    SeedOptions options;
    options.channels = 200;
    options.nimbos = 2000;
    options.triggers = 100;
    options.overlays = 300;
    return options;
}

SeedOptions testSeedOptions() {
    SeedOptions options;
    // The other counts keep their defaults. Spare triggers get no rows; with a cache folder their
    // models are trained into it.
    options.spareTriggers = 60;
    return options;
}

GreyPicture triggerPicture(unsigned index, unsigned width, unsigned height) {
    // Index 0 uses seed 1000, index 1 seed 8919, index 2 seed 16838. Thumbnails, training and the
    // stored pictures come through here, so a change alters them together, and with them the cache
    // keys.
    return makeTestPicture(width, height, 1000u + index * 7919u);
}

TrainingOptions seedTrainingOptions() {
    TrainingOptions options;
    options.viewsPerBin = 12;
    options.steepViewsPerBin = 6;
    options.maxFeaturesPerSide = 150;
    options.maxSteepFeaturesPerSide = 50;
    options.maxBins = 8;
    // Seeder::seed already runs trainings side by side, one per worker, so a training keeps to a
    // single thread.
    options.threads = 1;
    return options;
}

std::vector<uint8_t> seedTriggerModel(unsigned index, const SeedOptions& options) {
    const std::string cacheDirectory = usableCacheDirectory(options.cacheDirectory);
    bool fromCache = false;
    return cachedTriggerModel(index, options, cacheDirectory, fromCache);
}

std::string randomHex(size_t bytes) {
    std::vector<uint8_t> raw(bytes);
    size_t filled = 0;
    while (filled < bytes) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it
        // stopped; an interrupting signal is no failure.
        const ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("getrandom failed");
        }
        filled += static_cast<size_t>(n);
    }
    return lowerHex(raw.data(), raw.size());
}

std::string lowerHex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return lowerHex(digest, length);
}

std::string toBase64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a char of 0x80 or more could be negative and fill the upper bits with
        // ones. "Man" becomes "TWFu".
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One or two bytes are left over. The missing ones count as zero bits and are marked by
    // padding: "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= uint8_t(bytes[i + 1]) << 8;
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string toBase64(const std::vector<uint8_t>& bytes) { return toBase64(std::string(bytes.begin(), bytes.end())); }

std::vector<uint8_t> overlayPicture(unsigned width, unsigned height, unsigned variant) {
    static const uint8_t kColours[6][3] = {{255, 40, 40},  {255, 200, 0}, {40, 200, 60},
                                           {40, 120, 255}, {200, 60, 220}, {255, 120, 20}};
    const unsigned frame = std::max(2u, std::min(width, height) / 24);
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            const bool border = x < frame || y < frame || x + frame >= width || y + frame >= height;
            // Diagonal stripes: at 96 x 72 the divisor is 168 / 8 = 21, so the stripe number goes
            // up every 7 steps of x + y. The lower bound of 1 prevents a division by zero for tiny
            // pictures.
            const unsigned stripe = (x + y) * 3 / std::max(1u, (width + height) / 8);
            // stripe % 5 picks among the five colours other than the frame's, so the frame stands
            // out from the stripes.
            const uint8_t* c = border ? kColours[variant % 6] : kColours[(variant + 1 + stripe % 5) % 6];
            p[0] = c[0], p[1] = c[1], p[2] = c[2];
        }
    return rgb;
}

// Takes 3 channels for RGB or 1 for grey, eight bits each. The caller has to pass width * height *
// channels bytes, row after row without gaps.
std::vector<uint8_t> encodePng(unsigned width, unsigned height, unsigned channels, const std::vector<uint8_t>& pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("out of memory encoding a PNG");
    }
    // Has to exist before setjmp: a longjmp back over the construction of a C++ object with a
    // destructor is undefined behaviour.
    std::vector<uint8_t> out;
    // libpng reports an error by jumping back here, where setjmp then returns non-zero; the C++
    // exception is thrown on this side, with the library's structures freed first.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot encode a PNG");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            auto* target = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            target->insert(target->end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(pixels.data() + size_t(y) * width * channels));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

struct JpegError {
    // Must stay the first member: error_exit gets a pointer to the manager and casts it to
    // JpegError to reach the jump buffer.
    jpeg_error_mgr manager;
    jmp_buf jump;
};

GreyPicture decodeJpeg(const std::string& bytes) {
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    // libjpeg's own error_exit ends the process, so a damaged picture would take the whole service
    // down.
    error.manager.error_exit = [](j_common_ptr common) { longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1); };
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        throw std::runtime_error("the image is not a readable JPEG");
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Checked from the header, before memory for the pixels is taken. The limit is 16,777,216
    // pixels whatever the shape, the product is made in 64 bits so it can't wrap, and a picture
    // over it fails like a damaged one.
    if (uint64_t(info.image_width) * info.image_height > 4096ULL * 4096ULL)
        longjmp(error.jump, 1);
    // Belongs between reading the header, which sets a default, and starting: libjpeg then
    // converts colour pictures to one grey byte per pixel.
    info.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    GreyPicture picture;
    picture.width = info.output_width;
    picture.height = info.output_height;
    picture.pixels.resize(size_t(picture.width) * picture.height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = picture.pixels.data() + size_t(info.output_scanline) * picture.width;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return picture;
}

} // namespace

std::vector<uint8_t> encodeJpeg(const GreyPicture& picture, int quality) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates this buffer itself, with malloc, and leaves it to the caller, hence the
    // copy and the free() below.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = picture.width;
    info.image_height = picture.height;
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() + size_t(info.next_scanline) * picture.width);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> bytes(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    free(buffer);
    return bytes;
}

GreyPicture decodeImage(const std::string& bytes) {
    // JPEG data begins with the bytes FF D8. The casts are needed where char is signed, as the
    // byte FF would otherwise compare as -1.
    if (bytes.size() >= 3 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xD8)
        return decodeJpeg(bytes);
    // Other kinds through the tools' picture loader, which reads files.
    char path[] = "/tmp/lumora-contentd-imageXXXXXX";
    // mkstemp fills in the six X and creates the file in one step, so calls at the same time get
    // different files.
    const int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("cannot make a temporary file");
    // A short write counts as failure. The result is kept until the descriptor is closed, and both
    // ways out below remove the file.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    try {
        if (!written)
            throw std::runtime_error("cannot write a temporary file");
        GreyPicture picture = loadGreyPicture(path);
        ::unlink(path);
        return picture;
    } catch (...) {
        ::unlink(path);
        throw;
    }
}

// Runs at each seeding, and IF NOT EXISTS leaves tables that are already there, with their rows,
// as they are. The ids that link rows are plain text without foreign keys, so SQLite doesn't
// notice a row that refers to a missing one.
void createSchema(ServiceDatabase& db) {
    db.exec(R"SQL(
PRAGMA journal_mode=MEMORY;
CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY, rev TEXT, username TEXT UNIQUE, name TEXT, email TEXT,
  guest INTEGER DEFAULT 0, salt BLOB, hash BLOB);
CREATE TABLE IF NOT EXISTS tokens(hash TEXT PRIMARY KEY, kind TEXT, userId TEXT, session TEXT, expires REAL);
CREATE TABLE IF NOT EXISTS channels(id TEXT PRIMARY KEY, rev TEXT, name TEXT, description TEXT, ownerId TEXT,
  privacy TEXT DEFAULT 'public', rating REAL DEFAULT 0, isDefault INTEGER DEFAULT 0, rankRecommended INTEGER DEFAULT 0,
  super INTEGER DEFAULT 0, latitude REAL, longitude REAL, creationTime REAL, updateTime REAL, imageData BLOB);
CREATE TABLE IF NOT EXISTS subscriptions(userId TEXT, channelId TEXT, reason TEXT, PRIMARY KEY(userId, channelId));
CREATE TABLE IF NOT EXISTS likes(userId TEXT, kind TEXT, targetId TEXT, rating REAL,
  PRIMARY KEY(userId, kind, targetId));
CREATE TABLE IF NOT EXISTS triggers(id TEXT PRIMARY KEY, rev TEXT, name TEXT, ownerId TEXT, latitude REAL,
  longitude REAL, headingLeft REAL, headingRight REAL, thumbnail BLOB, picture BLOB, status TEXT DEFAULT 'complete',
  seq INTEGER);
CREATE TABLE IF NOT EXISTS triggerModels(id TEXT PRIMARY KEY, modelData TEXT, signature TEXT);
CREATE TABLE IF NOT EXISTS nimbos(id TEXT PRIMARY KEY, rev TEXT, name TEXT, triggerId TEXT, channelId TEXT,
  ownerId TEXT, latitude REAL, longitude REAL, failed INTEGER DEFAULT 0, seq INTEGER);
CREATE INDEX IF NOT EXISTS nimbosByChannel ON nimbos(channelId);
CREATE INDEX IF NOT EXISTS nimbosByTrigger ON nimbos(triggerId);
CREATE TABLE IF NOT EXISTS links(id TEXT PRIMARY KEY, rev TEXT, nimboId TEXT, overlayId TEXT, anchorPoints TEXT);
-- The track group of a nimbo whose trigger is tracked together with others (none: its trigger alone).
CREATE TABLE IF NOT EXISTS trackGroups(nimboId TEXT PRIMARY KEY, trackGroup TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS linksByNimbo ON links(nimboId);
CREATE INDEX IF NOT EXISTS linksByOverlay ON links(overlayId);
CREATE TABLE IF NOT EXISTS overlays(id TEXT PRIMARY KEY, rev TEXT, name TEXT, type INTEGER, ownerId TEXT, data BLOB,
  mimeType TEXT, placeholder INTEGER DEFAULT 0, width INTEGER DEFAULT 0, height INTEGER DEFAULT 0,
  rotation INTEGER DEFAULT 0, thumbnail BLOB, url TEXT, seq INTEGER);
CREATE TABLE IF NOT EXISTS events(kind TEXT, userId TEXT, data TEXT);
CREATE TABLE IF NOT EXISTS screenshots(id TEXT PRIMARY KEY, userId TEXT, data BLOB, fields TEXT);
CREATE TABLE IF NOT EXISTS splashes(id TEXT PRIMARY KEY, info TEXT, data BLOB);
)SQL");
}

// Signs with the key it is given or, without one, with a fresh DSA key. With a fresh key the
// signatures verify only against this Seeder's publicKeyPem().
Seeder::Seeder(std::shared_ptr<orvanta::lumora::testsupport::SigningKey> key)
    : m_key(key ? std::move(key) : orvanta::lumora::testsupport::SigningKey::generate("DSA")),
      m_database(std::make_unique<vt::VisualTrackingModelDatabase>()),
      m_detector(std::make_unique<vt::VisualTrackingModelDetector>(nullptr)) {}

Seeder::~Seeder() = default;

std::string Seeder::publicKeyPem() const { return m_key->publicKeyPem(); }

std::string Seeder::sign(const std::vector<uint8_t>& data) const { return m_key->signBase64(data); }

SeedSummary Seeder::seed(ServiceDatabase& db, const SeedOptions& options) {
    // The order matters: the models are made before the transaction opens, because training can
    // take long and the rows need their bytes, and the detector is loaded last from the same
    // vectors.
    const auto started = std::chrono::steady_clock::now();
    SeedSummary summary;
    createSchema(db);

    // Models: from the cache or trained, on every core; the spare ones only into the cache.
    const int triggerCount = std::max(0, options.triggers);
    const std::string cacheDirectory = usableCacheDirectory(options.cacheDirectory);
    // Spare triggers would be trained for nothing without a cache to keep them in, so they count
    // only with one: 20 triggers and 60 spare ones then make 80 models.
    const int modelCount = triggerCount + (cacheDirectory.empty() ? 0 : std::max(0, options.spareTriggers));
    std::vector<std::vector<uint8_t>> models(modelCount);
    std::vector<std::vector<uint8_t>> pictures(triggerCount);
    std::atomic<int> nextTrigger{0}, trained{0}, cached{0}, done{0};
    auto work = [&] {
        // The atomic counter gives each index to one thread. A thread writes only to the slots of
        // its own index, in vectors that were sized beforehand, so these need no lock.
        for (int index = nextTrigger++; index < modelCount; index = nextTrigger++) {
            if (index < triggerCount) {
                const GreyPicture picture = triggerPicture(index, options.pictureWidth, options.pictureHeight);
                pictures[index] = encodePng(picture.width, picture.height, 1, picture.pixels);
            }
            bool fromCache = false;
            // A spare model that is cached already comes back empty, which saves reading it; its
            // slot isn't used later.
            models[index] = cachedTriggerModel(unsigned(index), options, cacheDirectory, fromCache, index >= triggerCount);
            ++(fromCache ? cached : trained);
            if (options.progress)
                options.progress(++done, modelCount);
        }
    };
    // hardware_concurrency() may return 0 when the number is unknown. The next line also keeps the
    // threads to the number of models, and to one when there are none.
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, std::max(1, modelCount));
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t)
        workers.emplace_back(work);
    work();
    for (auto& worker : workers)
        worker.join();
    summary.trained = trained;
    summary.fromCache = cached;

    std::vector<uint8_t> videoBytes, alphaBytes, animationBytes;
    if (!options.videoFile.empty())
        videoBytes = readWhole(options.videoFile);
    if (!options.alphaVideoFile.empty())
        alphaBytes = readWhole(options.alphaVideoFile);
    animationBytes = options.animationVideoFile.empty() ? videoBytes : readWhole(options.animationVideoFile);
    // Every animation serves the same archive, made once, in the form the client stores: a colour and an alpha
    // video. Without a video the members hold stand-in bytes (well formed for the client's store, not playable).
    if (animationBytes.empty()) {
        const std::string standIn = "stand-in for a video: lumora-contentd was given no --video\n";
        animationBytes.assign(standIn.begin(), standIn.end());
    }
    const std::vector<uint8_t>& animationAlpha = alphaBytes.empty() ? animationBytes : alphaBytes;
    const std::vector<uint8_t> animationTar = orvanta::lumora::testsupport::makeTar(
        {orvanta::lumora::testsupport::TarMember("rgb.mp4", std::string(animationBytes.begin(), animationBytes.end())),
         orvanta::lumora::testsupport::TarMember("alpha.mp4", std::string(animationAlpha.begin(), animationAlpha.end()))});

    bool seededBefore = false;
    // Looks for triggers owned by the service, so rows of other owners don't count. When some are
    // found the row inserts are skipped, while the detector still gets its models further down.
    if (options.keepSeededDatabase) {
        Statement count(db, "SELECT COUNT(*) FROM triggers WHERE ownerId = ?");
        count.bind(1, std::string(kServiceOwnerId));
        seededBefore = count.step() && count.integer(0) > 0;
    }
    if (!seededBefore) {
        // Held until after COMMIT, so that other users of this lock can't put statements into the
        // open transaction. A single transaction also spares SQLite a commit per row.
        auto transaction = db.lock();
        db.exec("BEGIN");
        // Positions are drawn in the order of the inserts, latitude before longitude, so one extra
        // draw moves the rows that follow. The fixed seed 42 makes runs with equal options place
        // things alike.
        Lcg random(42);
        const double now = 1765756800.0; // the seed's creation time, fixed so that seeds compare
        const std::string ownerId = kServiceOwnerId;
        {
            // OR REPLACE allows this row to be there already; the plain INSERTs below need ids
            // that are not yet taken.
            Statement user(db, "INSERT OR REPLACE INTO users(id, rev, username, name, email, guest, salt, hash) "
                               "VALUES(?, '1-seed', 'lumora', 'Lumora', 'content@lumora.test', 0, NULL, NULL)");
            user.bind(1, ownerId).run();
            summary.users = 1;
        }
        {
            Statement insert(db,
                             "INSERT INTO channels(id, rev, name, description, ownerId, privacy, rating, isDefault, "
                             "rankRecommended, super, latitude, longitude, creationTime, updateTime, imageData) "
                             "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
            // The number decides the traits: channels 9, 19, 29 and so on are private, the first
            // five are defaults, the first twenty are ranked 1 to 20 with 0 for the rest, and 24,
            // 49 and so on have super set. The demo's 200 channels include 20 private and 8 super
            // ones.
            for (int c = 0; c < options.channels; ++c) {
                const GreyPicture icon = makeTestPicture(32, 32, 5000u + c);
                // SQLite refuses new values for a statement that has run until it is reset.
                insert.reset();
                insert.bind(1, seedId("channel", c))
                    .bind(2, "1-" + randomHex(8))
                    .bind(3, "Channel " + std::to_string(c))
                    .bind(4, "Seeded channel number " + std::to_string(c))
                    .bind(5, ownerId)
                    .bind(6, c % 10 == 9 ? "private" : "public")
                    .bind(7, double(c % 5) + 0.5)
                    .bind(8, c < 5 ? 1 : 0)
                    .bind(9, c < 20 ? c + 1 : 0)
                    .bind(10, c % 25 == 24 ? 1 : 0)
                    .bind(11, options.latitude + (random.uniform() - 0.5) * options.spread)
                    .bind(12, options.longitude + (random.uniform() - 0.5) * options.spread)
                    .bind(13, now + c)
                    .bind(14, now + c)
                    .bindBlob(15, encodePng(32, 32, 1, icon.pixels));
                insert.run();
            }
            summary.channels = options.channels;
        }
        {
            Statement insert(db, "INSERT INTO triggers(id, rev, name, ownerId, latitude, longitude, headingLeft, "
                                 "headingRight, thumbnail, picture, seq) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
            Statement insertModel(db, "INSERT INTO triggerModels(id, modelData, signature) VALUES(?,?,?)");
            for (int t = 0; t < triggerCount; ++t) {
                const GreyPicture thumb = fitPictureForTraining(triggerPicture(t, 64, 48));
                insert.reset();
                // Headings cover 40 degrees and may pass north: trigger 9 runs from 333 to 13, so
                // the right value can be the smaller one.
                insert.bind(1, seedId("trigger", t))
                    .bind(2, "1-" + randomHex(8))
                    .bind(3, "Trigger " + std::to_string(t))
                    .bind(4, ownerId)
                    .bind(5, options.latitude + (random.uniform() - 0.5) * options.spread)
                    .bind(6, options.longitude + (random.uniform() - 0.5) * options.spread)
                    .bind(7, double((t * 37) % 360))
                    .bind(8, double((t * 37 + 40) % 360))
                    .bindBlob(9, encodePng(thumb.width, thumb.height, 1, thumb.pixels))
                    .bindBlob(10, pictures[t])
                    .bind(11, t);
                insert.run();
                insertModel.reset();
                // The signature covers the model's raw bytes, not their Base64 text, so a reader
                // decodes first and verifies then.
                insertModel.bind(1, seedId("trigger", t)).bind(2, toBase64(models[t])).bind(3, sign(models[t])).run();
            }
            summary.triggers = triggerCount;
        }
        {
            Statement insert(db, "INSERT INTO overlays(id, rev, name, type, ownerId, data, mimeType, width, height, "
                                 "rotation, thumbnail, url, seq) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
            for (int o = 0; o < options.overlays; ++o) {
                const int kind = o % 5;
                const std::string id = seedId("overlay", o);
                std::vector<uint8_t> data;
                std::string mime;
                std::string url;
                switch (kind) {
                case 0:
                    data = encodePng(96, 72, 3, overlayPicture(96, 72, unsigned(o)));
                    mime = "image/png";
                    break;
                case 1:
                    data = videoBytes;
                    mime = "video/mp4";
                    break;
                case 2: {
                    // A transparent video, as the client stores it: its colour and alpha videos in one archive.
                    data = animationTar;
                    mime = "application/x-tar";
                    break;
                }
                case 3: {
                    const std::string page =
                        "<!DOCTYPE html><html><body><h1>Overlay " + std::to_string(o) + "</h1></body></html>";
                    data.assign(page.begin(), page.end());
                    mime = "text/html";
                    url = "/augdata/" + id;
                    break;
                }
                default:
                    break;
                }
                const GreyPicture thumb = makeTestPicture(32, 24, 9000u + o);
                insert.reset();
                insert.bind(1, id)
                    .bind(2, "1-" + randomHex(8))
                    .bind(3, std::string("Overlay ") + std::to_string(o) + " (" + kOverlayKinds[kind] + ")")
                    .bind(4, kOverlayTypes[kind])
                    .bind(5, ownerId)
                    .bindBlob(6, data)
                    .bind(7, mime)
                    .bind(8, 96)
                    .bind(9, 72)
                    .bind(10, 0)
                    .bindBlob(11, encodePng(32, 24, 1, thumb.pixels))
                    .bind(12, url)
                    .bind(13, o);
                insert.run();
            }
            summary.overlays = options.overlays;
        }
        {
            Statement nimbo(
                db, "INSERT INTO nimbos(id, rev, name, triggerId, channelId, ownerId, latitude, longitude, seq) "
                    "VALUES(?,?,?,?,?,?,?,?,?)");
            Statement link(db, "INSERT INTO links(id, rev, nimboId, overlayId, anchorPoints) VALUES(?,?,?,?,?)");
            // Remainders spread the nimbos evenly: in the demo nimbo 777 goes to channel 177,
            // trigger 77 and overlay 177.
            for (int n = 0; n < options.nimbos; ++n) {
                const std::string id = seedId("nimbo", n);
                nimbo.reset();
                // Parameters are bound by number, so 5 can come before 4, which is null rather
                // than blank when there are no triggers.
                nimbo.bind(1, id)
                    .bind(2, "1-" + randomHex(8))
                    .bind(3, "Nimbo " + std::to_string(n))
                    .bind(5, options.channels > 0 ? seedId("channel", n % options.channels) : std::string());
                if (triggerCount > 0)
                    nimbo.bind(4, seedId("trigger", n % triggerCount));
                else
                    nimbo.bindNull(4);
                nimbo.bind(6, ownerId)
                    .bind(7, options.latitude + (random.uniform() - 0.5) * options.spread)
                    .bind(8, options.longitude + (random.uniform() - 0.5) * options.spread)
                    .bind(9, n);
                nimbo.run();
                if (options.overlays > 0) {
                    link.reset();
                    link.bind(1, seedId("link", n))
                        .bind(2, "1-" + randomHex(8))
                        .bind(3, id)
                        .bind(4, seedId("overlay", n % options.overlays))
                        // Over the whole trigger picture: the phone reads link anchors in the unit square of its model.
                        .bind(5, "[[0,0,0],[1,0,0],[0,1,0]]");
                    link.run();
                }
            }
            summary.nimbos = options.nimbos;
        }
        {
            const GreyPicture splash = makeTestPicture(160, 240, 777);
            Statement insert(db, "INSERT OR REPLACE INTO splashes(id, info, data) VALUES(?,?,?)");
            insert.bind(1, "splash-1")
                .bind(2, R"({"id":"splash-1","sizes":["320x480"],"start":1765756800,"end":1893456000})")
                .bindBlob(3, encodePng(160, 240, 1, splash.pixels));
            insert.run();
        }
        db.exec("COMMIT");
        transaction.unlock();
    }

    // The matching server's detector knows every seeded trigger.
    {
        std::lock_guard<std::mutex> lock(m_detectionMutex);
        // Uses the vectors rather than the table, so it works the same when the rows were kept
        // from an earlier seeding. The id goes along as metadata for match().
        for (int t = 0; t < triggerCount; ++t)
            m_database->add(vt::createVisualTrackingModel(models[t].data(), static_cast<uint32_t>(models[t].size()),
                                                          std::make_shared<TriggerMetaData>(seedId("trigger", t))),
                            false);
    }
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return summary;
}

// Copies the picture into the top left corner of a black 640 x 480 frame, cutting off what sticks
// out, and lets the detector look for the seeded triggers.
std::vector<MatchedTrigger> Seeder::match(const GreyPicture& image) {
    // The camera's frame size; a half-size frame (as phones send) is doubled.
    constexpr unsigned W = 640, H = 480;
    std::vector<uint8_t> frame(size_t(W) * H, 0);
    // Both sides have to fit when doubled: 320 x 240 gives factor 2, 321 x 240 gives 1.
    const unsigned factor = (image.width * 2 <= W && image.height * 2 <= H) ? 2 : 1;
    for (unsigned y = 0; y < H; ++y) {
        const unsigned sy = y / factor;
        if (sy >= image.height)
            break;
        for (unsigned x = 0; x < W; ++x) {
            const unsigned sx = x / factor;
            if (sx >= image.width)
                break;
            frame[size_t(y) * W + x] = image.at(sx, sy);
        }
    }
    const vt::Frame input{W, H, W, frame.data(), nullptr, 0};
    // Taken after the frame is ready, so that callers wait for one another during detection only.
    // The detector's database is shared with seed().
    std::lock_guard<std::mutex> lock(m_detectionMutex);
    std::vector<MatchedTrigger> found;
    for (const vt::DetectionResult& result : vt::testsupport::detectAll(*m_detector, *m_database, input, kCamera)) {
        // A model without this metadata gives null here and is left out.
        const auto* meta = dynamic_cast<const TriggerMetaData*>(result.model->metaData().get());
        if (meta)
            found.push_back({meta->triggerId, result.score});
    }
    return found;
}

} // namespace lumora::contentservice

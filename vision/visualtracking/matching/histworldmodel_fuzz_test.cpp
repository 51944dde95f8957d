// Damaged "OS" and "HO" files: seeded mutations of trained models (bit
// flips, truncation, huge counts, bad class counts, non-finite values) must
// load, give a load error or throw a standard exception; never crash.
// LUMORA_FUZZ_CASES sets the number of mutations per kind (default 2500).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "tools/modelbuilder/modelfile.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/matching/histworldmodel.h"

namespace orvanta::vision::tracking {
namespace {

namespace ls = lumora_serialization;

unsigned fuzzCases() {
    const char* text = std::getenv("LUMORA_FUZZ_CASES");
    return text ? unsigned(std::strtoul(text, nullptr, 10)) : 2500u;
}

// One damaged file from a trained record.
std::vector<uint8_t> mutate(const ls::NimboWorldModelDataBlob& trained, const char type[2], std::mt19937& random) {
    ls::NimboWorldModelDataBlob record = trained;
    const unsigned kind = random() % 8;
    if (kind == 0 && !record.viewpointBins.empty()) {
        // Class counts anywhere in 16 bits.
        auto& bin = record.viewpointBins[random() % record.viewpointBins.size()];
        bin.positiveClass1Count = static_cast<int16_t>(random());
        bin.negativeClass2Count = static_cast<int16_t>(random());
    } else if (kind == 1 && !record.viewpointBins.empty()) {
        // A non-finite position or orientation inside a feature record.
        auto& blob = record.viewpointBins[random() % record.viewpointBins.size()].positiveFeatures;
        if (blob.size() >= 144) {
            const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};
            const size_t at = 144 * (random() % (blob.size() / 144)) + 128 + 4 * (random() % 4);
            std::memcpy(&blob[at], &bad[random() % 3], 4);
        }
    } else if (kind == 2 && !record.viewpointBins.empty()) {
        // Blobs that are not whole records.
        auto& blob = record.viewpointBins[random() % record.viewpointBins.size()].negativeFeatures;
        blob.resize(blob.size() > 0 ? random() % blob.size() : 7);
    }
    std::vector<uint8_t> bytes = lumora::tools::buildHistModelFile(record, type);
    if (bytes.size() < 24)
        return bytes;
    switch (kind) {
    case 3: // bit flips
        for (unsigned n = 1 + random() % 8; n > 0; --n)
            bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        break;
    case 4: // truncation
        bytes.resize(random() % bytes.size());
        break;
    case 5: { // a huge count or length somewhere in the record
        const size_t at = 18 + random() % (bytes.size() - 22);
        const uint32_t huge[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000000u, uint32_t(bytes.size())};
        std::memcpy(&bytes[at], &huge[random() % 4], 4);
        break;
    }
    case 6: // header fields: versions, entry counts and offsets
        bytes[4 + random() % 14] = static_cast<uint8_t>(random());
        break;
    case 7: { // a run of bytes replaced
        const size_t at = random() % bytes.size();
        for (size_t i = at; i < std::min(bytes.size(), at + 1 + random() % 32); ++i)
            bytes[i] = static_cast<uint8_t>(random());
        break;
    }
    default:
        break;
    }
    return bytes;
}

TEST(HistWorldModelFuzz, DamagedFilesNeverCrash) {
    const lumora::tools::GreyPicture picture = lumora::tools::makeTestPicture(160, 120, 3);
    lumora::tools::TrainingOptions options = lumora::tools::histogramTrainingOptions();
    options.minBinPictureSize = 64;
    for (const auto& [kind, type, featureType] : {std::tuple{lumora::tools::ModelKind::OSID, "OS", kFeatureTypeOSID},
                                                  std::tuple{lumora::tools::ModelKind::HOG, "HO", kFeatureTypeHOG}}) {
        const ls::NimboWorldModelDataBlob trained = lumora::tools::trainHistRecord(picture, kind, options);
        std::mt19937 random(2026);
        unsigned loaded = 0, invalid = 0, thrown = 0;
        for (unsigned n = 0; n < fuzzCases(); ++n) {
            const std::vector<uint8_t> bytes = mutate(trained, type, random);
            HistWorldModel model(nullptr, featureType);
            try {
                const int result = model.load(bytes.data(), static_cast<uint32_t>(bytes.size()));
                ASSERT_TRUE(result == kHistModelLoaded || result == kHistModelInvalid || result == kHistModelNewVersion)
                    << result;
                if (result == kHistModelLoaded) {
                    ++loaded;
                    // What loads is consistent: one descriptor per point, sides
                    // inside the points, each side in orientation order.
                    const HistModelData& data = model.modelData();
                    ASSERT_EQ(data.descriptors.size(), data.points.size());
                    for (unsigned b = 0; b < data.bins.size(); ++b)
                        for (bool positive : {true, false}) {
                            const auto side = data.signedBin(b, positive);
                            for (const ModelFeaturePoint* p = side.begin(); p + 1 < side.end(); ++p)
                                ASSERT_LE(p->orientation, (p + 1)->orientation);
                        }
                    (void)model.getTrackableModel();
                } else {
                    ++invalid;
                }
            } catch (const std::exception&) {
                ++thrown;
            }
        }
        std::printf("%s: %u loaded, %u refused, %u exceptions\n", type, loaded, invalid, thrown);
        EXPECT_GT(invalid + thrown, 0u);
    }
}

} // namespace
} // namespace orvanta::vision::tracking

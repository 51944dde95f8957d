#pragma once

// The HIP (poster) world model: binary point descriptors of a trained
// picture, loaded from a "PH" model file, and its trackable model.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/matching/hipfeature.h"
#include "vision/visualtracking/matching/pointfeaturemodel.h"
#include "vision/visualtracking/matching/pointfeaturemodelbase.h"

namespace orvanta::vision::tracking {

struct HIPBinDescriptors {
    const HIPFeature* positive = nullptr;
    uint32_t positiveCount = 0;
    const HIPFeature* negative = nullptr;
    uint32_t negativeCount = 0;
};

struct HIPModelData {
    struct SharedData {
        CommonModelData commonData;
        // Positive sides of bins 0, 1, ... then negative sides; each side
        // sorted by non-decreasing orientation.
        std::vector<ModelFeaturePoint> points;
        std::vector<SignedBin> bins;
        // HIP index key of each feature, in points order.
        std::vector<uint32_t> featureIndex;
        // A feature listed under several lookup indices has a record per
        // index (equal point and descriptor). The records of the k-th
        // distinct feature are copyRecords[copyStart[k] .. copyStart[k + 1]),
        // in points order, and features are in the order of their first
        // records. Both empty when not worked out: each record on its own.
        std::vector<uint32_t> copyStart;
        std::vector<uint32_t> copyRecords;

        ContiguousRange<const ModelFeaturePoint> signedBin(unsigned binIdx, bool binPositive) const;
    };

    HIPModelData() = default;
    HIPModelData(const HIPModelData&) = delete;
    HIPModelData& operator=(const HIPModelData&) = delete;

    std::shared_ptr<SharedData> shared;
    std::vector<HIPBinDescriptors> binDescriptors;
    // All positive-side descriptors in bin order, then all negative ones.
    std::vector<HIPFeature> descriptorWords;
    // The distinct features' descriptors band by band, for matching several
    // at a time: band k of the j-th at bandWords[k * bandFeatures.size() + j],
    // bandFeatures[j] the index of its first record in descriptorWords, and
    // its records bandCopies[bandCopyStart[j] .. bandCopyStart[j + 1]) (both
    // empty when each record is its own feature). A descriptor listed under
    // several lookup indices is compared once and its matches handed on for
    // each record.
    std::vector<uint64_t> bandWords;
    std::vector<uint32_t> bandFeatures;
    std::vector<uint32_t> bandCopyStart;
    std::vector<uint32_t> bandCopies;

    // The band-major descriptors of one run of descriptorWords.
    struct BandRun {
        const uint64_t* words = nullptr; // null when not stored
        size_t stride = 0;
        size_t firstFeature = 0; // the run's first distinct feature, in bandFeatures
        uint32_t count = 0;      // distinct features in the run
        uint32_t first = 0;      // the run's index in descriptorWords
    };

    // Fills the band words and their records from descriptorWords and the
    // shared data's copies.
    void storeBandWords();
    // The stored descriptors of the run starting at `run` (a pointer into
    // descriptorWords); words null when the run is not in descriptorWords or
    // the band words are not filled.
    BandRun bandWordsOf(const HIPFeature* run, size_t count) const;
    // The records (indices in descriptorWords) of the j-th distinct feature.
    ContiguousRange<const uint32_t> bandRecords(size_t j) const;
};

struct HIPTrainingFeature {
    HIPFeature descriptor;
    int32_t indexKey = 0;
};

struct HIPTrainingPoint {
    float x = 0.0f, y = 0.0f, z = 0.0f, orientation = 0.0f;
};

struct HIPTrainingSide {
    std::vector<HIPTrainingFeature> features;
    std::vector<HIPTrainingPoint> points;
    int32_t type1Count = 0;
    int32_t type2Count = 0;
};

struct HIPTrainingBin {
    HIPTrainingSide positive;
    HIPTrainingSide negative;
};

struct HIPTrainingData {
    CommonModelData commonData;
    std::vector<HIPTrainingBin> bins;
};

// Result codes of loading.
enum : int { kHIPModelLoaded = 0, kHIPModelOldOrUnreadable = 1, kHIPModelNewVersion = 2 };

int readHIPModelContainer(const uint8_t* bytes, uint32_t length, HIPTrainingData& data, uint16_t* version = nullptr);
void deserializeHIPTrainingData(std::istream& in, HIPTrainingData& data, unsigned version);
void loadHIPTrainingData(std::istream& in, HIPTrainingData& data);
// Decodes one side's blob of 50-byte feature records into side.features and
// side.points.
void decodeFeatureBlob(const std::string& blob, float positionScale, HIPTrainingSide& side);

class WorldModelHIP : public PointFeatureModel {
public:
    explicit WorldModelHIP(std::shared_ptr<ModelMetaData> metaData);
    WorldModelHIP(std::shared_ptr<ModelMetaData> metaData, std::shared_ptr<HIPModelData> modelData);

    // 0 loaded, 1 not a readable HIP file of a supported version, 2 newer
    // than supported. Readers' exceptions pass through.
    int load(const uint8_t* bytes, uint32_t length);
    void initializeFromTrainingData(HIPTrainingData& trainingData);

    bool isDatabaseModel() const { return m_modelData->shared->commonData.databaseModel; }
    const HIPModelData::SharedData& modelData() const { return *m_modelData->shared; }
    const HIPModelData& hipModelData() const { return *m_modelData; }
    const std::shared_ptr<HIPModelData>& hipModelDataPointer() const { return m_modelData; }
    int featureType() const override { return kFeatureTypeHIP; }
    std::shared_ptr<const TrackableModel> getTrackableModel() const override;

private:
    std::shared_ptr<HIPModelData> m_modelData;
};

struct HIPTrackingBinSide {
    const HIPFeature* descriptors = nullptr;
    uint32_t descriptorCount = 0;
    ContiguousRange<const ModelFeaturePoint> points;
    std::vector<unsigned> orientationIndex; // 25 starts of 24 orientation bins
};

struct HIPTrackingBin {
    HIPTrackingBinSide positive;
    HIPTrackingBinSide negative;
};

// The model as trackers see it: per bin side each feature once. Records that
// differ only in their lookup index (a model may list a feature under each
// index it is often seen with, so that detection finds it under noise) are
// one point here, as matching one corner several times skews the pose search.
class HIPTrackableModel : public PointFeatureTrackableModelBase {
public:
    HIPTrackableModel(std::shared_ptr<HIPModelData> modelData, std::shared_ptr<ModelMetaData> metaData);
    HIPTrackableModel(const HIPTrackableModel&) = delete;
    HIPTrackableModel& operator=(const HIPTrackableModel&) = delete;

    std::shared_ptr<ModelMetaData> getMetaData() const override { return m_metaData; }
    const ModelGeometry& getModelGeometry() const override { return m_geometry; }
    const CommonModelData& commonModelData() const override { return m_modelData->shared->commonData; }
    const HIPModelData::SharedData& sharedModelData() const { return *m_modelData->shared; }
    int featureType() const override { return kFeatureTypeHIP; }
    const std::vector<HIPTrackingBin>& trackingBins() const { return m_bins; }
    const HIPTrackingBinSide& signedBin(unsigned binIdx, bool binPositive) const {
        return binPositive ? m_bins[binIdx].positive : m_bins[binIdx].negative;
    }

private:
    std::shared_ptr<HIPModelData> m_modelData;
    std::shared_ptr<ModelMetaData> m_metaData;
    std::vector<HIPTrackingBin> m_bins;
    // The distinct features of each side, which the sides point into.
    struct DistinctFeatures {
        std::vector<ModelFeaturePoint> points;
        std::vector<HIPFeature> descriptors;
    };
    std::vector<DistinctFeatures> m_distinct;
    ModelGeometry m_geometry;
};

} // namespace orvanta::vision::tracking

#pragma once

// Histogram world models: trained pictures whose features carry 128-byte
// OSID ("OS") or HOG ("HO") descriptors, loaded from model files; the record
// the histogram-feature database keeps of one (descriptors in its blocks),
// and the trackable model of either.

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "vision/visualtracking/common/histogramfeature.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/matching/pointfeaturemodel.h"
#include "vision/visualtracking/matching/pointfeaturemodelbase.h"

namespace orvanta::vision::tracking {

// The trained data of a histogram model. points and descriptors hold the
// positive sides (dark corners) of all bins in bin order, then the negative
// sides (bright corners); each side sorted by orientation.
struct HistModelData {
    CommonModelData commonData;
    std::vector<ModelFeaturePoint> points;
    std::vector<SignedBin> bins;
    std::vector<HistogramFeature> descriptors;

    ContiguousRange<const ModelFeaturePoint> signedBin(unsigned binIdx, bool binPositive) const;
    ContiguousRange<const HistogramFeature> signedBinDescriptors(unsigned binIdx, bool binPositive) const;
};

// Dark-corner (polarity 1) features: the negative side's start of bin 0.
inline uint32_t darkFeatureCount(const std::vector<SignedBin>& bins) {
    return bins.empty() ? 0 : bins[0].negative.firstFeatureIndex;
}

struct HistTrainingPoint {
    float position[3] = {0.0f, 0.0f, 0.0f};
    float orientation = 0.0f;
};

struct HistTrainingSide {
    std::vector<HistogramFeature> descriptors;
    std::vector<HistTrainingPoint> points;
    int32_t class1Count = 0;
    int32_t class2Count = 0;
};

struct HistTrainingBin {
    HistTrainingSide positive;
    HistTrainingSide negative;
};

struct HistTrainingData {
    CommonModelData commonData;
    std::vector<HistTrainingBin> bins;
};

// Size of one packed feature record: descriptor, position (3 x float),
// orientation (float), little-endian.
inline constexpr size_t kHistFeatureRecordSize = 144;

// Result codes of loading.
enum : int { kHistModelLoaded = 0, kHistModelNewVersion = 2, kHistModelInvalid = 3 };

// Reads an "OS" or "HO" file into data; the major version goes to version
// on success. Throws std::runtime_error "Model has no data" when there is no
// feature data; the record reader's exceptions pass through.
int readHistModelContainer(const uint8_t* bytes, uint32_t length, HistTrainingData& data, uint16_t* version = nullptr);
void loadHistTrainingData(std::istream& in, HistTrainingData& data);
// Records of a side's blob; a remainder shorter than a record is ignored.
void unpackHistogramFeatures(HistTrainingSide& side, const std::string& blob);

// Fills data from training data. False (data untouched, the reason in
// problem) for training that cannot be held: class counts outside their
// side, non-finite positions or orientations, more features than 16-bit
// references can name. Each side is put in orientation order, its points,
// descriptors and classes together.
bool fillFromTrainingData(HistModelData& data, const HistTrainingData& training, const char** problem = nullptr);

class HistWorldModel : public PointFeatureModel {
public:
    // Throws std::logic_error unless featureType is OSID or HOG.
    HistWorldModel(std::shared_ptr<ModelMetaData> metaData, int featureType);
    HistWorldModel(std::shared_ptr<HistModelData> data, std::shared_ptr<ModelMetaData> metaData, int featureType);

    // 0 loaded, 2 newer than supported, 3 invalid or not a histogram model
    // (training that cannot be held, or model data detection cannot use
    // soundly: the limits of the HIP loader; the reason is logged). On
    // failure the model keeps its data.
    int load(const uint8_t* bytes, uint32_t length);

    const HistModelData& modelData() const { return *m_modelData; }
    const std::shared_ptr<HistModelData>& modelDataPointer() const { return m_modelData; }
    int featureType() const override { return m_featureType; }
    std::shared_ptr<const TrackableModel> getTrackableModel() const override;

private:
    std::shared_ptr<HistModelData> m_modelData;
    int m_featureType;
};

// The histogram database's record of a model: its data without descriptors,
// and where the descriptors of each polarity lie in the database's block.
class IndexedHistModel : public PointFeatureModel {
public:
    explicit IndexedHistModel(std::shared_ptr<ModelMetaData> metaData);

    const HistModelData& modelData() const { return *m_modelData; }
    int featureType() const override { return m_featureType; }
    std::shared_ptr<const TrackableModel> getTrackableModel() const override;

    // Polarity 1: dark corners, the first features of the model.
    uint32_t featureCount(int polarity) const;
    uint32_t blockOffset(int polarity) const { return polarity == 1 ? m_offset1 : m_offset0; }
    void setBlockOffset(int polarity, uint32_t value) { (polarity == 1 ? m_offset1 : m_offset0) = value; }
    // Published with release ordering, read with acquire ordering: a reader
    // that sees a pointer sees the descriptors behind it.
    void setBlockFeatures(int polarity, const HistogramFeature* features) {
        (polarity == 1 ? m_blockFeatures1 : m_blockFeatures0).store(features, std::memory_order_release);
    }
    const HistogramFeature* blockFeatures(int polarity) const {
        return (polarity == 1 ? m_blockFeatures1 : m_blockFeatures0).load(std::memory_order_acquire);
    }
    int32_t blockIndex() const { return m_blockIndex; }
    void setBlockIndex(int32_t index) { m_blockIndex = index; }

private:
    friend void assignModelData(IndexedHistModel& record, const HistWorldModel& model);

    std::shared_ptr<HistModelData> m_modelData;
    uint32_t m_offset1 = 0;
    uint32_t m_offset0 = 0;
    int32_t m_blockIndex = -1;
    std::atomic<const HistogramFeature*> m_blockFeatures1{nullptr};
    std::atomic<const HistogramFeature*> m_blockFeatures0{nullptr};
    int m_featureType = 0;
};

// Copies the model's data but its descriptors, and its feature type.
void assignModelData(IndexedHistModel& record, const HistWorldModel& model);
// A world model of the record, descriptors gathered from its block: dark
// ones first, as in the model. Throws std::logic_error for a record of
// another feature type.
std::shared_ptr<HistWorldModel> rebuildWorldModel(const IndexedHistModel& record);

struct HistTrackingBinSide {
    ContiguousRange<const HistogramFeature> descriptors;
    ContiguousRange<const ModelFeaturePoint> points;
    std::vector<unsigned> orientationIndex; // 25 starts of 24 orientation bins
};

struct HistTrackingBin {
    HistTrackingBinSide positive;
    HistTrackingBinSide negative;
};

class HistTrackableModel : public PointFeatureTrackableModelBase {
public:
    HistTrackableModel(std::shared_ptr<HistModelData> modelData, std::shared_ptr<ModelMetaData> metaData,
                       int featureType);

    std::shared_ptr<ModelMetaData> getMetaData() const override { return m_metaData; }
    const ModelGeometry& getModelGeometry() const override { return m_geometry; }
    const CommonModelData& commonModelData() const override { return m_modelData->commonData; }
    const HistModelData& modelData() const { return *m_modelData; }
    int featureType() const override { return m_featureType; }
    const HistTrackingBinSide& signedBin(unsigned binIdx, bool binPositive) const {
        return binPositive ? m_bins[binIdx].positive : m_bins[binIdx].negative;
    }
    size_t numBins() const { return m_bins.size(); }

private:
    std::shared_ptr<HistModelData> m_modelData;
    std::shared_ptr<ModelMetaData> m_metaData;
    std::vector<HistTrackingBin> m_bins;
    ModelGeometry m_geometry;
    int m_featureType;
};

} // namespace orvanta::vision::tracking

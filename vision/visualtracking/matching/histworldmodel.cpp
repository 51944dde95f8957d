/*
 * Turns the bytes of a histogram model file into arrays that detection can slice by viewpoint bin.
 * The file is first unpacked into training data that keeps its bins and sides apart; that is
 * checked as a whole, then flattened into one array of points and a parallel array of descriptors,
 * with bins holding only start indices and counts. A world model holds the result through a shared
 * pointer, and its trackable models share it rather than copy it. The database's record keeps the
 * same data without descriptors, which are gathered from its block when a world model is rebuilt.
 */
#include "vision/visualtracking/matching/histworldmodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/modelcontainer.h"
#include "vision/visualtracking/matching/modeldataconversion.h"
#include "vision/visualtracking/matching/records/worldmodeldatablob.h"

namespace orvanta::vision::tracking {

namespace {

// Features are named by 16-bit indices in the database's references.
constexpr size_t kMaxHistFeatures = 65535;
// pi, with room for rounding of a float angle.
constexpr float kMaxOrientation = 3.1416f;

// Shifts make the result independent of the host's byte order and of p's alignment: bytes 00 00 80
// 3F become 0x3F800000, which is 1.0f.
float floatAt(const uint8_t* p) {
    const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// What makes a side unusable; null when it can be held.
const char* sideProblem(const HistTrainingSide& side) {
    const size_t count = side.points.size();
    if (side.descriptors.size() != count)
        return "descriptors and points differ in number";
    // Negative counts are ruled out first, so the casts to size_t cannot turn them into huge
    // values. With 10 points, counts of 4 and 7 are refused because 11 > 10.
    if (side.class1Count < 0 || side.class2Count < 0 || size_t(side.class1Count) + size_t(side.class2Count) > count)
        return "class counts outside their side";
    for (const HistTrainingPoint& p : side.points) {
        // NaN must be stopped here: it has no place in an ordering, and appendHistSide sorts by
        // orientation.
        if (!std::isfinite(p.position[0]) || !std::isfinite(p.position[1]) || !std::isfinite(p.position[2]) ||
            !std::isfinite(p.orientation))
            return "feature position or orientation not finite";
        // Orientations are angles in [-pi, pi), as the HIP records' 16-bit
        // angles are by their encoding; a huge one overflows the angle
        // arithmetic of the pairwise consistency test.
        if (!(std::fabs(p.orientation) <= kMaxOrientation))
            return "feature orientation outside -pi to pi";
    }
    return nullptr;
}

// Appends one side in orientation order; classes are counted from the end
// of the side as stored and travel with their points.
SignedBinSide appendHistSide(HistModelData& data, const HistTrainingSide& side, uint16_t bin) {
    const size_t count = side.points.size();
    SignedBinSide entry;
    // Read before anything is pushed, so the side starts at the current end of the arrays. The
    // casts here lose nothing, since fillFromTrainingData has already checked the counts and the
    // total.
    entry.firstFeatureIndex = static_cast<uint32_t>(data.points.size());
    entry.numFeatures = static_cast<uint32_t>(count);
    entry.numBackground1Features = static_cast<uint32_t>(side.class1Count);
    entry.numBackground2Features = static_cast<uint32_t>(side.class2Count);
    // Indices are sorted instead of points, because each point's descriptor and class are found
    // through its stored position.
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t(0));
    // Stable, so points of equal orientation keep their stored order and the same training gives
    // the same layout.
    std::stable_sort(order.begin(), order.end(),
                     [&side](size_t a, size_t b) { return side.points[a].orientation < side.points[b].orientation; });
    for (size_t i : order) {
        ModelFeaturePoint point;
        std::memcpy(point.position, side.points[i].position, sizeof(point.position));
        point.orientation = side.points[i].orientation;
        point.viewpointBin = bin;
        // Uses the stored index i, not the sorted place. With 10 points, class1Count 3 and
        // class2Count 2, stored points 8 and 9 get type 2, points 5 to 7 get type 1, and points 0
        // to 4 keep the default. fromEnd is at least 1, so a zero count matches nothing.
        const size_t fromEnd = count - i;
        if (fromEnd <= size_t(side.class2Count))
            point.backgroundType = 2;
        else if (fromEnd <= size_t(side.class2Count) + size_t(side.class1Count))
            point.backgroundType = 1;
        data.points.push_back(point);
        data.descriptors.push_back(side.descriptors[i]);
    }
    return entry;
}

void checkHistFeatureType(int featureType) {
    if (featureType != kFeatureTypeOSID && featureType != kFeatureTypeHOG)
        throw std::logic_error("HistWorldModel can only be created with OSID or HOG features");
}

} // namespace

// The range is a view into points: it holds only while that vector lives and is not reallocated.
// binIdx is not checked and must be below bins.size().
ContiguousRange<const ModelFeaturePoint> HistModelData::signedBin(unsigned binIdx, bool binPositive) const {
    const SignedBinSide& side = binPositive ? bins[binIdx].positive : bins[binIdx].negative;
    const ModelFeaturePoint* first = points.data() + side.firstFeatureIndex;
    return ContiguousRange<const ModelFeaturePoint>(first, first + side.numFeatures);
}

// Uses the same start index as signedBin, so entry k of both ranges belongs to one feature. This
// needs descriptors to be filled, which is not so for the data in an IndexedHistModel.
ContiguousRange<const HistogramFeature> HistModelData::signedBinDescriptors(unsigned binIdx, bool binPositive) const {
    const SignedBinSide& side = binPositive ? bins[binIdx].positive : bins[binIdx].negative;
    const HistogramFeature* first = descriptors.data() + side.firstFeatureIndex;
    return ContiguousRange<const HistogramFeature>(first, first + side.numFeatures);
}

void unpackHistogramFeatures(HistTrainingSide& side, const std::string& blob) {
    // Whole records only: a blob of 300 bytes gives 2 records and leaves 12 bytes unread.
    const size_t n = blob.size() / kHistFeatureRecordSize;
    side.descriptors.resize(n);
    side.points.resize(n);
    const uint8_t* record = reinterpret_cast<const uint8_t*>(blob.data());
    for (size_t i = 0; i < n; ++i, record += kHistFeatureRecordSize) {
        // Offsets within a record: descriptor at 0, position at 128, 132 and 136, orientation at
        // 140, which ends at 144.
        std::memcpy(side.descriptors[i].data, record, 128);
        for (int k = 0; k < 3; ++k)
            side.points[i].position[k] = floatAt(record + 128 + 4 * k);
        side.points[i].orientation = floatAt(record + 140);
    }
}

void loadHistTrainingData(std::istream& in, HistTrainingData& data) {
    lumora_serialization::NimboWorldModelDataBlob blob;
    lumora_serialization::readWorldModelDataBlob(in, blob);
    convertWorldModelDataBlob(data.commonData, blob);
    data.bins.resize(blob.viewpointBins.size());
    for (size_t i = 0; i < blob.viewpointBins.size(); ++i) {
        lumora_serialization::NimboViewpointBinTrainingBlob& record = blob.viewpointBins[i];
        std::string blobs[4];
        lumora_serialization::takeViewpointBinBlobs(blobs, record);
        HistTrainingBin& bin = data.bins[i];
        unpackHistogramFeatures(bin.positive, blobs[0]);
        unpackHistogramFeatures(bin.negative, blobs[1]);
        // Counts are read as signed 16-bit values, so 0xFFFF becomes -1 and is later refused by
        // sideProblem.
        bin.positive.class1Count = static_cast<int16_t>(record.positiveClass1Count);
        bin.positive.class2Count = static_cast<int16_t>(record.positiveClass2Count);
        bin.negative.class1Count = static_cast<int16_t>(record.negativeClass1Count);
        bin.negative.class2Count = static_cast<int16_t>(record.negativeClass2Count);
    }
}

int readHistModelContainer(const uint8_t* bytes, uint32_t length, HistTrainingData& data, uint16_t* version) {
    if (length < 8)
        return kHistModelInvalid;
    ModelContainer container;
    container.parse(bytes, length);
    if (!container.header.valid)
        return kHistModelInvalid;
    const char* type = container.header.type;
    // Tested before the version, so a file of another type is reported as invalid even when its
    // version is also too new.
    if (!((type[0] == 'O' && type[1] == 'S') || (type[0] == 'H' && type[1] == 'O')))
        return kHistModelInvalid;
    if (container.header.majorVersion > 5)
        return kHistModelNewVersion;
    std::istringstream in(trainingData(container, bytes));
    if (in.str().empty())
        throw std::runtime_error("Model has no data");
    loadHistTrainingData(in, data);
    if (version)
        *version = container.header.majorVersion;
    return kHistModelLoaded;
}

bool fillFromTrainingData(HistModelData& data, const HistTrainingData& training, const char** problem) {
    auto refuse = [problem](const char* why) {
        if (problem)
            *problem = why;
        return false;
    };
    // All sides are checked and counted before anything is built, so appendHistSide can rely on
    // valid input.
    size_t total = 0;
    for (const HistTrainingBin& bin : training.bins) {
        for (const HistTrainingSide* side : {&bin.positive, &bin.negative})
            if (const char* why = sideProblem(*side))
                return refuse(why);
        total += bin.positive.points.size() + bin.negative.points.size();
    }
    if (total > kMaxHistFeatures)
        return refuse("more features than a model holds");
    // A point stores its bin in 16 bits, so the highest bin index is 65535.
    if (training.bins.size() > 65536)
        return refuse("more viewpoint bins than a model holds");
    HistModelData filled;
    filled.commonData = training.commonData;
    filled.bins.resize(training.bins.size());
    filled.points.reserve(total);
    filled.descriptors.reserve(total);
    // Two passes keep all positive sides ahead of the negative ones, which darkFeatureCount
    // depends on. With positive sides of 3 and 2 points and negative sides of 4 and 1, the
    // positive starts are 0 and 3, the negative ones 5 and 9, and the dark count is 5.
    for (size_t i = 0; i < training.bins.size(); ++i)
        filled.bins[i].positive = appendHistSide(filled, training.bins[i].positive, static_cast<uint16_t>(i));
    for (size_t i = 0; i < training.bins.size(); ++i)
        filled.bins[i].negative = appendHistSide(filled, training.bins[i].negative, static_cast<uint16_t>(i));
    data = std::move(filled);
    return true;
}

// Starts with empty data rather than a null pointer, so modelData() can be used before load.
HistWorldModel::HistWorldModel(std::shared_ptr<ModelMetaData> metaData, int featureType)
    : HistWorldModel(std::make_shared<HistModelData>(), std::move(metaData), featureType) {}

HistWorldModel::HistWorldModel(std::shared_ptr<HistModelData> data, std::shared_ptr<ModelMetaData> metaData,
                               int featureType)
    : PointFeatureModel(std::move(metaData)), m_modelData(std::move(data)), m_featureType(featureType) {
    checkHistFeatureType(m_featureType);
}

int HistWorldModel::load(const uint8_t* bytes, uint32_t length) {
    HistTrainingData training;
    const int result = readHistModelContainer(bytes, length, training);
    if (result != kHistModelLoaded)
        return result;
    // A file can carry values that no detection can use soundly.
    const char* problem = modelDataProblem(training.commonData);
    // If modelDataProblem has already given a reason, the fill is skipped and that reason is
    // logged; otherwise a failed fill writes its own into problem.
    auto data = std::make_shared<HistModelData>();
    if (problem || !fillFromTrainingData(*data, training, &problem)) {
        visualTrackingLogger.getStream(LOG_ERROR, 0) << "Invalid histogram model: " << problem << std::endl;
        return kHistModelInvalid;
    }
    validateViewpointBins(data->commonData, static_cast<unsigned>(training.bins.size()));
    // Swaps the pointer instead of changing the old data, so trackable models made earlier keep
    // what they were built on.
    m_modelData = std::move(data);
    return kHistModelLoaded;
}

std::shared_ptr<const TrackableModel> HistWorldModel::getTrackableModel() const {
    return std::make_shared<HistTrackableModel>(m_modelData, m_metaData, featureType());
}

IndexedHistModel::IndexedHistModel(std::shared_ptr<ModelMetaData> metaData)
    : PointFeatureModel(std::move(metaData)), m_modelData(std::make_shared<HistModelData>()) {}

uint32_t IndexedHistModel::featureCount(int polarity) const {
    const uint32_t dark = darkFeatureCount(m_modelData->bins);
    if (m_modelData->bins.empty())
        return 0;
    // Any polarity other than 1 counts as bright: 10 points with 5 dark ones leave 5.
    return polarity == 1 ? dark : static_cast<uint32_t>(m_modelData->points.size()) - dark;
}

// The rebuilt world model is temporary; the trackable model shares its data and so keeps it alive.
std::shared_ptr<const TrackableModel> IndexedHistModel::getTrackableModel() const {
    return rebuildWorldModel(*this)->getTrackableModel();
}

// Leaves the record's block index, offsets and pointers as they are; those are set through its own
// setters.
void assignModelData(IndexedHistModel& record, const HistWorldModel& model) {
    HistModelData& data = *record.m_modelData;
    const HistModelData& source = model.modelData();
    data.commonData = source.commonData;
    if (&data != &source) {
        data.points = source.points;
        data.bins = source.bins;
    }
    record.m_featureType = model.featureType();
}

std::shared_ptr<HistWorldModel> rebuildWorldModel(const IndexedHistModel& record) {
    auto data = std::make_shared<HistModelData>();
    const HistModelData& source = record.modelData();
    data->commonData = source.commonData;
    data->points = source.points;
    data->bins = source.bins;
    data->descriptors.reserve(source.points.size());
    // Dark descriptors must go in first, because the copied bins use one start index for both
    // points and descriptors.
    const HistogramFeature* dark = record.blockFeatures(1);
    const HistogramFeature* bright = record.blockFeatures(0);
    if (dark)
        data->descriptors.insert(data->descriptors.end(), dark, dark + record.featureCount(1));
    if (bright)
        data->descriptors.insert(data->descriptors.end(), bright, bright + record.featureCount(0));
    return std::make_shared<HistWorldModel>(std::move(data), record.metaData(), record.featureType());
}

HistTrackableModel::HistTrackableModel(std::shared_ptr<HistModelData> modelData,
                                       std::shared_ptr<ModelMetaData> metaData, int featureType)
    : m_modelData(std::move(modelData)), m_metaData(std::move(metaData)), m_featureType(featureType) {
    VISION_ASSERT(m_modelData.get() != 0);
    // Goes through the member, since the modelData parameter was moved from in the initializer
    // list.
    const HistModelData& data = *m_modelData;
    m_geometry = ModelGeometry::fromBoundingBoxCorners(data.commonData.boundingBoxCorners);
    m_bins.resize(data.bins.size());
    auto buildSide = [&data](HistTrackingBinSide& side, unsigned bin, bool positive) {
        // Both ranges point into the shared data, which m_modelData keeps alive; its vectors must
        // not be resized while this model exists.
        side.descriptors = data.signedBinDescriptors(bin, positive);
        side.points = data.signedBin(bin, positive);
        // Bin starts can describe the points only because each side is already in orientation
        // order.
        buildOrientationBinIndex(side.orientationIndex, side.points.begin(), side.points.end(), 24);
    };
    for (unsigned i = 0; i < data.bins.size(); ++i) {
        buildSide(m_bins[i].positive, i, true);
        buildSide(m_bins[i].negative, i, false);
    }
}

} // namespace orvanta::vision::tracking

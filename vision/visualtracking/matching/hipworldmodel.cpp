/*
 * Turns a serialized HIP model into the tables that matching reads. Loading goes from container
 * bytes to training sides per bin, then to one flat point array with descriptors and lookup keys
 * at the same indices, the positive sides of the bins ahead of the negative ones. Records that
 * repeat a feature are then grouped, and the first of each group is stored band by band, so
 * grouping has to run before the band tables are built. WorldModelHIP replaces its data as a
 * whole, while a HIPTrackableModel shares the data it was made from and keeps its own lists
 * without duplicates.
 */
#include "vision/visualtracking/matching/hipworldmodel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/modelcontainer.h"
#include "vision/visualtracking/matching/modeldataconversion.h"
#include "vision/visualtracking/matching/records/worldmodeldatablob.h"

namespace orvanta::vision::tracking {

namespace {

// Five 8-byte descriptor words, three 2-byte coordinates, a 2-byte angle and a 2-byte lookup key:
// 40 + 6 + 2 + 2. decodeFeatureBlob relies on these offsets.
constexpr size_t kFeatureRecordSize = 50;
constexpr uint32_t kMaxIndexKey = 8192;
constexpr size_t kMaxFeatures = 65535;

uint16_t readLittleU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Starts at byte 7 and shifts it up, so byte 0 ends as the lowest one. Building the value from
// bytes works for any host byte order and for records that are not aligned.
uint64_t readU64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

[[noreturn]] void invalidModel() { throw std::runtime_error("Invalid WorldModelHIP"); }

bool finiteValue(float value) { return std::isfinite(value); }

// Appends one side's points; returns the side's table entry.
SignedBinSide appendSide(std::vector<ModelFeaturePoint>& points, const HIPTrainingSide& side, uint16_t bin) {
    const size_t count = side.points.size();
    // Background marking walks back from the side's end; counts that do not
    // fit the side would mark another side's features.
    if (side.type1Count < 0 || side.type2Count < 0 ||
        static_cast<size_t>(side.type1Count) + static_cast<size_t>(side.type2Count) > count)
        invalidModel();
    SignedBinSide entry;
    // Taken before the loop appends, so it is the index of this side's first point.
    entry.firstFeatureIndex = static_cast<uint32_t>(points.size());
    entry.numFeatures = static_cast<uint32_t>(count);
    entry.numBackground1Features = static_cast<uint32_t>(side.type1Count);
    entry.numBackground2Features = static_cast<uint32_t>(side.type2Count);
    for (size_t i = 0; i < count; ++i) {
        ModelFeaturePoint point;
        point.position[0] = side.points[i].x;
        point.position[1] = side.points[i].y;
        point.position[2] = side.points[i].z;
        point.orientation = side.points[i].orientation;
        point.viewpointBin = bin;
        // Type 2 points close the side and type 1 points come just before them. With 10 points,
        // type1Count 2 and type2Count 3, indices 7 to 9 become type 2, 5 and 6 type 1, and 0 to 4
        // keep the default.
        const size_t fromEnd = count - i;
        if (fromEnd <= static_cast<size_t>(side.type2Count))
            point.backgroundType = 2;
        else if (fromEnd <= static_cast<size_t>(side.type2Count + side.type1Count))
            point.backgroundType = 1;
        points.push_back(point);
    }
    return entry;
}

// Checks one side and copies its descriptors and keys behind the cursors.
void copySide(const HIPTrainingSide& side, bool databaseModel, HIPFeature*& descriptors, uint32_t*& keys) {
    // Points and features are indexed together, so both lists need the same length, as
    // decodeFeatureBlob gives them.
    for (size_t i = 0; i < side.points.size(); ++i) {
        const HIPTrainingPoint& p = side.points[i];
        if (!finiteValue(p.x) || !finiteValue(p.y) || !finiteValue(p.z) || !finiteValue(p.orientation))
            invalidModel();
        // Unsigned: a negative key is out of range as well.
        if (databaseModel && static_cast<uint32_t>(side.features[i].indexKey) >= kMaxIndexKey)
            invalidModel();
    }
    // Grouping of copies and the duplicate search in HIPTrackableModel expect equal orientations
    // to be adjacent. The finite check has to come first, because comparisons with NaN are false
    // and would let an unordered side through.
    for (size_t i = 1; i < side.points.size(); ++i)
        if (side.points[i].orientation < side.points[i - 1].orientation)
            throw std::runtime_error("Unordered features no longer supported");
    for (const HIPTrainingFeature& feature : side.features) {
        *descriptors++ = feature.descriptor;
        *keys++ = static_cast<uint32_t>(feature.indexKey);
    }
}

// Groups the records that list one feature under several lookup indices
// (SharedData::copyStart, copyRecords). Points and descriptors run side by
// side, and a side is sorted by orientation: equal records share a side and
// a run of equal orientations.
void groupFeatureCopies(HIPModelData::SharedData& shared, const std::vector<HIPFeature>& descriptors) {
    const std::vector<ModelFeaturePoint>& points = shared.points;
    const size_t n = std::min(points.size(), descriptors.size());
    // Orders records by point, background and descriptor.
    auto compare = [&](uint32_t a, uint32_t b) {
        const ModelFeaturePoint& p = points[a];
        const ModelFeaturePoint& q = points[b];
        // A bytewise order is enough, since it only has to be consistent and bring equal records
        // together; it is not numeric order, and 0.0 and -0.0 count as different.
        if (const int c = std::memcmp(p.position, q.position, sizeof p.position))
            return c;
        if (p.backgroundType != q.backgroundType)
            return p.backgroundType < q.backgroundType ? -1 : 1;
        return std::memcmp(descriptors[a].bands, descriptors[b].bands, sizeof descriptors[a].bands);
    };
    auto less = [&](uint32_t a, uint32_t b) {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : a < b;
    };
    // Each group as its first record and its span in `grouped`.
    struct Group {
        uint32_t first;
        uint32_t begin;
        uint32_t end;
    };
    // Example: records 4, 5 and 6 share an orientation, and 4 and 6 are equal. They give the
    // groups {4, 6} and {5}; if these are the only groups, copyRecords becomes 4, 6, 5 and
    // copyStart 0, 2, 3.
    std::vector<Group> groups;
    std::vector<uint32_t> grouped;
    grouped.reserve(n);
    std::vector<uint8_t> seen(n, 0);
    auto side = [&](const SignedBinSide& entry) {
        // Both ends are clamped to n, so a side that reaches past the arrays is cut short instead
        // of read out of range.
        const size_t begin = std::min<size_t>(entry.firstFeatureIndex, n);
        const size_t end = begin + std::min<size_t>(entry.numFeatures, n - begin);
        for (size_t start = begin; start < end;) {
            size_t stop = start + 1;
            while (stop < end && points[stop].orientation == points[start].orientation)
                ++stop;
            const size_t from = grouped.size();
            for (size_t i = start; i < stop; ++i)
                if (!seen[i]) { // sides that overlap would list a record twice
                    seen[i] = 1;
                    grouped.push_back(static_cast<uint32_t>(i));
                }
            // Sorts just the records added for this run; earlier groups hold positions in
            // `grouped` and must not move.
            std::sort(grouped.begin() + static_cast<std::ptrdiff_t>(from), grouped.end(), less);
            // Equal records are now neighbours, so each one either opens a group or extends the
            // last. The test for k == from keeps the first record of a run from being compared
            // with the previous run.
            for (size_t k = from; k < grouped.size(); ++k)
                if (k == from || compare(grouped[k - 1], grouped[k]) != 0)
                    groups.push_back({grouped[k], static_cast<uint32_t>(k), static_cast<uint32_t>(k + 1)});
                else
                    groups.back().end = static_cast<uint32_t>(k + 1);
            start = stop;
        }
    };
    for (const SignedBin& bin : shared.bins)
        side(bin.positive);
    for (const SignedBin& bin : shared.bins)
        side(bin.negative);
    // Ordered by first record, because copiesFit demands it and bandWordsOf does a binary search
    // over these first records.
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.first < b.first; });
    // Holds one entry more than there are groups: group k spans copyStart[k] up to, but not
    // including, copyStart[k + 1].
    shared.copyStart.assign(1, 0);
    shared.copyRecords.clear();
    shared.copyRecords.reserve(grouped.size());
    for (const Group& g : groups) {
        // Ascending within a group: `less` breaks ties by index.
        shared.copyRecords.insert(shared.copyRecords.end(), grouped.begin() + g.begin, grouped.begin() + g.end);
        shared.copyStart.push_back(static_cast<uint32_t>(shared.copyRecords.size()));
    }
}

} // namespace

// binIdx must be below bins.size(). The range points into `points` and ends its validity when that
// vector reallocates.
ContiguousRange<const ModelFeaturePoint> HIPModelData::SharedData::signedBin(unsigned binIdx, bool binPositive) const {
    const SignedBinSide& side = binPositive ? bins[binIdx].positive : bins[binIdx].negative;
    const ModelFeaturePoint* first = points.data() + side.firstFeatureIndex;
    return ContiguousRange<const ModelFeaturePoint>(first, first + side.numFeatures);
}

void decodeFeatureBlob(const std::string& blob, float positionScale, HIPTrainingSide& side) {
    // An empty blob passes and gives an empty side.
    if (blob.size() % kFeatureRecordSize != 0)
        throw std::runtime_error("Invalid size of feature blob");
    const size_t count = blob.size() / kFeatureRecordSize;
    side.features.resize(count);
    side.points.resize(count);
    const uint8_t* record = reinterpret_cast<const uint8_t*>(blob.data());
    for (size_t i = 0; i < count; ++i, record += kFeatureRecordSize) {
        for (int w = 0; w < 5; ++w)
            side.features[i].descriptor.bands[w] = readU64(record + 8 * w);
        HIPTrainingPoint& point = side.points[i];
        // The cast to int16_t restores the sign before scaling: raw 0xFFFF is -1, not 65535.
        point.x = static_cast<float>(static_cast<int16_t>(readLittleU16(record + 40))) * positionScale;
        point.y = static_cast<float>(static_cast<int16_t>(readLittleU16(record + 42))) * positionScale;
        point.z = static_cast<float>(static_cast<int16_t>(readLittleU16(record + 44))) * positionScale;
        // The unsigned angle spans one full turn and is moved to the range around zero: 16384
        // gives about 1.571 and stays, 49152 gives about 4.712 and becomes about -1.571.
        float angle = static_cast<float>(readLittleU16(record + 46)) * 9.58738e-05f;
        if (static_cast<double>(angle) > 3.141592653589793)
            angle = static_cast<float>(static_cast<double>(angle) - 2.0 * 3.141592653589793);
        point.orientation = angle;
        // The key keeps its sign here; copySide refuses a negative one for database models.
        side.features[i].indexKey = static_cast<int16_t>(readLittleU16(record + 48));
    }
}

void loadHIPTrainingData(std::istream& in, HIPTrainingData& data) {
    lumora_serialization::NimboWorldModelDataBlob blob;
    lumora_serialization::readWorldModelDataBlob(in, blob);
    convertWorldModelDataBlob(data.commonData, blob);
    const float positionScale = static_cast<float>(blob.featureCoordinateScale);
    data.bins.resize(blob.viewpointBins.size());
    for (size_t i = 0; i < blob.viewpointBins.size(); ++i) {
        lumora_serialization::NimboViewpointBinTrainingBlob& record = blob.viewpointBins[i];
        std::string blobs[4];
        lumora_serialization::takeViewpointBinBlobs(blobs, record);
        HIPTrainingBin& bin = data.bins[i];
        decodeFeatureBlob(blobs[0], positionScale, bin.positive);
        decodeFeatureBlob(blobs[1], positionScale, bin.negative);
        // The counts are taken over as stored; appendSide checks them against the number of
        // points.
        bin.positive.type1Count = record.positiveClass1Count;
        bin.positive.type2Count = record.positiveClass2Count;
        bin.negative.type1Count = record.negativeClass1Count;
        bin.negative.type2Count = record.negativeClass2Count;
    }
}

void deserializeHIPTrainingData(std::istream& in, HIPTrainingData& data, unsigned version) {
    // The version only decides whether the data is accepted; versions 3 to 5 go through the same
    // reader.
    if (version < 3 || version > 5)
        throw std::invalid_argument("Invalid training data version number");
    loadHIPTrainingData(in, data);
}

// A container of the wrong kind or version is reported by return code, while a header that is too
// short or missing training data throws. `version` may be null and is written only on success.
int readHIPModelContainer(const uint8_t* bytes, uint32_t length, HIPTrainingData& data, uint16_t* version) {
    if (length < 8)
        throw std::runtime_error("Corrupted header");
    ModelContainer container;
    container.parse(bytes, length);
    if (!container.header.valid || container.header.type[0] != 'P' || container.header.type[1] != 'H')
        return kHIPModelOldOrUnreadable;
    if (container.header.majorVersion > 5)
        return kHIPModelNewVersion;
    if (container.header.majorVersion < 3)
        return kHIPModelOldOrUnreadable;
    std::istringstream in(trainingData(container, bytes));
    if (in.str().empty())
        throw std::runtime_error("HIP model has no data");
    deserializeHIPTrainingData(in, data, container.header.majorVersion);
    if (version)
        *version = container.header.majorVersion;
    return kHIPModelLoaded;
}

WorldModelHIP::WorldModelHIP(std::shared_ptr<ModelMetaData> metaData)
    : PointFeatureModel(std::move(metaData)), m_modelData(std::make_shared<HIPModelData>()) {
    // An empty SharedData rather than null, since HIPTrackableModel dereferences it without a
    // check.
    m_modelData->shared = std::make_shared<HIPModelData::SharedData>();
}

namespace {

// Whether the copy tables describe n records: increasing first records, each
// record of one feature in range.
bool copiesFit(const std::vector<uint32_t>& start, const std::vector<uint32_t>& records, size_t n) {
    // The starts must cover the records from 0 to their end. For example, starts 0, 2, 3 with
    // records 4, 6, 5 fit n = 7: no group is empty and the first records, 4 and 5, increase.
    if (start.empty() || start.front() != 0 || start.back() != records.size() || records.size() > n)
        return false;
    for (size_t k = 0; k + 1 < start.size(); ++k) {
        if (start[k + 1] <= start[k] || (k > 0 && records[start[k]] <= records[start[k - 1]]))
            return false;
        for (uint32_t i = start[k]; i < start[k + 1]; ++i)
            if (records[i] >= n)
                return false;
    }
    return true;
}

} // namespace

// Derives the band tables from descriptorWords and the copy tables, so it has to run again
// whenever those change. If the copy tables do not fit, each record stands for itself and
// bandCopyStart stays empty, which is how bandRecords tells the two cases apart.
void HIPModelData::storeBandWords() {
    const size_t n = descriptorWords.size();
    bandFeatures.clear();
    bandCopyStart.clear();
    bandCopies.clear();
    if (shared && copiesFit(shared->copyStart, shared->copyRecords, n)) {
        bandCopyStart = shared->copyStart;
        bandCopies = shared->copyRecords;
        bandFeatures.reserve(bandCopyStart.size() - 1);
        for (size_t k = 0; k + 1 < bandCopyStart.size(); ++k)
            bandFeatures.push_back(bandCopies[bandCopyStart[k]]);
    } else {
        bandFeatures.resize(n);
        for (size_t i = 0; i < n; ++i)
            bandFeatures[i] = static_cast<uint32_t>(i);
    }
    const size_t d = bandFeatures.size();
    // Word k of all features is stored together: with d = 3, feature 1 has its five words at 1, 4,
    // 7, 10 and 13.
    bandWords.resize(5 * d);
    for (size_t j = 0; j < d; ++j)
        for (size_t k = 0; k < 5; ++k)
            bandWords[k * d + j] = descriptorWords[bandFeatures[j]].bands[k];
}

// Maps a run of descriptorWords to the band features whose first record lies in it. An empty
// BandRun is returned when the tables do not match the descriptors or the run is not a whole,
// aligned part of them.
HIPModelData::BandRun HIPModelData::bandWordsOf(const HIPFeature* run, size_t count) const {
    const size_t n = descriptorWords.size();
    const size_t d = bandFeatures.size();
    // Addresses compared as integers: the run may point anywhere.
    const auto begin = reinterpret_cast<std::uintptr_t>(descriptorWords.data());
    const auto at = reinterpret_cast<std::uintptr_t>(run);
    if (bandWords.size() != 5 * d || (d == 0 && n > 0) || (d > 0 && bandFeatures.back() >= n) || at < begin ||
        (at - begin) % sizeof(HIPFeature) != 0)
        return {};
    const size_t offset = (at - begin) / sizeof(HIPFeature);
    // Compares with n - offset instead of adding count to offset, which could wrap for a large
    // count.
    if (offset > n || count > n - offset)
        return {};
    // With bandFeatures 0, 1, 4, 5, a run at offset 1 of 4 records finds positions 1 and 2, so
    // firstFeature is 1 and count 2, while first stays the record offset 1.
    const auto from = std::lower_bound(bandFeatures.begin(), bandFeatures.end(), offset);
    const auto to = std::lower_bound(from, bandFeatures.end(), offset + count);
    BandRun result;
    result.firstFeature = static_cast<size_t>(from - bandFeatures.begin());
    result.words = bandWords.data() + result.firstFeature;
    // The stride is that of the whole table, not of the run, since the next word of a feature lies
    // d entries further on.
    result.stride = d;
    result.count = static_cast<uint32_t>(to - from);
    result.first = static_cast<uint32_t>(offset);
    return result;
}

// Lists the records that band feature j stands for, in ascending order; without copy tables that
// is the single record itself. j must be below bandFeatures.size().
ContiguousRange<const uint32_t> HIPModelData::bandRecords(size_t j) const {
    if (bandCopyStart.empty())
        return {bandFeatures.data() + j, bandFeatures.data() + j + 1};
    return {bandCopies.data() + bandCopyStart[j], bandCopies.data() + bandCopyStart[j + 1]};
}

WorldModelHIP::WorldModelHIP(std::shared_ptr<ModelMetaData> metaData, std::shared_ptr<HIPModelData> modelData)
    : PointFeatureModel(std::move(metaData)), m_modelData(std::move(modelData)) {
    // Rebuilds the band tables inside the object passed in, so other holders of the same pointer
    // see the change too.
    if (m_modelData)
        m_modelData->storeBandWords();
}

// Codes other than kHIPModelLoaded are returned before anything is built and leave the current
// model in place, as do exceptions.
int WorldModelHIP::load(const uint8_t* bytes, uint32_t length) {
    HIPTrainingData trainingData;
    const int result = readHIPModelContainer(bytes, length, trainingData);
    if (result != kHIPModelLoaded)
        return result;
    // A file can carry values that no detection can use soundly.
    if (!isUsableModelData(trainingData.commonData))
        invalidModel();
    initializeFromTrainingData(trainingData);
    return result;
}

void WorldModelHIP::initializeFromTrainingData(HIPTrainingData& trainingData) {
    // Built aside and swapped in whole, so a failure leaves the model as it was.
    auto modelData = std::make_shared<HIPModelData>();
    modelData->shared = std::make_shared<HIPModelData::SharedData>();
    HIPModelData::SharedData& shared = *modelData->shared;
    shared.commonData = trainingData.commonData;

    const size_t numBins = trainingData.bins.size();
    shared.bins.resize(numBins);
    // Two passes put all positive sides ahead of all negative ones. With positive sizes 3 and 2
    // and negative sizes 4 and 1, the positive sides start at 0 and 3, the negative ones at 5 and
    // 9.
    for (size_t i = 0; i < numBins; ++i)
        shared.bins[i].positive = appendSide(shared.points, trainingData.bins[i].positive, static_cast<uint16_t>(i));
    for (size_t i = 0; i < numBins; ++i)
        shared.bins[i].negative = appendSide(shared.points, trainingData.bins[i].negative, static_cast<uint16_t>(i));
    VISION_ASSERT(shared.bins.size() == trainingData.bins.size());
    if (shared.points.size() > kMaxFeatures)
        throw std::runtime_error("Training has too many HIPs");

    const bool databaseModel = shared.commonData.databaseModel;
    // Sized once before any pointer is taken: the cursors below and the pointers kept in
    // binDescriptors would dangle if descriptorWords were resized later.
    modelData->descriptorWords.resize(shared.points.size());
    shared.featureIndex.resize(shared.points.size());
    modelData->binDescriptors.resize(numBins);
    HIPFeature* positiveDescriptors = modelData->descriptorWords.data();
    uint32_t* positiveKeys = shared.featureIndex.data();
    // The first negative side starts where the positive ones end, so the two cursor pairs fill the
    // same layout as the points. Without bins there is no entry to read, hence 0.
    const uint32_t firstNegative = numBins > 0 ? shared.bins[0].negative.firstFeatureIndex : 0;
    HIPFeature* negativeDescriptors = modelData->descriptorWords.data() + firstNegative;
    uint32_t* negativeKeys = shared.featureIndex.data() + firstNegative;
    for (size_t i = 0; i < numBins; ++i) {
        HIPBinDescriptors& record = modelData->binDescriptors[i];
        // Stored before copySide, which advances the cursor past this side.
        record.positive = positiveDescriptors;
        record.positiveCount = static_cast<uint32_t>(trainingData.bins[i].positive.features.size());
        copySide(trainingData.bins[i].positive, databaseModel, positiveDescriptors, positiveKeys);
        record.negative = negativeDescriptors;
        record.negativeCount = static_cast<uint32_t>(trainingData.bins[i].negative.features.size());
        copySide(trainingData.bins[i].negative, databaseModel, negativeDescriptors, negativeKeys);
    }
    validateViewpointBins(shared.commonData, static_cast<unsigned>(numBins));
    groupFeatureCopies(shared, modelData->descriptorWords);
    // Needs the groups made in the step before; without them each record would be stored as a
    // feature of its own.
    modelData->storeBandWords();
    // Trackable models handed out earlier hold their own shared pointer and go on using the old
    // data.
    m_modelData = std::move(modelData);
}

// Each call builds a new object and searches for duplicates again, so callers do well to keep the
// result.
std::shared_ptr<const TrackableModel> WorldModelHIP::getTrackableModel() const {
    return std::make_shared<HIPTrackableModel>(m_modelData, m_metaData);
}

namespace {

// Tests all that describes the point plus the descriptor. The lookup key is left out, so records
// that differ in it alone count as one feature.
bool sameFeature(const ModelFeaturePoint& a, const HIPFeature& da, const ModelFeaturePoint& b, const HIPFeature& db) {
    return std::memcmp(a.position, b.position, sizeof a.position) == 0 && a.orientation == b.orientation &&
           a.viewpointBin == b.viewpointBin && a.backgroundType == b.backgroundType &&
           std::memcmp(da.bands, db.bands, sizeof da.bands) == 0;
}

} // namespace

HIPTrackableModel::HIPTrackableModel(std::shared_ptr<HIPModelData> modelData, std::shared_ptr<ModelMetaData> metaData)
    : m_modelData(std::move(modelData)), m_metaData(std::move(metaData)) {
    VISION_ASSERT(m_modelData.get() != 0);
    const HIPModelData::SharedData& shared = *m_modelData->shared;
    m_geometry = ModelGeometry::fromBoundingBoxCorners(shared.commonData.boundingBoxCorners);
    m_bins.resize(shared.bins.size());
    // Slot 2 * bin is the positive side and the one after it the negative side. The sides keep
    // pointers into these lists, so the lists must not change once built.
    m_distinct.resize(2 * shared.bins.size());
    auto buildSide = [&](HIPTrackingBinSide& side, size_t bin, bool positive) {
        const HIPBinDescriptors& descriptors = m_modelData->binDescriptors[bin];
        const HIPFeature* words = positive ? descriptors.positive : descriptors.negative;
        const ContiguousRange<const ModelFeaturePoint> points = shared.signedBin(static_cast<unsigned>(bin), positive);
        const size_t count =
            std::min<size_t>(points.size(), positive ? descriptors.positiveCount : descriptors.negativeCount);
        // Sides are sorted by orientation, so equal records share an
        // orientation run: compare each with the kept ones of its run.
        DistinctFeatures& distinct = m_distinct[2 * bin + (positive ? 0 : 1)];
        size_t runStart = 0;
        for (size_t i = 0; i < count; ++i) {
            const ModelFeaturePoint& p = points.begin()[i];
            // A new orientation moves runStart to the end of the kept list, so the search below
            // covers just the current run and earlier features are not compared again.
            if (!distinct.points.empty() && distinct.points.back().orientation != p.orientation)
                runStart = distinct.points.size();
            bool seen = false;
            for (size_t k = runStart; k < distinct.points.size() && !seen; ++k)
                seen = sameFeature(distinct.points[k], distinct.descriptors[k], p, words[i]);
            // Dropping the later copy keeps the first one in place, so the list remains sorted by
            // orientation.
            if (seen)
                continue;
            distinct.points.push_back(p);
            distinct.descriptors.push_back(words[i]);
        }
        side.descriptors = distinct.descriptors.data();
        side.descriptorCount = static_cast<uint32_t>(distinct.descriptors.size());
        side.points = ContiguousRange<const ModelFeaturePoint>(distinct.points);
        // Built from the reduced list, so its positions refer to side.points and side.descriptors
        // and not to record indices of the model data.
        buildOrientationBinIndex(side.orientationIndex, side.points.begin(), side.points.end(), 24);
    };
    for (size_t i = 0; i < shared.bins.size(); ++i) {
        buildSide(m_bins[i].positive, i, true);
        buildSide(m_bins[i].negative, i, false);
    }
}

} // namespace orvanta::vision::tracking

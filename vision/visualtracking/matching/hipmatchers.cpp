#include "vision/visualtracking/matching/hipmatchers.h"

#include <algorithm>
#include <stdexcept>

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/detectionthresholds.h"

namespace orvanta::vision::tracking {

unsigned bitsFor(unsigned n) {
    unsigned bits = 0;
    for (unsigned v = n > 0 ? n - 1 : 0; v; v >>= 1)
        ++bits;
    return bits;
}

namespace {

// Bins trained far above the level's scale are not tried.
float binWindow(const ScaleOption& option, const CommonModelData& data) {
    if (option.mode != 2)
        return 2.0f;
    return static_cast<float>((double(option.offset) + 0.5) / 3.0) + computeModelSizeLevel(data);
}

} // namespace

void HIPSingleModelMatcher::matchLevel(ContiguousRange<const HIPImageFeature> features, const WorldModelHIP& model,
                                       std::vector<PointFeatureMatch>& out, unsigned level, const ScaleOption& option) {
    const HIPModelData& hip = model.hipModelData();
    const HIPModelData::SharedData& data = model.modelData();
    const float window = binWindow(option, data.commonData);
    const size_t numBins = std::min(hip.binDescriptors.size(), data.bins.size());
    for (const HIPImageFeature& f : features) {
        for (size_t b = 0; b < numBins; ++b) {
            if (option.mode != 0 && b < data.commonData.viewpointBins.size() &&
                data.commonData.viewpointBins[b].scale - static_cast<float>(level) > window)
                continue;
            const bool positive = f.darkCorner != 0;
            const HIPBinDescriptors& descriptors = hip.binDescriptors[b];
            const HIPFeature* side = positive ? descriptors.positive : descriptors.negative;
            const unsigned count = positive ? descriptors.positiveCount : descriptors.negativeCount;
            if (count == 0)
                continue;
            const auto points = data.signedBin(static_cast<unsigned>(b), positive);
            DetectionMatchCallback callback(out, f.position, f.orientation, points.begin(), static_cast<unsigned>(b),
                                            level);
            matchHIPFeatureArray(m_scratch, f.feature.feature, side, count, 6, callback);
        }
    }
}

void HIPSingleModelMatcher::match(const PointFeatureProvider<HIPFeatureWithIndex>& provider, MatchesCallback& callback,
                                  const unsigned& minLevels) {
    const unsigned n = provider.numImages();
    unsigned levels = minLevels;
    if (levels == 1 && m_model->modelData().commonData.twoPyramidLevels)
        levels = 2;
    levels = std::min(levels, provider.numLevels());
    for (unsigned i = 0; i < n; ++i) {
        m_matches.clear();
        const unsigned offset = provider.levelOffset(i);
        const ScaleOption option = provider.scaleOption(i);
        for (unsigned l = 0; l < levels; ++l)
            matchLevel(provider.features(i, l), *m_model, m_matches, l + offset, option);
        if (!m_matches.empty())
            callback(ContiguousRange<const PointFeatureMatch>(m_matches.data(), m_matches.data() + m_matches.size()), i,
                     levels);
    }
}

HIPDatabaseMatcher::HIPDatabaseMatcher(unsigned maxNumLevels)
    : m_maxNumLevels(maxNumLevels), m_bitsForLevels(bitsFor(maxNumLevels)),
      m_singleModelMatcher(std::make_shared<HIPSingleModelMatcher>()) {
    if (maxNumLevels == 0)
        throw std::runtime_error("TwoStageMatcher: at least one pyramid level must be used");
}

void HIPDatabaseMatcher::lookupDatabase(const HIPFeaturePointWithImageId* begin, const HIPFeaturePointWithImageId* end,
                                        unsigned startIndex) {
    m_database->lookupMany(begin->index, begin, end, startIndex, m_workspace.results, m_accessorWorkspace, 1);
}

namespace {

// The candidate model of a database match.
class FeatureDatabaseModelAccessor : public PointFeatureModelAccessor<HIPFeatureWithIndex> {
public:
    FeatureDatabaseModelAccessor(std::shared_ptr<IndexedHIPModel> model, HIPDatabase& database,
                                 HIPSingleModelMatcher& matcher)
        : m_model(std::move(model)), m_database(database), m_matcher(matcher) {}

    const CommonModelData& commonModelData() const override { return m_model->modelData().commonData; }
    const std::vector<SignedBin>& bins() const override { return m_model->modelData().bins; }
    int featureType() const override { return m_model->featureType(); }
    bool isDatabaseCandidate() const override { return true; }
    Rebuild rebuildMatcher() override {
        m_world = m_database.toWorldModel(m_model);
        if (!m_world)
            return {};
        m_matcher.setModel(*m_world);
        return {m_world, &m_matcher};
    }

private:
    std::shared_ptr<IndexedHIPModel> m_model;
    HIPDatabase& m_database;
    HIPSingleModelMatcher& m_matcher;
    std::shared_ptr<const WorldModelHIP> m_world;
};

} // namespace

int HIPDatabaseMatcher::detectFromMatchResults(const std::shared_ptr<IndexedHIPModel>& model,
                                               const HIPMatchResult* first, const HIPMatchResult* last,
                                               const PointFeatureProvider<HIPFeatureWithIndex>& provider,
                                               DatabaseMatchesCallback<HIPFeatureWithIndex>& callback,
                                               unsigned minLevels) {
    const HIPModelData::SharedData& data = model->modelData();
    if (data.commonData.twoPyramidLevels && minLevels == 1 && m_maxNumLevels > 1)
        minLevels = 2;
    auto& matches = m_workspace.matches;
    matches.clear();
    const unsigned image = first->imageLevel >> m_bitsForLevels;
    const unsigned offset = provider.levelOffset(image);
    for (const HIPMatchResult* r = first; r != last; ++r) {
        const unsigned level = r->imageLevel - (image << m_bitsForLevels);
        if (level >= minLevels)
            continue;
        const HIPFeaturePointWithImageId& feature = m_workspace.levelFeatures[level][r->queryIndex];
        if (r->modelFeatureIndex >= data.points.size())
            continue;
        DetectionMatchCallback append(matches, feature.position, feature.orientation, data.points.data(), 0,
                                      level + offset);
        append.match(r->modelFeatureIndex, r->error);
    }
    FeatureDatabaseModelAccessor accessor(model, *m_database, *m_singleModelMatcher);
    const ContiguousRange<const PointFeatureMatch> range =
        matches.empty() ? ContiguousRange<const PointFeatureMatch>()
                        : ContiguousRange<const PointFeatureMatch>(matches.data(), matches.data() + matches.size());
    return callback(range, image, accessor, minLevels);
}

void HIPDatabaseMatcher::match(const PointFeatureProvider<HIPFeatureWithIndex>& provider,
                               DatabaseMatchesCallback<HIPFeatureWithIndex>& callback, const ModelPredicate& predicate,
                               const unsigned& minLevelsIn) {
    if (!m_database)
        throw std::logic_error(
            "TwoStageDatabaseMatcher: attempting to match features before setDatabase() has been called");
    const unsigned n = provider.numImages();
    if (n == 0)
        return;
    const unsigned bitsForImages = bitsFor(n);
    if (bitsForImages + m_bitsForLevels >= 9)
        throw std::runtime_error(
            "TwoStageDatabaseMatcher: number of bits for images plus number of bits for levels must be 8 or less");
    const unsigned databaseLevels = m_database->maxPyramidLevels();
    if (databaseLevels != m_maxNumLevels) {
        if (m_maxNumLevels < databaseLevels)
            throw std::runtime_error("TwoStageDatabaseMatcher: maxNumLevels is less than Database maxPyramidLevels");
        visualTrackingLogger.getStream(LOG_DEBUG, 0)
            << "TwoStageDatabaseMatcher: maxNumLevels is greater than Database maxPyramidLevels" << std::endl;
    }
    const unsigned minLevels = minLevelsIn;
    if (minLevels > m_maxNumLevels)
        throw std::runtime_error("TwoStageDatabaseMatcher: minLevels should not be greater than m_maxNumLevels");
    if (minLevels == 0)
        throw std::runtime_error("TwoStageDatabaseMatcher: minLevels should not be zero");

    auto& ws = m_workspace;
    ws.results.clear();
    const DatabaseReaderTicket<HIPDatabase> ticket(*m_database);

    ws.levelFeatures.resize(m_maxNumLevels);
    for (unsigned l = 0; l < m_maxNumLevels; ++l) {
        auto& level = ws.levelFeatures[l];
        level.clear();
        for (unsigned i = 0; i < n; ++i) {
            const uint8_t tag = static_cast<uint8_t>(l + (i << m_bitsForLevels));
            for (const HIPImageFeature& f : provider.features(i, l)) {
                HIPFeaturePointWithImageId& p = level.emplace_back();
                p.descriptor = f.feature.feature;
                p.index = f.feature.index;
                p.position[0] = f.position[0];
                p.position[1] = f.position[1];
                p.orientation = f.orientation;
                p.darkCorner = f.darkCorner;
                p.imageLevel = tag;
            }
        }
        std::stable_sort(
            level.begin(), level.end(),
            [](const HIPFeaturePointWithImageId& a, const HIPFeaturePointWithImageId& b) { return a.index < b.index; });
        ws.groupStarts.clear();
        if (level.empty()) {
            ws.groupStarts.push_back(nullptr);
            continue;
        }
        const HIPFeaturePointWithImageId* base = level.data();
        for (size_t k = 0; k < level.size(); ++k)
            if (k == 0 || level[k].index != level[k - 1].index)
                ws.groupStarts.push_back(base + k);
        ws.groupStarts.push_back(base + level.size());
        for (size_t g = 0; g + 1 < ws.groupStarts.size(); ++g)
            lookupDatabase(ws.groupStarts[g], ws.groupStarts[g + 1], static_cast<unsigned>(ws.groupStarts[g] - base));
    }
    if (ws.results.empty())
        return;

    // Counting sort by (image, model, level), stable.
    unsigned numModels = 0;
    for (const HIPMatchResult& r : ws.results)
        numModels = std::max<unsigned>(numModels, r.modelIndex);
    numModels += 1;
    const size_t numBuckets = (size_t(numModels) * n) << m_bitsForLevels;
    ws.bucketCounts.assign(numBuckets + 1, 0);
    auto keyOf = [&](const HIPMatchResult& r) {
        const unsigned image = r.imageLevel >> m_bitsForLevels;
        const unsigned level = r.imageLevel - (image << m_bitsForLevels);
        return ((size_t(image) * numModels + r.modelIndex) << m_bitsForLevels) + level;
    };
    for (const HIPMatchResult& r : ws.results)
        ++ws.bucketCounts[keyOf(r) + 1];
    for (size_t b = 1; b <= numBuckets; ++b)
        ws.bucketCounts[b] += ws.bucketCounts[b - 1];
    ws.sortedResults.resize(ws.results.size());
    for (const HIPMatchResult& r : ws.results)
        ws.sortedResults[ws.bucketCounts[keyOf(r)]++] = r;

    const HIPMatchResult* begin = ws.sortedResults.data();
    const HIPMatchResult* end = begin + ws.sortedResults.size();
    for (const HIPMatchResult* imageStart = begin; imageStart != end;) {
        const unsigned image = imageStart->imageLevel >> m_bitsForLevels;
        const HIPMatchResult* imageEnd = imageStart;
        while (imageEnd != end && unsigned(imageEnd->imageLevel >> m_bitsForLevels) == image)
            ++imageEnd;
        bool done = false;
        for (const HIPMatchResult* modelStart = imageStart; modelStart != imageEnd && !done;) {
            const HIPMatchResult* modelEnd = modelStart;
            while (modelEnd != imageEnd && modelEnd->sameModel(*modelStart))
                ++modelEnd;
            const std::shared_ptr<IndexedHIPModel> model = m_database->getModel(modelStart->modelIndex);
            // The predicate reads the indexed model's metadata: rebuilding the
            // world model (a copy of every descriptor) waits for the first-stage
            // check to pass.
            if (model && predicate(model->metaData()))
                done = detectFromMatchResults(model, modelStart, modelEnd, provider, callback, minLevels) == 1;
            modelStart = modelEnd;
        }
        imageStart = imageEnd;
    }
}

} // namespace orvanta::vision::tracking

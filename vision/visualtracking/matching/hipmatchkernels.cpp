/*
 * Compares one query descriptor with many stored ones and hands each accepted pair to a callback.
 * The array kernels fill the caller's scratch with errors and indices before the first callback,
 * so a callback must not reuse that scratch while the call runs. The index-list and coverage loops
 * need no scratch and call back as they go. DetectionMatchCallback uses the reported index to look
 * up the model point.
 */
#include "vision/visualtracking/matching/hipmatchkernels.h"

namespace orvanta::vision::tracking {

namespace {

void reserveScratch(HIPMatchScratch& scratch, size_t size) {
    if (scratch.errors.size() < size)
        scratch.errors.resize(size);
    if (scratch.indices.size() < size)
        scratch.indices.resize(size);
}

void reportSelected(HIPMatchScratch& scratch, unsigned n, unsigned threshold, unsigned offset,
                    PointFeatureArrayMatchCallback& callback) {
    // The bound is exclusive, so threshold + 1 lets an error equal to the threshold pass: with 10,
    // an error of 10 is kept and 11 is not.
    const unsigned passed =
        selectIndicesBelowThreshold(scratch.indices.data(), scratch.errors.data(), n, threshold + 1);
    for (unsigned p = 0; p < passed; ++p) {
        // Errors stay at their candidate's position here, so they are read by position; the other
        // array kernels read theirs by p.
        const unsigned position = scratch.indices[p];
        callback.match(offset + position, scratch.errors[position]);
    }
}

} // namespace

void DetectionMatchCallback::match(unsigned index, unsigned error) {
    const ModelFeaturePoint& point = m_modelPoints[index];
    PointFeatureMatch match;
    match.imagePoint[0] = m_imagePosition[0];
    match.imagePoint[1] = m_imagePosition[1];
    match.imageOrientation = m_imageOrientation;
    match.modelPoint[0] = point.position[0];
    match.modelPoint[1] = point.position[1];
    match.modelPoint[2] = point.position[2];
    match.modelOrientation = point.orientation;
    match.error = static_cast<int32_t>(error);
    match.viewpointBin = point.viewpointBin;
    match.backgroundType = point.backgroundType;
    match.pyramidLevel = m_level;
    m_matches->push_back(match);
}

void matchHIPFeatureArray(HIPMatchScratch& scratch, const HIPFeature& query, const HIPFeature* features, unsigned n,
                          unsigned threshold, PointFeatureArrayMatchCallback& callback) {
    if (n == 0)
        return;
    // Rounds the size up to even, so 5 becomes 6 and 6 stays; widening n first keeps the + 1 from
    // wrapping.
    reserveScratch(scratch, (static_cast<size_t>(n) + 1) & ~size_t{1});
    const unsigned passed =
        selectHIPErrorsAtMost(query, features, n, threshold, scratch.indices.data(), scratch.errors.data());
    for (unsigned p = 0; p < passed; ++p)
        callback.match(scratch.indices[p], scratch.errors[p]);
}

void matchHIPFeatureArrayByBand(HIPMatchScratch& scratch, const HIPFeature& query, const uint64_t* words, size_t stride,
                                unsigned n, unsigned threshold, PointFeatureArrayMatchCallback& callback) {
    if (n == 0)
        return;
    reserveScratch(scratch, n);
    const unsigned passed =
        selectHIPErrorsAtMostByBand(query, words, stride, n, threshold, scratch.indices.data(), scratch.errors.data());
    for (unsigned p = 0; p < passed; ++p)
        callback.match(scratch.indices[p], scratch.errors[p]);
}

void matchHIPFeatureArrayInRadius(HIPMatchScratch& scratch, const HIPFeature& query, const HIPPixelPosition& predicted,
                                  unsigned radiusSquared, const HIPFeature* features, unsigned start, unsigned n,
                                  const int32_t* positions, unsigned threshold,
                                  PointFeatureArrayMatchCallback& callback) {
    if (n == 0)
        return;
    reserveScratch(scratch, n);
    // Positions hold two values per feature, so start 3 skips six of them but three descriptors.
    computeHIPErrorsWithinRadius(query, features + start, scratch.errors.data(), n,
                                 positions + 2 * static_cast<size_t>(start), predicted.x, predicted.y, radiusSquared);
    reportSelected(scratch, n, threshold, start, callback);
}

void matchHIPFeatureIndices(const HIPFeature& query, const HIPFeature* features, const std::vector<uint32_t>& indices,
                            unsigned threshold, PointFeatureArrayMatchCallback& callback) {
    // The size is read again on each pass and the index copied out first, since a callback that
    // appends may reallocate the list.
    for (size_t i = 0; i < indices.size(); ++i) {
        const uint32_t index = indices[i];
        const unsigned error = countHIPErrorBits(query, features[index]);
        if (error <= threshold)
            callback.match(index, error);
    }
}

void findCoveredHIPFeatures(const HIPFeature& query, const HIPFeature* features, unsigned n,
                            PointFeatureArrayMatchCallback& callback) {
    for (unsigned position = 0; position < n; ++position) {
        const uint64_t* d = features[position].bands;
        // Gathers bits set in the stored descriptor but clear in the query: stored 0110 against
        // query 0111 leaves 0, stored 1000 does not. A descriptor without set bits is covered by
        // any query.
        uint64_t outside = 0;
        for (int w = 0; w < 5; ++w)
            outside |= d[w] & ~query.bands[w];
        if (outside == 0)
            callback.match(position, 0);
    }
}

} // namespace orvanta::vision::tracking

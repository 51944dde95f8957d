/*
 * Collects candidate detections, each with its own copy of the inlier matches, so a candidate does
 * not depend on the match range it came from. One collector appends everything and sorts when
 * read; the other keeps a single slot that a better score overwrites.
 */
#include "vision/visualtracking/matching/intermediatedetections.h"

#include <algorithm>

namespace orvanta::vision::tracking {

namespace {
// Stops at the shorter of the two inputs, so matches without a mask entry are left out.
void copyInliers(ContiguousRange<const PointFeatureMatch> matches, const std::vector<bool>& mask,
                 std::vector<PointFeatureMatch>& out) {
    out.clear();
    for (size_t i = 0; i < matches.size() && i < mask.size(); ++i)
        if (mask[i])
            out.push_back(matches[i]);
}
} // namespace

void AllIntermediateDetectionsCallback::add(ContiguousRange<const PointFeatureMatch> matches,
                                            const std::vector<bool>& inlierMask, const PoseVariant& pose,
                                            int32_t scaleIndex, float score, int32_t matchSetIndex) {
    IntermediateDetection& d = m_detections.emplace_back();
    copyInliers(matches, inlierMask, d.inliers);
    d.pose = pose;
    d.scaleIndex = scaleIndex;
    d.matchSetIndex = matchSetIndex;
    d.score = score;
    d.valid = true;
}

std::vector<IntermediateDetection>& AllIntermediateDetectionsCallback::detections() {
    // Sorts in place on each read, so entries can move and an earlier reference to an element may
    // then show another candidate.
    std::stable_sort(m_detections.begin(), m_detections.end(),
                     [](const IntermediateDetection& a, const IntermediateDetection& b) { return a.score > b.score; });
    return m_detections;
}

void BestIntermediateDetectionCallback::add(ContiguousRange<const PointFeatureMatch> matches,
                                            const std::vector<bool>& inlierMask, const PoseVariant& pose,
                                            int32_t scaleIndex, float score, int32_t matchSetIndex) {
    if (!m_detections.empty() && m_detections.front().score >= score)
        return;
    // Creates the slot on the first call and afterwards keeps it, so every field must be
    // overwritten below.
    m_detections.resize(1);
    IntermediateDetection& d = m_detections.front();
    d.pose = pose;
    d.scaleIndex = scaleIndex;
    d.matchSetIndex = matchSetIndex;
    d.score = score;
    d.valid = true;
    copyInliers(matches, inlierMask, d.inliers);
}

} // namespace orvanta::vision::tracking

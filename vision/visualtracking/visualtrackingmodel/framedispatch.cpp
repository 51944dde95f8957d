/*
 * Lets several detectors read one stream in turns. FrameDispatchWorker passes itself to a detector
 * as both provider and callback: next hands out frames from the window or fetches a new one, and
 * detectionFound turns positions within a turn into stream numbers. Each entry of m_detectors
 * pairs a detector with the stream number of the frame it gets next, and m_idOfFirstActiveFrame is
 * the stream number of the window's front.
 */
#include "vision/visualtracking/visualtrackingmodel/framedispatch.h"

#include <stdexcept>

#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/visualtrackingmodel/framebatchingdetector.h"

namespace orvanta::vision::tracking {

void FrameDispatch::processAllFrames(FrameProvider& source, DetectionResultsCallback& results,
                                     const VisualTrackingModelDatabase& database, const DetectionPredicate& predicate,
                                     const DetectionOptions& options) {
    for (FrameBatchingDetector* detector : m_detectors)
        detector->setDatabase(database);
    m_worker->processAllFrames(source, results, m_detectors, predicate, options);
}

bool FrameDispatchWorker::fetch() {
    if (m_sourceExhausted)
        return false;
    std::shared_ptr<FrameInfo> frame = m_source->next();
    if (!frame) {
        m_sourceExhausted = true;
        return false;
    }
    m_activeFrames.push_back(std::move(frame));
    return true;
}

// Every frame the source yields is reported done exactly once, in stream order.
void FrameDispatchWorker::finish() {
    while (!m_activeFrames.empty()) {
        m_activeFrames.pop_front();
        m_results->doneFrame(m_idOfFirstActiveFrame++);
    }
    if (m_sourceExhausted)
        return;
    while (m_source->next())
        m_results->doneFrame(m_idOfFirstActiveFrame++);
    m_sourceExhausted = true;
}

void FrameDispatchWorker::processAllFrames(FrameProvider& source, DetectionResultsCallback& results,
                                           const std::vector<FrameBatchingDetector*>& detectors,
                                           const DetectionPredicate& predicate, const DetectionOptions& options) {
    // All state is reset on entry, because an exception thrown from detect skips any tidying up
    // after the loop.
    m_source = &source;
    m_results = &results;
    m_activeFrames.clear();
    m_detectors.clear();
    m_sourceExhausted = false;
    m_idOfFirstActiveFrame = 0;
    m_currentDetector = 0;
    if (detectors.empty()) {
        finish();
        return;
    }
    for (FrameBatchingDetector* detector : detectors)
        m_detectors.emplace_back(detector, 0u);
    while (!m_activeFrames.empty() || fetch()) {
        m_framesHandedOut = 0;
        m_detectors[m_currentDetector].first->detect(*this, *this, predicate, options);
        if (m_framesHandedOut == 0) {
            // A detector that took nothing would stay furthest behind and get every following
            // turn, so it has to go. The stale index is chosen anew below.
            m_detectors.erase(m_detectors.begin() + m_currentDetector);
            if (m_detectors.empty()) {
                finish();
                return;
            }
        }
        unsigned minFramesProcessed = m_detectors[0].second;
        m_currentDetector = 0;
        // The strict comparison gives ties to the detector earlier in the list. With counts 2 and
        // 1 the second one is next; with 2 and 2 the first.
        for (unsigned d = 1; d < m_detectors.size(); ++d)
            if (m_detectors[d].second < minFramesProcessed) {
                minFramesProcessed = m_detectors[d].second;
                m_currentDetector = d;
            }
        VISION_ASSERT(m_activeFrames.size() >= minFramesProcessed - m_idOfFirstActiveFrame);
        while (m_idOfFirstActiveFrame < minFramesProcessed) {
            m_activeFrames.pop_front();
            m_results->doneFrame(m_idOfFirstActiveFrame++);
        }
    }
}

std::shared_ptr<FrameInfo> FrameDispatchWorker::next() {
    // With a detector at stream frame 2 and the window starting at 1, index is 1. An index equal
    // to the window size means that one more frame must be fetched.
    const unsigned index = m_detectors[m_currentDetector].second - m_idOfFirstActiveFrame;
    VISION_ASSERT(index <= m_activeFrames.size());
    if (index == m_activeFrames.size() && !fetch())
        return nullptr;
    ++m_framesHandedOut;
    ++m_detectors[m_currentDetector].second;
    return m_activeFrames[index];
}

bool FrameDispatchWorker::detectionFound(const DetectionResult& result, const PointFeatureMatch* inliersBegin,
                                         const PointFeatureMatch* inliersEnd) {
    DetectionResult copy = result;
    // The detector on turn is the one furthest behind, so its position 0 is the window's front,
    // and the window is not trimmed during a turn.
    copy.frameIndex += int32_t(m_idOfFirstActiveFrame);
    return m_results->detectionFound(copy, inliersBegin, inliersEnd);
}

void FrameDispatchWorker::doneFrame(unsigned frameIndex) {
    // The index is only checked, not passed on: other detectors may still need the frame.
    if (frameIndex >= m_activeFrames.size())
        throw std::logic_error("doneFrame() message sent for a frame index larger than the number of frames read");
}

} // namespace orvanta::vision::tracking

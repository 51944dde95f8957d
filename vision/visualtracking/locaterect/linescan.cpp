/*
 * Finds nearly straight lines in an edge image by following strong pixels from seeds. scanLines
 * works on a copy and tries the pixels inside its outer rim, first on the X byte and then on the Y
 * byte. A line is a chain of straight runs in a primary direction, joined by sideways steps in a
 * secondary direction, with run lengths that stay close to each other. traceLineFromSeed follows
 * the chain one way, reverses it and extends it past the seed. Stored runs are erased from the
 * copy, so later seeds do not pick up the same pixels.
 */
#include "vision/visualtracking/locaterect/linescan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

namespace {

constexpr int kStrong = 31;
constexpr int kMaxGapTries = 10;
// Pixels cleared around the working copy so that no step, checked or not,
// can reach the outermost pixels.
constexpr int kClearFrame = 2;

// Directions go clockwise with y pointing down: 0 is up-left, 1 up, 3 right, 5 down, 7 left. The
// offsets table in scanLines has to use the same order.
constexpr int kStepX[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
constexpr int kStepY[8] = {-1, -1, -1, 0, 1, 1, 1, 0};

// -1 stands for no direction and stays -1, so open ends survive a reversal.
inline int opposite(int d) { return d < 0 ? -1 : (d + 4) % 8; }

} // namespace

// A refused move leaves the cursor as it was. Because the outermost pixels are out of reach, the
// eight neighbours of a cursor are inside the image and can be read unchecked. d must be 0 to 7.
bool ImageCursor::move(int d) {
    const int x = m_imgPoint.x + kStepX[d];
    const int y = m_imgPoint.y + kStepY[d];
    if (!(x > 0 && x < m_width - 1 && y > 0 && y < m_height - 1))
        return false;
    m_imgPoint = {x, y};
    data += offsets[d];
    return true;
}

// Keeps pointers into the buffers, which must therefore outlive the tracer and serve one trace at
// a time. The seed counts as the first pixel of the run.
LineTracer::LineTracer(int channel, int startDir, ImageCursor cursor, TraceBuffers* buffers)
    : m_height(cursor.m_height), m_width(cursor.m_width), m_channel(channel), m_offsets(cursor.offsets),
      m_primaryDir(startDir), m_lengthCounts(buffers->lengthCounts.data()), m_lengths(buffers->lengths.data()),
      m_segments(buffers->segments.data()), m_capacity(int(buffers->segments.size())), m_cursor(cursor) {
    m_current.length = 1;
    m_current.start = m_current.end = cursor.m_imgPoint;
    m_lineStart = m_lineEnd = cursor.m_imgPoint;
}

// Looks at d - 1, d and d + 1 modulo 8. A tie goes to the one seen first: with d = 5, equal values
// at 4 and 5 give 4, at 5 and 6 give 5. Three zeros give -1.
int LineTracer::strongestNeighbour(const ImageCursor& cursor, int d, int& value) const {
    int best = 0;
    int bestDir = -1;
    for (int k = 7; k <= 9; ++k) {
        const int dd = (d + k) % 8;
        const int v = cursor.data[m_offsets[dd] + m_channel];
        if (v > best) {
            best = v;
            bestDir = dd;
        }
    }
    value = best;
    return bestDir;
}

// The length is limited as well because it is used as an index into m_lengthCounts.
bool LineTracer::canAppend(int length) const { return m_lastSegment + 1 < m_capacity && length < m_capacity; }

// Leaves the cursor on the last pixel of the run; outDir holds the sideways step still to be
// taken, or -1 for an open end. Pixels are added to the length already in the segment, so a
// bridged or folded run can be continued.
void LineTracer::traceRun(ImageCursor& cursor, TraceSegment& segment) const {
    for (;;) {
        int value = 0;
        const int d = strongestNeighbour(cursor, m_primaryDir, value);
        if (value < kStrong) {
            segment.outDir = -1;
            break;
        }
        if (d != m_primaryDir) {
            segment.outDir = d;
            break;
        }
        if (!cursor.move(m_primaryDir)) {
            segment.outDir = -1;
            break;
        }
        segment.length += 1;
    }
    segment.end = cursor.m_imgPoint;
}

// Walks a copy of the cursor for five steps, each turning by at most one direction, and takes the
// most frequent one: 5, 5, 4, 5, 5 gives 5, and a tie goes to the lower number. If the walk breaks
// off, the start direction stays.
void LineTracer::estimateTraceDirection() {
    ImageCursor walker = m_cursor;
    int counts[8] = {};
    int dir = m_primaryDir;
    for (int step = 0; step < 5; ++step) {
        int value = 0;
        const int d = strongestNeighbour(walker, dir, value);
        // The value is tested first because d is -1 when there is no neighbour, and move cannot
        // take that.
        if (value < kStrong || !walker.move(d))
            return;
        ++counts[d];
        dir = d;
    }
    m_primaryDir = int(std::max_element(counts, counts + 8) - counts);
}

void LineTracer::startLineTrace() {
    estimateTraceDirection();
    traceRun(m_cursor, m_current);
    continueLineTrace();
}

void LineTracer::continueLineTrace() {
    while (!m_full) {
        // A run that ends in an acceptable turn is stored and the next one traced. An open end or
        // a run that does not fit goes to the gap search, which either supplies a new m_current or
        // ends the loop.
        if (m_current.outDir != -1 && acceptsSegment(m_current)) {
            addCurrentSegment();
            if (m_full)
                break;
            traceRun(m_cursor, m_current);
        } else if (!addSearchResults()) {
            break;
        }
    }
    if (!m_full && acceptsFinalSegment(m_current))
        finishLineTrace();
}

int LineTracer::acceptsSegment(const TraceSegment& s) const {
    const int n = m_nSegments;
    if (n == 0)
        return 1;
    if (s.outDir == -1)
        return acceptsFinalSegment(s);
    // While a single turn is known, a turn the other way is let through for addCurrentSegment to
    // resolve; from two on, the direction is settled.
    if (s.outDir != m_secondaryDir && m_secondaryCount >= 2)
        return 0;
    // A first run of 4 allows 3 to 20, leaving room for a first run that began partway along.
    if (n == 1) {
        const int f = m_segments[m_firstSegment].length;
        return (s.length >= f - 1 && 5 * f >= s.length) ? 1 : 0;
    }
    // A majority length of 6 accepts 4 to 8.
    return (m_majorityLength - 2 <= s.length && s.length <= m_majorityLength + 2) ? 1 : 0;
}

int LineTracer::acceptsFinalSegment(const TraceSegment& s) const {
    const int n = m_nSegments;
    if (n == 0)
        return 1;
    if (n == 1) {
        const int f = m_segments[m_firstSegment].length;
        return (5 * s.length >= f && 5 * f >= s.length) ? 1 : 0;
    }
    // The line may end partway through a run, so the lower limit is loose: with a majority and a
    // last run of 10, lengths 4 to 12 pass.
    return (s.length <= m_majorityLength + 2 && s.length - 1 > m_segments[m_lastSegment].length / 5) ? 1 : 0;
}

void LineTracer::addCurrentSegment() {
    if (m_secondaryDir != -1 && m_current.outDir != -1 && m_current.outDir != m_secondaryDir) {
        // The run turns the other way: a wiggle, folded into the previous run.
        if (m_segments[m_lastSegment].length > m_current.length / 5) {
            if (!m_cursor.move(m_current.outDir)) {
                m_full = true;
                return;
            }
            // The length is saved before the previous run replaces m_current; the next traceRun
            // then extends that run from the moved cursor.
            const int length = m_current.length;
            m_current = removeBackSegment();
            m_current.length += length;
            return;
        }
        // Reached when the one earlier run is a stub: 2 pixels before a run of 10 pass
        // acceptsSegment, since 5 * 2 >= 10, but 2 > 10 / 5 fails. Dropping it also frees the
        // secondary direction for the new turn.
        VISION_ASSERT(m_nSegments == 1);
        removeFrontSegment();
    }
    addSegment(m_current, m_cursor);
    if (m_full)
        return;
    if (!m_cursor.move(m_current.outDir)) {
        m_full = true;
        return;
    }
    TraceSegment next;
    next.length = 1;
    next.inDir = getBackSegmentOutDir();
    next.outDir = -1;
    next.start = next.end = m_cursor.m_imgPoint;
    m_current = next;
}

// The cursor must stand on the last pixel of s, because the erasing walks back from there.
void LineTracer::addSegment(const TraceSegment& s, const ImageCursor& cursor) {
    if (!canAppend(s.length)) {
        m_full = true;
        return;
    }
    VISION_ASSERT(m_nSegments == 0 || getBackSegmentOutDir() == s.inDir);
    m_lineEnd = s.end;
    m_totalLength += s.length;
    if (m_secondaryDir != -1) {
        VISION_ASSERT(s.outDir == -1 || s.outDir == m_secondaryDir);
        ++m_secondaryCount;
    } else if (s.outDir != -1) {
        m_secondaryDir = s.outDir;
        m_secondaryCount = 1;
    }
    m_maxLength = std::max(m_maxLength, s.length);
    updateLengthHistogram(s, +1);
    m_segments[++m_lastSegment] = s;
    ++m_nSegments;
    m_majorityLength = getMajoritySegmentLength();
    ImageCursor clear = cursor;
    const int back = opposite(m_primaryDir);
    // Erases the traced channel only, so following X edges leaves the Y edges intact.
    for (int i = 0; i < s.length; ++i) {
        clear.data[m_channel] = 0;
        if (!clear.move(back))
            break;
    }
}

TraceSegment LineTracer::removeBackSegment() {
    const TraceSegment s = m_segments[m_lastSegment];
    --m_nSegments;
    --m_lastSegment;
    m_majorityLength = m_nSegments == 0 ? -1 : getMajoritySegmentLength();
    m_totalLength -= s.length;
    updateLengthHistogram(s, -1);
    if (--m_secondaryCount == 0)
        m_secondaryDir = -1;
    return s;
}

TraceSegment LineTracer::removeFrontSegment() {
    m_majorityLength = m_nSegments == 0 ? -1 : getMajoritySegmentLength();
    const TraceSegment s = m_segments[m_firstSegment];
    --m_nSegments;
    // Only the index moves; the dropped entry stays in the array in front of the live ones.
    ++m_firstSegment;
    m_totalLength -= s.length;
    updateLengthHistogram(s, -1);
    if (--m_secondaryCount == 0)
        m_secondaryDir = -1;
    return s;
}

void LineTracer::updateLengthHistogram(const TraceSegment& s, int delta) {
    m_lengthCounts[s.length] += delta;
    for (int i = 0; i < m_nLengths; ++i)
        if (m_lengths[i] == s.length)
            return;
    // Each length is listed once, in order of first appearance, and stays listed when its count
    // falls to zero.
    m_lengths[m_nLengths++] = s.length;
}

int LineTracer::getMajoritySegmentLength() const {
    if (m_nSegments < 3)
        return m_segments[m_lastSegment].length;
    int best = 0;
    for (int l = 1; l <= m_maxLength; ++l)
        best = std::max(best, m_lengthCounts[l]);
    // Searching from the back gives a tie to the length that appeared later: runs of 5, 6, 5, 6
    // give 6.
    for (int i = m_nLengths - 1; i >= 0; --i)
        if (m_lengthCounts[m_lengths[i]] == best)
            return m_lengths[i];
    VISION_ASSERT(0);
    return -1;
}

int LineTracer::getBackSegmentOutDir() const { return m_nSegments == 0 ? -1 : m_segments[m_lastSegment].outDir; }

// Tries to bridge a gap along the primary direction. It works on copies, so a return of 0 leaves
// the tracer unchanged.
int LineTracer::addSearchResults() {
    ImageCursor search = m_cursor;
    TraceSegment trial = m_current;
    // Longer lines may search further: 4 pixels allow 3 tries, a single pixel none, and 10 is the
    // ceiling.
    const int tries = std::min(kMaxGapTries, std::max(m_totalLength, m_current.length) - 1);
    for (int i = 0; i < tries; ++i) {
        if (!search.move(m_primaryDir))
            return 0;
        trial.length += 1; // gap pixels count into the run
        trial.end = search.m_imgPoint;
        int value = 0;
        const int d = strongestNeighbour(search, m_primaryDir, value);
        if (value < kStrong)
            continue;
        if (d == m_primaryDir) {
            const int before = trial.length;
            traceRun(search, trial);
            // A wider gap needs more support behind it: when the edge resumes at i = 3, the run
            // must grow by at least 3 more pixels.
            if (trial.length - before < i || !acceptsSegment(trial))
                return 0;
            m_current = trial;
            m_cursor = search;
            return 1;
        }
        trial.outDir = d;
        if (!acceptsSegment(trial))
            continue;
        // The run up to the turn is only set aside here; it is stored once the run after the turn
        // has proved long enough.
        const TraceSegment kept = trial;
        const ImageCursor keptCursor = search;
        if (!search.move(d))
            return 0;
        TraceSegment run;
        run.length = 1;
        run.inDir = d;
        run.outDir = -1;
        run.start = run.end = search.m_imgPoint;
        traceRun(search, run);
        if (run.length < i || !acceptsSegment(run))
            return 0;
        m_current = run;
        m_cursor = search;
        if (m_secondaryDir == -1 || kept.outDir == -1 || kept.outDir == m_secondaryDir) {
            addSegment(kept, keptCursor);
        } else {
            // The bridged run turned the other way: fold it and the last run
            // into the new one, which then follows the run before them.
            const TraceSegment removed = removeBackSegment();
            m_current.length += kept.length + removed.length;
            m_current.inDir = getBackSegmentOutDir();
        }
        return 1;
    }
    return 0;
}

void LineTracer::finishLineTrace() {
    m_current.outDir = -1;
    addSegment(m_current, m_cursor);
    // With a majority length of 20, a first run of 3 is dropped and one of 4 stays.
    if (m_nSegments > 0 && m_segments[m_firstSegment].length < m_majorityLength / 5)
        removeFrontSegment();
}

void LineTracer::reverseLineTrace() {
    if (m_nSegments == 0)
        return;
    m_primaryDir = opposite(m_primaryDir);
    if (m_secondaryDir != -1)
        m_secondaryDir = opposite(m_secondaryDir);
    std::swap(m_lineStart, m_lineEnd);
    // Starts at index 0 rather than m_firstSegment, so that dropped front entries end up behind
    // the live ones: x, A, B becomes B, A, x, and the live runs begin at 0.
    std::reverse(m_segments, m_segments + m_lastSegment + 1);
    for (int i = 0; i < m_nSegments; ++i) {
        TraceSegment& s = m_segments[i];
        std::swap(s.start, s.end);
        const int in = s.inDir;
        // Travelled backwards, a run is entered through its former exit, so the two directions
        // swap and each is turned round.
        s.inDir = opposite(s.outDir);
        s.outDir = opposite(in);
    }
    m_firstSegment = 0;
    m_lastSegment = m_nSegments - 1;
}

void LineTracer::restartLineTrace() {
    VISION_ASSERT(m_nSegments != 0);
    // Direction 5 is one row down, so its offset is the stride in bytes.
    const ptrdiff_t stride = m_offsets[5];
    m_cursor.data += (ptrdiff_t(m_lineEnd.y) - m_cursor.m_imgPoint.y) * stride +
                     2 * (ptrdiff_t(m_lineEnd.x) - m_cursor.m_imgPoint.x);
    m_cursor.m_imgPoint = m_lineEnd;
    // The last run is reopened as the current one, so that it can grow beyond the point where the
    // first trace began.
    m_current = removeBackSegment();
    int value = 0;
    m_current.outDir = strongestNeighbour(m_cursor, m_primaryDir, value);
    continueLineTrace();
}

void LineTracer::clearLengthCounts() {
    std::fill(m_lengthCounts, m_lengthCounts + std::min(m_maxLength + 1, m_capacity), 0);
}

void traceLineFromSeed(LineTracer& result, uint8_t* seed, int channel, TracePoint seedPoint, int startDir, int height,
                       int width, const int* offsets, TraceBuffers& buffers) {
    ImageCursor cursor;
    cursor.data = seed;
    cursor.m_imgPoint = seedPoint;
    cursor.m_height = height;
    cursor.m_width = width;
    cursor.offsets = offsets;
    result = LineTracer(channel, startDir, cursor, &buffers);
    result.startLineTrace();
    if (result.m_totalLength < 2) {
        // The histogram is shared by successive tracers and must be zeroed while this tracer still
        // knows its longest run. The replacement starts and ends at the seed.
        result.clearLengthCounts();
        result = LineTracer(channel, opposite(startDir), cursor, &buffers);
        return;
    }
    result.reverseLineTrace();
    result.restartLineTrace();
    result.clearLengthCounts();
}

// Lines are appended to the two vectors without clearing them, and the result is 1 on every path.
// edge.data must hold stride * height bytes.
int scanLines(std::vector<ScannedLine>& horizontal, std::vector<ScannedLine>& vertical, const EdgeImage& edge,
              int minLength, double angle) {
    const int w = edge.width;
    const int h = edge.height;
    if (w <= 2 * kClearFrame || h <= 2 * kClearFrame || !edge.data)
        return 1;
    if (!std::isfinite(angle))
        angle = 0;
    constexpr double kQuarter = std::numbers::pi / 2;
    // fmod keeps the sign, so negative angles are shifted up: -30 degrees becomes 60, and 100
    // becomes 10.
    angle = std::fmod(angle, kQuarter);
    if (angle < 0)
        angle += kQuarter;
    // Between 22.5 and 67.5 degrees the traces set out up-right and down-right instead of down and
    // right.
    const bool diagonal = angle > std::numbers::pi / 8 && angle < 3 * std::numbers::pi / 8;
    const int verticalStart = diagonal ? 2 : 5;
    const int horizontalStart = diagonal ? 4 : 3;

    const int s = edge.stride;
    const int offsets[8] = {-s - 2, -s, -s + 2, 2, s + 2, s, s - 2, -2};
    std::vector<uint8_t> work(size_t(s) * h);
    std::memcpy(work.data(), edge.data, work.size());
    for (int y = 0; y < h; ++y) {
        uint8_t* row = work.data() + size_t(y) * s;
        if (y < kClearFrame || y >= h - kClearFrame) {
            std::memset(row, 0, size_t(2) * w);
            continue;
        }
        std::memset(row, 0, 2 * kClearFrame);
        std::memset(row + 2 * (w - kClearFrame), 0, 2 * kClearFrame);
    }
    // Sized by the image diagonal in whole pixels, 800 for 640 x 480.
    TraceBuffers buffers(int(std::floor(std::sqrt(double(w) * w + double(h) * h))));
    LineTracer tracer;

    auto trace = [&](int x, int y, int channel, int startDir, std::vector<ScannedLine>& out) {
        uint8_t* p = work.data() + size_t(y) * s + size_t(2) * x;
        // Pixels of lines already stored are zero by now and end here.
        if (p[channel] < kStrong)
            return;
        traceLineFromSeed(tracer, p, channel, TracePoint{x, y}, startDir, h, w, offsets, buffers);
        if (tracer.m_totalLength > minLength)
            out.push_back({tracer.m_lineStart.x, tracer.m_lineStart.y, tracer.m_lineEnd.x, tracer.m_lineEnd.y});
        tracer.clearLengthCounts();
    };
    // The two passes read and erase different bytes, so neither affects what the other finds.
    for (int x = 1; x < w - 1; ++x)
        for (int y = 1; y < h - 1; ++y)
            trace(x, y, 0, verticalStart, vertical);
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x)
            trace(x, y, 1, horizontalStart, horizontal);
    return 1;
}

} // namespace orvanta::vision::tracking

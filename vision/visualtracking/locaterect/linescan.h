#pragma once

// Line scanning: traces digital straight lines (runs of steps in one main
// direction joined by single diagonal steps that all turn the same way, with
// run lengths that agree) through an edge image, bridging short gaps.

#include <cstdint>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/visualtracking/locaterect/edgefind.h"

namespace orvanta::vision::tracking {

struct ScannedLine {
    int32_t startX = 0;
    int32_t startY = 0;
    int32_t endX = 0;
    int32_t endY = 0;
    friend bool operator==(const ScannedLine&, const ScannedLine&) = default;
};

using TracePoint = imageprocessing::Point<int32_t>;

// Directions clockwise from the upper left: 0 up-left, 1 up, 2 up-right,
// 3 right, 4 down-right, 5 down, 6 down-left, 7 left; -1 is none.
struct ImageCursor {
    uint8_t* data = nullptr; // the pixel's first edge byte
    TracePoint m_imgPoint{0, 0};
    int m_height = 0;
    int m_width = 0;
    const int* offsets = nullptr;

    // Steps in direction d. A step that would leave the image interior (the
    // outer pixel frame) is refused and returns false.
    bool move(int d);
};

struct TraceSegment {
    int length = 0;
    int inDir = -1;
    int outDir = -1; // the diagonal step that ends the run, -1 at the end of a line
    TracePoint start{0, 0};
    TracePoint end{0, 0};
};

// Storage shared by the traces of one scan, sized by the image diagonal.
struct TraceBuffers {
    std::vector<TraceSegment> segments;
    std::vector<int> lengthCounts;
    std::vector<int> lengths;
    explicit TraceBuffers(int diagonal) : segments(diagonal), lengthCounts(diagonal, 0), lengths(diagonal, 0) {}
};

class LineTracer {
public:
    LineTracer() = default;
    LineTracer(int channel, int startDir, ImageCursor cursor, TraceBuffers* buffers);

    void startLineTrace();
    void continueLineTrace();
    void restartLineTrace();
    void reverseLineTrace();
    void finishLineTrace();
    int addSearchResults();
    void addCurrentSegment();
    void addSegment(const TraceSegment& segment, const ImageCursor& cursor);
    TraceSegment removeBackSegment();
    TraceSegment removeFrontSegment();
    int acceptsSegment(const TraceSegment& segment) const;
    int acceptsFinalSegment(const TraceSegment& segment) const;
    int getMajoritySegmentLength() const;
    int getBackSegmentOutDir() const;
    void updateLengthHistogram(const TraceSegment& segment, int delta);
    void estimateTraceDirection();
    void traceRun(ImageCursor& cursor, TraceSegment& segment) const;
    // Clears the shared length counts this trace used.
    void clearLengthCounts();

    int m_height = 0;
    int m_width = 0;
    int m_channel = 0;
    const int* m_offsets = nullptr;
    int m_primaryDir = -1;
    int m_secondaryDir = -1;
    int m_secondaryCount = 0;
    int m_nSegments = 0;
    int m_firstSegment = 0;
    int m_lastSegment = -1;
    int m_majorityLength = -1;
    int* m_lengthCounts = nullptr;
    int* m_lengths = nullptr;
    int m_nLengths = 0;
    int m_maxLength = 0;
    int m_totalLength = 0;
    TraceSegment* m_segments = nullptr;
    int m_capacity = 0;  // entries of the shared buffers
    bool m_full = false; // the buffers ran out: the trace ends where it is
    ImageCursor m_cursor;
    TraceSegment m_current;
    TracePoint m_lineStart{0, 0};
    TracePoint m_lineEnd{0, 0};

private:
    // The strongest of the three neighbours around direction d (d - 1, d,
    // d + 1, ties keeping the earlier); -1 when all are 0.
    int strongestNeighbour(const ImageCursor& cursor, int d, int& value) const;
    bool canAppend(int length) const;
};

// One trace from a seed; the result's m_totalLength is 0 when nothing was found.
void traceLineFromSeed(LineTracer& result, uint8_t* seed, int channel, TracePoint seedPoint, int startDir, int height,
                       int width, const int* offsets, TraceBuffers& buffers);

// Appends every traced line longer than minLength: vertical lines from the X
// edges (column by column), horizontal lines from the Y edges (row by row).
// The caller's edge image is not changed. Returns 1.
int scanLines(std::vector<ScannedLine>& horizontal, std::vector<ScannedLine>& vertical, const EdgeImage& edge,
              int minLength, double angle);

} // namespace orvanta::vision::tracking

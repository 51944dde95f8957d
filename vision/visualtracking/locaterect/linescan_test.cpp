#include "vision/visualtracking/locaterect/linescan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvanta::vision::tracking {
namespace {

struct EdgeCanvas {
    int width, height, stride;
    std::vector<uint8_t> bytes;
    EdgeCanvas(int w, int h) : width(w), height(h), stride(2 * w), bytes(size_t(2 * w) * h, 0) {}
    void setX(int x, int y, uint8_t v = 60) { bytes[size_t(y) * stride + 2 * x] = v; }
    void setY(int x, int y, uint8_t v = 60) { bytes[size_t(y) * stride + 2 * x + 1] = v; }
    EdgeImage image() { return EdgeImage{width, height, stride, bytes.data()}; }
};

struct Scan {
    std::vector<ScannedLine> horizontal, vertical;
};

Scan scan(EdgeCanvas& canvas, int minLength = 10) {
    Scan s;
    const std::vector<uint8_t> before = canvas.bytes;
    EXPECT_EQ(scanLines(s.horizontal, s.vertical, canvas.image(), minLength, 0.0), 1);
    EXPECT_EQ(canvas.bytes, before); // the caller's edge image is left alone
    return s;
}

// A horizontal line of runs (left to right) joined by down-right steps,
// starting at (x, y); returns the last pixel.
ScannedLine staircase(EdgeCanvas& canvas, int x, int y, const std::vector<int>& runs) {
    const int startX = x, startY = y;
    for (size_t r = 0; r < runs.size(); ++r) {
        if (r > 0)
            ++y;
        for (int k = 0; k < runs[r]; ++k)
            canvas.setY(x++, y);
    }
    return {startX, startY, x - 1, y};
}

TEST(ScanLines, StraightEdgesAndTheMinimumLength) {
    struct Case {
        int length;
        uint8_t strength;
        size_t lines;
    };
    // Longer than the minimum (10) and at least 31 strong.
    const Case cases[] = {{10, 60, 0}, {11, 60, 1}, {40, 31, 1}, {40, 30, 0}, {2, 255, 0}};
    for (const Case& c : cases) {
        EdgeCanvas canvas(80, 80);
        for (int k = 0; k < c.length; ++k)
            canvas.setX(30, 20 + k, c.strength);
        const Scan s = scan(canvas);
        EXPECT_TRUE(s.horizontal.empty());
        ASSERT_EQ(s.vertical.size(), c.lines) << "length " << c.length << " strength " << int(c.strength);
        if (c.lines == 1) {
            // Traced downwards from its top pixel, then back: it runs bottom to top.
            EXPECT_EQ(s.vertical[0], (ScannedLine{30, 20 + c.length - 1, 30, 20}));
        }
    }
}

TEST(ScanLines, FollowsDigitalLinesWhoseRunsAgree) {
    {
        EdgeCanvas canvas(120, 60);
        const ScannedLine drawn = staircase(canvas, 20, 20, {7, 7, 8, 7, 7});
        const Scan s = scan(canvas);
        ASSERT_EQ(s.horizontal.size(), 1u);
        // Seeded at its left end: traced right, reversed and continued left.
        EXPECT_EQ(s.horizontal[0], (ScannedLine{drawn.endX, drawn.endY, drawn.startX, drawn.startY}));
    }
    {
        // A run of 11 after runs of 7 is beyond the majority length plus 2:
        // the line ends before it, and the run is a line of its own.
        EdgeCanvas canvas(120, 60);
        const ScannedLine drawn = staircase(canvas, 20, 20, {7, 7, 8, 7, 7, 11});
        const Scan s = scan(canvas);
        ASSERT_EQ(s.horizontal.size(), 2u);
        EXPECT_EQ(s.horizontal[0], (ScannedLine{drawn.endX - 11, drawn.endY - 1, drawn.startX, drawn.startY}));
        EXPECT_EQ(s.horizontal[1], (ScannedLine{drawn.endX, drawn.endY, drawn.endX - 10, drawn.endY}));
    }
    {
        // The line rises to the right, so the first seed (the top row, left
        // to right) is the left pixel of its last run: the trace goes right to
        // that end, then back through the seed to the other end.
        EdgeCanvas canvas(120, 60);
        int x = 20, y = 40;
        for (int r = 0; r < 6; ++r, --y)
            for (int k = 0; k < 6; ++k)
                canvas.setY(x++, y);
        const Scan s = scan(canvas);
        ASSERT_EQ(s.horizontal.size(), 1u);
        EXPECT_EQ(s.horizontal[0], (ScannedLine{x - 1, y + 1, 20, 40}));
    }
}

TEST(ScanLines, BridgesShortGapsOnly) {
    struct Case {
        int gap;
        size_t lines;
    };
    const Case cases[] = {{3, 1}, {9, 1}, {12, 2}};
    for (const Case& c : cases) {
        EdgeCanvas canvas(120, 60);
        for (int k = 0; k < 30; ++k)
            canvas.setY(10 + k, 30);
        for (int k = 0; k < 30; ++k)
            canvas.setY(40 + c.gap + k, 30);
        const Scan s = scan(canvas);
        ASSERT_EQ(s.horizontal.size(), c.lines) << "gap " << c.gap;
        if (c.lines == 1) {
            EXPECT_EQ(s.horizontal[0], (ScannedLine{69 + c.gap, 30, 10, 30}));
        }
    }
}

TEST(ScanLines, ReportsVerticalAndHorizontalLinesApartInScanOrder) {
    EdgeCanvas canvas(100, 100);
    for (int k = 0; k < 30; ++k) {
        canvas.setX(60, 10 + k);
        canvas.setX(20, 50 + k);
        canvas.setY(30 + k, 70);
        canvas.setY(30 + k, 15);
    }
    const Scan s = scan(canvas);
    ASSERT_EQ(s.vertical.size(), 2u);
    EXPECT_EQ(s.vertical[0].startX, 20);
    EXPECT_EQ(s.vertical[1].startX, 60);
    ASSERT_EQ(s.horizontal.size(), 2u);
    EXPECT_EQ(s.horizontal[0].startY, 15);
    EXPECT_EQ(s.horizontal[1].startY, 70);
}

TEST(ScanLines, TracesEndWhenTheirBuffersAreFull) {
    // Buffers for 8 segments, a staircase of 20 runs: the trace stops inside
    // its buffers instead of writing past them.
    EdgeCanvas canvas(200, 60);
    staircase(canvas, 10, 10, std::vector<int>(20, 3));
    int offsets[8];
    const int s = canvas.stride;
    const int table[8] = {-s - 2, -s, -s + 2, 2, s + 2, s, s - 2, -2};
    std::copy(table, table + 8, offsets);
    TraceBuffers small(8);
    LineTracer tracer;
    traceLineFromSeed(tracer, canvas.bytes.data() + size_t(10) * s + 2 * 10, 1, TracePoint{10, 10}, 3, canvas.height,
                      canvas.width, offsets, small);
    EXPECT_TRUE(tracer.m_full);
    EXPECT_LE(tracer.m_nSegments, 8);
    EXPECT_GT(tracer.m_totalLength, 3);
    for (int count : small.lengthCounts)
        EXPECT_EQ(count, 0);
}

TEST(ScanLines, SurvivesEdgesUpToTheImageBorderAndRandomEdgeImages) {
    EdgeCanvas full(40, 30);
    std::fill(full.bytes.begin(), full.bytes.end(), 200);
    const Scan s = scan(full);
    for (const ScannedLine& l : s.vertical) {
        EXPECT_GT(l.startX, 0);
        EXPECT_LT(l.startX, 39);
    }
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        EdgeCanvas canvas(64 + round, 48);
        for (uint8_t& b : canvas.bytes)
            b = random() % 4 == 0 ? uint8_t(random()) : 0;
        const Scan r = scan(canvas, round % 3);
        for (const ScannedLine& l : r.vertical) {
            EXPECT_TRUE(l.startX > 0 && l.startX < canvas.width - 1 && l.endY > 0 && l.endY < canvas.height - 1);
        }
    }
}

} // namespace
} // namespace orvanta::vision::tracking

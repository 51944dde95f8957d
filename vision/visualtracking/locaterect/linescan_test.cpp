#include "vision/visualtracking/locaterect/linescan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace orvanta::vision::tracking {
namespace {

struct EdgeCanvas {
    int width, height, stride;
    std::vector<uint8_t> bytes;
    EdgeCanvas(int w, int h) : width(w), height(h), stride(2 * w), bytes(size_t(2 * w) * h, 0) {}
    void setX(int x, int y, uint8_t v) { bytes[size_t(y) * stride + 2 * x] = v; }
    void setY(int x, int y, uint8_t v) { bytes[size_t(y) * stride + 2 * x + 1] = v; }
    EdgeImage image() { return EdgeImage{width, height, stride, bytes.data()}; }
};

TEST(ScanLines, ZigzagExplore) {
    EdgeCanvas c(200, 300);
    std::mt19937 r(5);
    for (int y = 20; y < 280; ++y)
        c.setX(100 + int(r() % 2), y, 60);
    std::vector<ScannedLine> h, v;
    scanLines(h, v, c.image(), 10, 0);
    for (auto& l : v)
        std::printf("v %d %d -> %d %d\n", l.startX, l.startY, l.endX, l.endY);
}

} // namespace
} // namespace orvanta::vision::tracking

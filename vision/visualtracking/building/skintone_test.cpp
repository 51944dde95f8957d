/*
 * Checks the skin weight lookup against fixed samples along three rows and one column, then scans
 * the whole table for its shape and probes points beyond its borders.
 */
#include "vision/visualtracking/building/skintone.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvanta::vision::tracking {
namespace {

// The samples sit 6 units apart, so the peak at Cb 109, Cr 155 falls between them: row 155 reads
// 238 at Cb 104 and 251 at Cb 110.
TEST(SkinTone, PassesExactlyThroughEverySample) {
    const int rowCr[3] = {146, 152, 155};
    const int rows[3][15] = {
        {0, 0, 2, 7, 18, 46, 106, 175, 230, 213, 135, 64, 23, 7, 2},
        {0, 0, 4, 12, 35, 75, 143, 237, 253, 204, 118, 53, 19, 6, 2},
        {0, 2, 5, 16, 42, 87, 175, 238, 251, 188, 104, 46, 15, 5, 0},
    };
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 15; ++k)
            EXPECT_EQ(skinToneWeight(62 + 6 * k, rowCr[r]), rows[r][k]) << "Cb " << 62 + 6 * k << " Cr " << rowCr[r];
    const int column[15] = {0, 4, 12, 35, 71, 144, 226, 253, 243, 173, 95, 36, 12, 4, 0};
    for (int k = 0; k < 15; ++k)
        EXPECT_EQ(skinToneWeight(109, 110 + 6 * k), column[k]) << "Cr " << 110 + 6 * k;
}

TEST(SkinTone, IsOneBellWithItsPeakAtCb109Cr155) {
    int peaks = 0, largestStep = 0;
    for (int cr = 110; cr <= 196; ++cr)
        for (int cb = 62; cb <= 148; ++cb) {
            const int v = skinToneWeight(cb, cr);
            if (v == 255) {
                ++peaks;
                EXPECT_EQ(cb, 109);
                EXPECT_EQ(cr, 155);
            }
            if (cb == 62 || cb == 148 || cr == 110 || cr == 196) {
                EXPECT_LE(v, 3) << "edge Cb " << cb << " Cr " << cr;
            }
            // One-way check: high weights must lie inside this box, but the box may also hold
            // lower ones.
            if (v >= 128) {
                EXPECT_TRUE(cb >= 92 && cb <= 122 && cr >= 138 && cr <= 170) << "Cb " << cb << " Cr " << cr;
            }
            if (cb < 148)
                largestStep = std::max(largestStep, std::abs(skinToneWeight(cb + 1, cr) - v));
            if (cr < 196)
                largestStep = std::max(largestStep, std::abs(skinToneWeight(cb, cr + 1) - v));
        }
    EXPECT_EQ(peaks, 1);
    // Smooth: the samples climb up to 14 a unit on average between samples;
    // no neighbouring entries differ by much more.
    EXPECT_LE(largestStep, 24);
}

// The first four points miss the table by one. Without the column test in the lookup, Cb 61 at Cr
// 155 would give index 45 * 87 - 1 = 3914, the last entry of the row before.
TEST(SkinTone, IsZeroOutsideTheTable) {
    for (const auto& [cb, cr] :
         {std::pair{61, 155}, {149, 155}, {109, 109}, {109, 197}, {128, 100}, {0, 0}, {255, 255}})
        EXPECT_EQ(skinToneWeight(cb, cr), 0) << cb << ", " << cr;
}

} // namespace
} // namespace orvanta::vision::tracking

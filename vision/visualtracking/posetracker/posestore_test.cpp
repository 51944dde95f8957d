/*
 * Checks that initialise and setPose decide what getPose returns, that prediction, sensor and
 * match calls leave it alone, and that reading an unset store dies.
 */
#include "vision/visualtracking/posetracker/posestore.h"

#include <gtest/gtest.h>

namespace orvanta::vision::tracking {
namespace {

// Nine distinct entries, row by row, so that a swapped or missed one shows: matrixOf(1) holds 1 to
// 9, matrixOf(-4) holds -4 to 4.
FundamentalMatrix<float> matrixOf(float first) {
    FundamentalMatrix<float> f;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            f.m_matrix[r][c] = first + float(3 * r + c);
    return f;
}

TEST(PoseStore, KeepsTheLastPoseSetAndIgnoresEverythingElse) {
    PoseStore<FundamentalMatrix<float>> store;
    store.initialise(matrixOf(1), 0.5f, {}, Camera{600, 600, 319.5, 239.5}, numerics::Vector<3>(0, 0, 1));
    EXPECT_EQ(store.getPose(), matrixOf(1));
    store.predict(3.0f);
    store.addGyroMeasurement(numerics::Vector<3>(1, 2, 3));
    store.addAccelerometerMeasurement(numerics::Vector<3>(1, 2, 3));
    store.updateFromMatches({WorldImageCorrespondence{}}, Camera{});
    EXPECT_EQ(store.getPose(), matrixOf(1));
    store.setPose(matrixOf(-4));
    EXPECT_EQ(store.getPose(), matrixOf(-4));
    EXPECT_EQ(store.getPoseDistribution(), nullptr);
}

TEST(PoseStoreDeathTest, PoseBeforeAnyIsSetIsAProgrammingError) {
    PoseStore<FundamentalMatrix<float>> store;
    // The pattern must appear in the assertion's output, so renaming the flag breaks this test.
    EXPECT_DEATH(store.getPose(), "m_hasPose");
}

} // namespace
} // namespace orvanta::vision::tracking

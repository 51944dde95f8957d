/*
 * Checks that a passing assertion evaluates its condition once and stays silent, and that a
 * failing one prints its location and aborts. The failing cases run in death-test child processes,
 * so the abort doesn't end the test program.
 */
#include "vision/visualtracking/common/visionassert.h"

#include <gtest/gtest.h>

namespace {

int evaluations = 0;

bool countedTrue() {
    ++evaluations;
    return true;
}

struct Widget {
    explicit Widget(int value) { VISION_ASSERT(value > 0); }
};

// Holds the line number of the function below, which the expected message contains; the two lines
// must stay adjacent.
const int checkLine = __LINE__ + 1;
void checkPositive(int value) { VISION_ASSERT(value > 0); }

} // namespace

TEST(VisionAssert, PassingCheckEvaluatesOnceAndWritesNothing) {
    evaluations = 0;
    testing::internal::CaptureStderr();
    VISION_ASSERT(countedTrue());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(evaluations, 1);
}

TEST(VisionAssertDeathTest, FailedCheckWritesOneLineAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole of standard error is the one line: file, line, function, expression.
    const std::string line = "^[^\n]*visionassert_test\\.cpp:" + std::to_string(checkLine) +
                             ": checkPositive: Assertion `value > 0' failed\\.\n$";
    EXPECT_DEATH(checkPositive(0), line);
}

TEST(VisionAssertDeathTest, ConstructorReportsItsClassName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Inside a constructor __func__ is the bare class name, without a qualifier.
    EXPECT_DEATH(Widget(-1), ": Widget: Assertion `value > 0' failed\\.");
}

TEST(VisionAssertDeathTest, EndsAbnormally) {
    EXPECT_EXIT(checkPositive(-3), testing::KilledBySignal(SIGABRT), "Assertion");
}

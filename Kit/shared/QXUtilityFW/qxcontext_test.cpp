/*
 * Checks how positions, errors and exceptions are raised, read back and logged through QXContext
 * and its helper types. Raising tests go through caught(), which turns a throw into a value whose
 * name, reason and user information can be inspected. Handling tests pass exceptions to QXContext
 * and read the last handled line, the running count or captured stderr. That count and the logging
 * switch are shared by the tests, so one test compares counts relatively and another puts the
 * switch back.
 */
#include "Kit/shared/QXUtilityFW/qxcontext.h"

#include <gtest/gtest.h>

namespace {

// Runs raise and returns a copy of the platform exception it throws. When nothing is thrown the
// failure is recorded without stopping the test, and an empty exception keeps the later
// expectations runnable.
platform::Exception caught(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const platform::Exception& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was raised";
    return platform::Exception("", "");
}

TEST(QXContext, RaiseCarriesThePositionAndAnEmptyReasonWithoutFormat) {
    QXWhere where("-[A b]", "/src/a.m", 12);
    auto e = caught([&] { QXContext::raiseNameFormat(where, "Name", nullptr); });
    EXPECT_EQ(e.name(), "Name");
    EXPECT_EQ(e.reason(), "");
    // Three entries: the file, line and method read back below.
    EXPECT_EQ(e.userInfo().size(), 3u);
    EXPECT_EQ(QXExceptionError::file(e), "/src/a.m");
    EXPECT_EQ(QXExceptionError::line(e), 12);
    EXPECT_EQ(QXExceptionError::method(e), "-[A b]");

    auto formatted = caught([&] { QXContext::raiseNameFormat(where, "N", "%d items of %s", 3, "x"); });
    EXPECT_EQ(formatted.reason(), "3 items of x");
}

TEST(QXContext, RaiseErrorPrefersTheErrorsOwnPosition) {
    QXWhere raiseSite("raiser", "/r/raise.m", 5);
    // An error without a position takes the raise site's and travels under "kError".
    platform::Error bare{"Domain", 7, {{"description", "went wrong"}}};
    // The error's domain becomes the exception's name and its description the reason; the code is
    // reachable only through the carried error.
    auto e = caught([&] { QXContext::raiseError(raiseSite, &bare); });
    EXPECT_EQ(e.name(), "Domain");
    EXPECT_EQ(e.reason(), "went wrong");
    EXPECT_EQ(QXExceptionError::file(e), "/r/raise.m");
    EXPECT_EQ(QXExceptionError::line(e), 5);
    platform::Error carried;
    ASSERT_TRUE(QXExceptionError::error(e, &carried));
    EXPECT_EQ(carried.code, 7);

    auto positioned =
        QXErrorWhere::errorDomainCodeLocalizedDescription(QXWhere("origin", "/o/origin.m", 99), "D", 1, "text");
    auto e2 = caught([&] { QXContext::raiseError(raiseSite, &positioned); });
    EXPECT_EQ(QXExceptionError::method(e2), "origin");
    EXPECT_EQ(QXExceptionError::line(e2), 99);
    EXPECT_EQ(QXWhere::whereFromException(e2).file(), "/o/origin.m");

    // A null error still raises, with an empty name and reason.
    auto none = caught([&] { QXContext::raiseError(raiseSite, nullptr); });
    EXPECT_EQ(none.name(), "");
    EXPECT_EQ(none.reason(), "");
}

TEST(QXContext, PositionsFromNullStringsAndMissingLines) {
    QXWhere where(nullptr, nullptr, 3);
    EXPECT_EQ(where.method(), "");
    EXPECT_EQ(where.file(), "");
    // The form is method, file and line in brackets, so two empty strings leave just the
    // separators.
    EXPECT_EQ(where.description(), ", , (3)");
    platform::Exception plain("Plain", "no position");
    EXPECT_EQ(QXExceptionError::line(plain), 0);
    EXPECT_EQ(QXErrorWhere::line(platform::Error{"D", 1, {}}), 0);
    EXPECT_EQ(QXWhereNoFile("m", 4).description(), "m (4)");
}

TEST(QXContext, HandledExceptionLinesUseTheBestPositionKnown) {
    QXWhere catchSite("catcher", "/c/dir/catch.m", 40);
    // Other tests handle exceptions too, so the count is compared with this starting value.
    auto before = QXContext::handledExceptionCount();

    // Raised by the platform: no user information, so the catch site is named.
    QXContext::handleExceptionException(catchSite, platform::Exception("NSRangeException", "index 3"));
    // The file is cut to its last path component: /c/dir/catch.m is shown as catch.m.
    EXPECT_EQ(QXContext::lastHandledExceptionLine(), "catcher [catch.m] [40] NSRangeException index 3");

    // Raised with a positioned error: the error's position, and the error appended.
    auto positioned =
        QXErrorWhere::errorDomainCodeLocalizedDescription(QXWhere("origin", "/o/origin.m", 99), "D", 1, "text");
    auto e = caught([&] { QXContext::raiseError(QXWhere("raiser", "/r/raise.m", 5), &positioned); });
    QXContext::handleExceptionException(catchSite, e);
    std::string line = QXContext::lastHandledExceptionLine();
    // rfind with position 0 is a prefix test; the text of the appended error is left open after
    // its brace.
    EXPECT_EQ(line.rfind("origin [origin.m] [99] D text {", 0), 0u) << line;

    // Two calls to handle give two counts; raising inside caught() adds none.
    EXPECT_EQ(QXContext::handledExceptionCount(), before + 2);
}

TEST(QXContext, HandledExceptionsAreWrittenOnlyWhenLoggingIsOn) {
    testing::internal::CaptureStderr();
    QXContext::handleExceptionException(QX_WHERE, platform::Exception("Quiet", "not written"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    QXContext::setLogsHandledExceptions(true);
    testing::internal::CaptureStderr();
    QXContext::handleExceptionException(QXWhere("m", "/x/f.m", 1), platform::Exception("Loud", "written"));
    std::string written = testing::internal::GetCapturedStderr();
    // Switched off before the check, because the quiet half of this test relies on logging being
    // off.
    QXContext::setLogsHandledExceptions(false);
    EXPECT_EQ(written, "m [f.m] [1] Loud written\n");
}

TEST(QXLog, WritesOnlyWhenEnabled) {
    testing::internal::CaptureStderr();
    // The first argument decides whether anything is written; a newline is added to the text.
    QXLog(0, "%s", "never");
    QXLog(1, "EOF");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "EOF\n");
}

TEST(QXContext, ErrorsWrapExceptionsAndReadBack) {
    platform::Exception e("Name", "Reason", {{"k", 1}});
    // The wrapping error takes its code and position from the arguments, while the exception
    // travels inside it and is read back below.
    auto error = QXExceptionError::errorCode(e, QXWhere("m", "/f", 8), 42);
    EXPECT_EQ(error.domain, "NSException");
    EXPECT_EQ(error.code, 42);
    EXPECT_EQ(QXErrorWhere::line(error), 8);
    platform::Exception back("", "");
    ASSERT_TRUE(QXErrorWhere::exception(error, &back));
    EXPECT_EQ(back.name(), "Name");
    EXPECT_EQ(back.reason(), "Reason");

    auto cancelled = caught([] { QXExceptionError::raiseThreadCancelledException("LMOperation"); });
    EXPECT_EQ(cancelled.name(), "LMOperation");
    EXPECT_EQ(cancelled.reason(), "Thread Cancelled");
}

} // namespace

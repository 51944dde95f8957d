/*
 * Checks the log channels from the outside: what text reaches the output stream and which events
 * reach the callbacks for a given level, flush pattern and configuration. Most cases attach a
 * string stream and a recording callback to a channel, run log statements and compare both results
 * exactly, in order. Other cases compare stream addresses to tell discarded statements from
 * enabled ones, or use a callback's reaction to log and reconfigure in the middle of a dispatch.
 * The last one lets several threads write through two channels into one stream, which works only
 * because the channels share one mutex.
 */
#include "vision/visualtracking/common/logger.h"

#include "vision/visualtracking/common/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

using namespace orvanta::vision;

namespace {

// One recorded call of onLogEvent. The strings are copies, because the message a flush passes on
// is a local of that flush and is gone once the dispatch ends.
struct Event {
    int code;
    int level;
    std::string logger;
    std::string message;
    bool operator==(const Event&) const = default;
};

// Lets the test framework print an event in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << "{" << e.code << ", " << e.level << ", " << e.logger << ", \"" << e.message << "\"}";
}

// Stores each event and then runs an optional reaction. The reaction runs inside the dispatch,
// while this thread holds the logger mutex, so whatever it logs or configures re-enters the
// logger.
class RecordingCallback : public LoggerEventCallback {
public:
    void onLogEvent(int code, int level, const std::string& loggerName, const std::string& message) override {
        events.push_back({code, level, loggerName, message});
        if (reaction)
            reaction(message);
    }
    std::vector<Event> events;
    std::function<void(const std::string&)> reaction;
};

// A fresh channel writing into a string, with a recording callback that the
// cases register at the levels they need.
class LoggerTest : public testing::Test {
protected:
    // Starts without a stream or callback, so every level below LOG_NONE is discarded until a test
    // attaches one of them. It is declared first and so destroyed last; its destructor does not
    // touch the stream or callback it still points to.
    Logger logger{"Test", 90000};
    std::ostringstream output;
    RecordingCallback callback;
};

// One row of the table below: the channel's configuration, the statement to run and the exact text
// and events it must give. With withStream false the channel gets a null stream, which turns its
// text off whatever the output level is.
struct StatementCase {
    const char* name;
    int outputLevel;
    bool withStream;
    std::vector<int> callbackLevels; // one entry of the callback per level
    std::function<void(Logger&)> statement;
    std::string expectedText;
    std::vector<Event> expectedEvents;
};

// Each flush takes the text gathered so far and strips one trailing newline, the one endl put
// there. So "abc\n" followed by endl is gathered as "abc\n\n", logged as "abc\n" and written with
// a new line end as "ERROR: abc\n\n". With endl alone the gathered "\n" becomes an empty message,
// which gives an event but no line, while a flush with nothing gathered gives neither.
TEST_F(LoggerTest, StatementsGiveTheirLinesAndEvents) {
    const std::vector<StatementCase> cases = {
        {"warning line and its event",
         3,
         true,
         {0},
         [](Logger& l) { l.getStream(LOG_WARNING, 7) << "abc " << 12 << " " << 1.5 << std::endl; },
         "WARNING: abc 12 1.5\n",
         {{7, 3, "Test", "abc 12 1.5"}}},
        {"each level has its prefix",
         0,
         true,
         {},
         [](Logger& l) {
             for (int level = LOG_DEBUG; level <= LOG_ERROR; ++level)
                 l.getStream(level, 0) << "m" << level << std::endl;
         },
         "DEBUG: m0\nSPAM: m1\nINFO: m2\nWARNING: m3\nERROR: m4\n",
         {}},
        {"levels outside 0 to 4 have no prefix",
         -5,
         true,
         {},
         [](Logger& l) {
             // The output level of -5 is what lets the -1 below through; the prefix is chosen by
             // exact level, so these three get an empty one.
             l.getStream(7, 0) << "seven" << std::endl;
             l.getStream(5, 0) << "five" << std::endl;
             l.getStream(-1, 0) << "minus one" << std::endl;
         },
         "seven\nfive\nminus one\n",
         {}},
        {"a text ending in a newline keeps it",
         3,
         true,
         {0},
         [](Logger& l) { l.getStream(LOG_ERROR, 0) << "abc\n"
                                                   << std::endl; },
         "ERROR: abc\n\n",
         {{0, 4, "Test", "abc\n"}}},
        {"endl alone: no line, an empty event",
         3,
         true,
         {0},
         [](Logger& l) { l.getStream(LOG_ERROR, 3) << std::endl; },
         "",
         {{3, 4, "Test", ""}}},
        {"two flushes give two messages with the same level and code",
         3,
         true,
         {0},
         [](Logger& l) { l.getStream(LOG_WARNING, 40005) << "one" << std::endl
                                                         << "two" << std::flush; },
         "WARNING: one\nWARNING: two\n",
         {{40005, 3, "Test", "one"}, {40005, 3, "Test", "two"}}},
        {"a flush with nothing pending gives nothing",
         3,
         true,
         {0},
         [](Logger& l) { l.getStream(LOG_WARNING, 0) << "x" << std::endl
                                                     << std::flush; },
         "WARNING: x\n",
         {{0, 3, "Test", "x"}}},
        {"text left pending becomes one message when the statement ends",
         3,
         true,
         {0},
         [](Logger& l) { l.getStream(LOG_WARNING, 1) << "no end " << 5; },
         "WARNING: no end 5\n",
         {{1, 3, "Test", "no end 5"}}},
        {"below the output level: callback only",
         3,
         true,
         {1},
         [](Logger& l) { l.getStream(LOG_INFO, 0) << "info" << std::endl; },
         "",
         {{0, 2, "Test", "info"}}},
        {"callbacks are called by their own minimum level",
         0,
         true,
         {4, 2, 3},
         [](Logger& l) { l.getStream(LOG_WARNING, 0) << "w" << std::endl; },
         "WARNING: w\n",
         {{0, 3, "Test", "w"}, {0, 3, "Test", "w"}}},
        {"without a stream the callbacks still get the message",
         0,
         false,
         {0},
         [](Logger& l) { l.getStream(LOG_ERROR, 0) << "quiet" << std::endl; },
         "",
         {{0, 4, "Test", "quiet"}}},
        {"a disabled statement gives nothing, even pending",
         3,
         true,
         {3},
         [](Logger& l) { l.getStream(LOG_INFO, 0) << "dropped" << std::endl
                                                  << "pending"; },
         "",
         {}},
        {"the channel's code is not added and not written",
         3,
         true,
         {0},
         [](Logger& l) { l.getStream(LOG_ERROR, l.getBaseCode()) << "coded" << std::endl; },
         "ERROR: coded\n",
         {{90000, 4, "Test", "coded"}}},
        {"log with a ready message, empty ones reach callbacks only",
         3,
         true,
         {0},
         [](Logger& l) {
             // log skips the check that getStream makes and the gathering of text; the message is
             // written and dispatched before the call returns.
             l.log("ready", LOG_WARNING, 2);
             l.log("", LOG_ERROR, 0);
         },
         "WARNING: ready\n",
         {{2, 3, "Test", "ready"}, {0, 4, "Test", ""}}},
    };
    for (const StatementCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new channel per case, so that no level, stream or callback carries over to the next
        // row.
        Logger channel("Test", 90000);
        std::ostringstream text;
        RecordingCallback recorder;
        channel.setOutputStream(c.withStream ? &text : nullptr);
        channel.setOutputLevel(c.outputLevel);
        // Each level adds a separate entry for the same recorder. With levels 4, 2 and 3, a
        // message of level 3 reaches the entries for 2 and 3 and is recorded twice.
        for (int level : c.callbackLevels)
            channel.addEventCallback(&recorder, level);
        // The temporary stream of a statement dies at its semicolon and passes on unflushed text
        // then, so the results are complete when this call returns.
        c.statement(channel);
        EXPECT_EQ(text.str(), c.expectedText);
        EXPECT_THAT(recorder.events, testing::ElementsAreArray(c.expectedEvents));
    }
}

// The effective level is the minimum of the callbacks' levels and, if a stream is set, the output
// level; each change works it out anew from what is left. With output level 3 and callbacks at 1
// and 0 it is 0, and removing the one at 0 brings it back to 1.
TEST_F(LoggerTest, EffectiveLevelIsTheLowestLevelAnybodyReceives) {
    EXPECT_EQ(logger.getEffectiveLevel(), LOG_NONE);
    logger.setOutputLevel(LOG_DEBUG); // no stream yet: the output level does not count
    EXPECT_EQ(logger.getEffectiveLevel(), LOG_NONE);
    logger.setOutputLevel(LOG_WARNING);
    logger.setOutputStream(&output);
    EXPECT_EQ(logger.getEffectiveLevel(), LOG_WARNING);
    logger.addEventCallback(&callback, LOG_SPAM);
    EXPECT_EQ(logger.getEffectiveLevel(), LOG_SPAM);
    RecordingCallback other;
    logger.addEventCallback(&other, LOG_DEBUG);
    EXPECT_EQ(logger.getEffectiveLevel(), LOG_DEBUG);
    logger.removeEventCallback(&other);
    EXPECT_EQ(logger.getEffectiveLevel(), LOG_SPAM);
    logger.removeEventCallback(&other); // not registered: nothing changes
    EXPECT_EQ(logger.getEffectiveLevel(), LOG_SPAM);
    logger.setOutputStream(nullptr);
    EXPECT_EQ(logger.getEffectiveLevel(), LOG_SPAM);
    logger.removeEventCallback(&callback);
    EXPECT_EQ(logger.getEffectiveLevel(), LOG_NONE);
    // Levels above LOG_NONE are taken as they are: with a stream and no callback the result is 7,
    // so even a statement of level 5 would be discarded.
    logger.setOutputLevel(7);
    logger.setOutputStream(&output);
    EXPECT_EQ(logger.getEffectiveLevel(), 7);
}

TEST_F(LoggerTest, DisabledStatementsShareOneDiscardingStream) {
    // Fresh channel: nobody listens, even an error is discarded.
    LoggerStream first = logger.getStream(LOG_ERROR, 0);
    // A different channel on the same thread: the discarding stream belongs to the thread, not to
    // the channel, so the addresses must agree.
    LoggerStream second = visualTrackingLogger.getStream(-100, 0);
    std::ostream& discarding = first << "x";
    EXPECT_EQ(&discarding, &(second << 1.0));
    EXPECT_FALSE(discarding.good());

    logger.setOutputStream(&output);
    LoggerStream enabled = logger.getStream(LOG_WARNING, 0);
    LoggerStream disabled = logger.getStream(LOG_INFO, 0);
    // Inserting an empty string yields the stream's address and leaves nothing pending, so no
    // message follows when the stream goes.
    EXPECT_NE(&(enabled << ""), &discarding);
    EXPECT_EQ(&(disabled << ""), &discarding);
    // Level 5 is enabled whenever the effective level is 5 or lower.
    LoggerStream five = logger.getStream(5, 0);
    EXPECT_NE(&(five << ""), &discarding);
}

// Whether a statement is enabled is decided once, in getStream, while the output level and the
// callbacks are read at each flush. "second" has level 3, so it falls below the new output level 4
// and gives no line, but the callback added in between receives it.
TEST_F(LoggerTest, ConfigurationOfTheMomentOfTheFlushApplies) {
    logger.setOutputStream(&output);
    LoggerStream statement = logger.getStream(LOG_WARNING, 0);
    statement << "first" << std::endl;
    logger.setOutputLevel(LOG_ERROR);
    logger.addEventCallback(&callback, LOG_DEBUG);
    statement << "second" << std::endl;
    EXPECT_EQ(output.str(), "WARNING: first\n");
    EXPECT_THAT(callback.events, testing::ElementsAre(Event{0, 3, "Test", "second"}));
}

// A callback may have several entries, each with its own minimum level, and one removal drops them
// all while the other callback's entry stays.
TEST_F(LoggerTest, CallbackAddedTwiceIsCalledTwiceAndRemovedAtOnce) {
    RecordingCallback other;
    logger.addEventCallback(&callback, LOG_DEBUG);
    logger.addEventCallback(&other, LOG_DEBUG);
    logger.addEventCallback(&callback, LOG_WARNING);
    logger.log("a", LOG_WARNING, 0);
    EXPECT_EQ(callback.events.size(), 2u);
    EXPECT_EQ(other.events.size(), 1u);
    logger.removeEventCallback(&callback);
    logger.log("b", LOG_WARNING, 0);
    EXPECT_EQ(callback.events.size(), 2u);
    EXPECT_EQ(other.events.size(), 2u);
}

TEST(LoggerChannels, FiveChannelsWithTheirNamesAndBaseCodes) {
    const std::vector<std::tuple<Logger*, std::string, int>> channels = {
        {&visualTrackingLogger, "VisualTracking", 10000}, {&graphicsLogger, "Graphics", 20000},
        {&augmentationsLogger, "Augmentations", 30000},   {&lumoraLogger, "Lumora", 40000},
        {&lumoraGraphicsLogger, "LumoraGraphics", 50000},
    };
    for (const auto& [channel, name, baseCode] : channels) {
        SCOPED_TRACE(name);
        RecordingCallback recorder;
        EXPECT_EQ(channel->getBaseCode(), baseCode);
        // The channels are global to the process, so this holds only if other tests leave them
        // without a stream or callback.
        EXPECT_EQ(channel->getEffectiveLevel(), LOG_NONE);
        channel->addEventCallback(&recorder, LOG_DEBUG);
        channel->getStream(LOG_DEBUG, baseCode + 5) << "hello" << std::endl;
        // The channel keeps a bare pointer and outlives the recorder, which dies at the end of
        // this round, so it has to be removed here.
        channel->removeEventCallback(&recorder);
        EXPECT_THAT(recorder.events, testing::ElementsAre(Event{baseCode + 5, 0, name, "hello"}));
        EXPECT_EQ(channel->getEffectiveLevel(), LOG_NONE);
    }
}

// A record made within a callback finds the mutex already held by its own thread: its line is
// written, but the dispatch is left out. The mutex is common to all channels, so this also holds
// for a record on another channel, whose callback stays silent here.
TEST_F(LoggerTest, LoggingFromACallbackWritesTheLineWithoutDispatchingAgain) {
    Logger other("Other", 80000);
    std::ostringstream otherOutput;
    other.setOutputStream(&otherOutput);
    RecordingCallback otherCallback;
    other.addEventCallback(&otherCallback, LOG_DEBUG);

    logger.setOutputStream(&output);
    logger.addEventCallback(&callback, LOG_DEBUG);
    callback.reaction = [&](const std::string& message) {
        // Without this check the event for "after" would write the nested lines a second time.
        if (message != "outer")
            return;
        logger.getStream(LOG_ERROR, 0) << "nested statement" << std::endl;
        logger.log("nested log", LOG_WARNING, 0);
        other.getStream(LOG_WARNING, 0) << "other channel"; // completed when it goes away
    };
    logger.getStream(LOG_WARNING, 0) << "outer" << std::endl;
    // Shows that normal dispatching resumes once the outer message is done.
    logger.getStream(LOG_WARNING, 0) << "after" << std::endl;

    EXPECT_EQ(output.str(), "WARNING: outer\nERROR: nested statement\nWARNING: nested log\nWARNING: after\n");
    EXPECT_EQ(otherOutput.str(), "WARNING: other channel\n");
    EXPECT_THAT(callback.events, testing::ElementsAre(Event{0, 3, "Test", "outer"}, Event{0, 3, "Test", "after"}));
    EXPECT_TRUE(otherCallback.events.empty());
}

// A dispatch walks a copy of the entries and, once the list has changed, checks that an entry is
// still registered before calling it. So "second" is skipped after its removal, and "added" is not
// in the copy. The line of the first message is written before the dispatch, so raising the output
// level to 4 in the callback affects only the next message.
TEST_F(LoggerTest, CallbacksMayChangeTheConfigurationDuringADispatch) {
    RecordingCallback second;
    RecordingCallback added;
    callback.reaction = [&](const std::string&) {
        logger.removeEventCallback(&second);
        logger.addEventCallback(&added, LOG_DEBUG);
        logger.setOutputLevel(LOG_ERROR);
    };
    logger.setOutputStream(&output);
    logger.addEventCallback(&callback, LOG_DEBUG);
    logger.addEventCallback(&second, LOG_DEBUG);
    logger.log("first", LOG_WARNING, 0);
    // The removed entry is not called any more, the added one only from the next message on.
    EXPECT_TRUE(second.events.empty());
    EXPECT_TRUE(added.events.empty());
    // Otherwise the next message would register "added" once more.
    callback.reaction = nullptr;
    logger.log("second", LOG_WARNING, 0);
    EXPECT_EQ(added.events.size(), 1u);
    EXPECT_EQ(output.str(), "WARNING: first\n");
}

// Counts overlapping calls: callbacks of all channels run one at a time.
class OverlapCallback : public LoggerEventCallback {
public:
    // fetch_add returns the count before this call, so a result other than 0 means that another
    // call is still inside. The counters are atomic so that they stay correct even if calls do
    // overlap.
    void onLogEvent(int, int, const std::string&, const std::string&) override {
        if (m_inside.fetch_add(1) != 0)
            m_overlaps.fetch_add(1);
        m_calls.fetch_add(1);
        m_inside.fetch_sub(1);
    }
    std::atomic<int> m_inside{0};
    std::atomic<int> m_overlaps{0};
    std::atomic<int> m_calls{0};
};

// Threads 0 and 2 log to one channel, 1 and 3 to the other, with a common stream and callback.
// That gives 4 * 500 = 2000 lines and as many calls.
TEST(LoggerConcurrency, LinesNeverInterleaveAndCallbacksNeverOverlap) {
    Logger first("First", 1);
    Logger second("Second", 2);
    std::ostringstream output;
    first.setOutputStream(&output);
    second.setOutputStream(&output);
    OverlapCallback callback;
    first.addEventCallback(&callback, LOG_DEBUG);
    second.addEventCallback(&callback, LOG_DEBUG);

    constexpr int threads = 4;
    constexpr int linesPerThread = 500;
    {
        // Declared in a block of its own so that the workers are gone before the output is read;
        // the counts below need all threads finished.
        std::vector<std::unique_ptr<Thread>> workers;
        // t is captured by value, as the loop goes on changing it while earlier workers may be
        // running.
        for (int t = 0; t < threads; ++t)
            workers.push_back(std::make_unique<Thread>([&, t] {
                Logger& channel = t % 2 ? second : first;
                for (int i = 0; i < linesPerThread; ++i) {
                    // The pieces gather in this statement's own buffer and reach the shared stream
                    // as one message under the mutex. The callbacks' level makes the effective
                    // level 0, so the second statement, at level -1, adds neither a line nor a
                    // call.
                    channel.getStream(LOG_ERROR, 0) << "thread " << t << " line " << i << " end" << std::endl;
                    // Disabled statements of all threads share one discarding stream.
                    channel.getStream(LOG_DEBUG - 1, 0) << "off " << i << std::endl;
                }
            }));
    }
    std::istringstream lines(output.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // The pattern must match the whole line, so two lines run together or a torn one would
        // fail.
        EXPECT_THAT(line, testing::MatchesRegex("ERROR: thread [0-9] line [0-9]+ end")) << line;
    }
    EXPECT_EQ(count, threads * linesPerThread);
    EXPECT_EQ(callback.m_calls.load(), threads * linesPerThread);
    EXPECT_EQ(callback.m_overlaps.load(), 0);
}

} // namespace

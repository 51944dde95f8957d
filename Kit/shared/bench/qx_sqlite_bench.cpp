// 100,000 inserts with typed parameters in one transaction, through the statement cache.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "Kit/shared/QXSQLiteFW/qxsqliteconnection.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

// Each iteration fills a new, empty database; creating the file and table and closing the
// connection are kept out of the time.
void BM_InsertsInOneTransaction(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    platform::testing::TemporaryDirectory dir;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The run number gives each iteration its own file in the temporary directory: bench0.db,
        // then bench1.db.
        auto connection = QXSQLiteConnection::connectionWithDatabasePath(dir / ("bench" + std::to_string(run++) + ".db"));
        if (!connection->open() ||
            !connection->executeStatement("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, value REAL, data BLOB);")) {
            state.SkipWithError("cannot create the database");
            return;
        }
        state.ResumeTiming();
        connection->startTransactionName(nullptr, "bench");
        // The SQL text is the same for each row, which is what lets a cached statement be used
        // again. The id is left out, so SQLite assigns it.
        for (int i = 0; i < rows; ++i)
            connection->executeStatementParameters("INSERT INTO t (name, value, data) VALUES (?, ?, ?);",
                                                   QXSQLField::fieldWithString("row " + std::to_string(i)),
                                                   QXSQLField::fieldWithDouble(i * 0.5),
                                                   QXSQLField::fieldWithData(QXBytes(16, static_cast<std::uint8_t>(i))));
        if (!connection->commitTransaction())
            state.SkipWithError("commit failed");
        // The commit above is still timed. The timer must run again before the iteration ends,
        // because the next one begins by pausing it.
        state.PauseTiming();
        connection->close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_InsertsInOneTransaction)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

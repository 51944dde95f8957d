// Upgrading a version-9 local database with 10,000 rows in each of its tables to the current schema.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/testsupport/schemahistory.h"

namespace {

// The source database is written once and copied for each iteration, so every upgrade starts from
// the same file.
void BM_UpgradeVersion9(benchmark::State& state) {
    auto folder = std::filesystem::temp_directory_path() / "lm_database_bench";
    std::filesystem::create_directories(folder);
    std::string source = (folder / "v9.db").string();
    std::string error;
    if (!lmtest::writeDatabaseAtVersion(source, 9, static_cast<int>(state.range(0)), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::string work = (folder / "work.db").string();
    for (auto _ : state) {
        state.PauseTiming();
        // copy_file throws if work.db is still there, and leftover SQLite side files would not
        // belong to the new copy. Removing a file that does not exist is no error, so the first
        // pass works too.
        for (const char* suffix : {"", "-wal", "-shm", ".backup"})
            std::filesystem::remove(work + suffix);
        std::filesystem::copy_file(source, work);
        state.ResumeTiming();
        LMDatabase database(work);
        if (!database.open())
            state.SkipWithError("upgrade failed");
    }
    std::filesystem::remove_all(folder);
}
// Measures wall-clock time, so waiting for the disk counts as well as CPU time.
BENCHMARK(BM_UpgradeVersion9)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

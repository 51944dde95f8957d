// Cold start of the application to its camera screen, as lumora-app starts it, on a display of its own: the host
// window and splash, the kit view controller, the data manager opening its database and building the engine, the
// root's start video played to its end, the camera screen presented. The device's files are kept from a first,
// unmeasured launch (the first run also trains or reads the service's models and creates the database), as a
// person's second start. Run by hand: build/tools/lumoraapp/lumoraapp_bench. The content is the demo seed when
// build/contentservice-demo-cache holds its models (scripts/demo.sh trains them), else the tests' seed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "Kit/LumoraKit/Controllers/Hints/lmwindow.h"
#include "Kit/LumoraKit/Controllers/Root/lmrootviewcontroller.h"
#include "Kit/LumoraKit/Kernel/lkviewcontroller-private.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "app/appdelegate.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "tools/contentservice/seed.h"
#include "tools/lumoraapp/appsetup.h"

namespace {

using platform::ui::Toolkit;

const bool kSilentAudioForBench = (setenv("ALSOFT_DRIVERS", "null", 0), true);

std::shared_ptr<LMRootViewController> root() {
    auto kit = std::dynamic_pointer_cast<LKViewControllerPrivate>(LMWindow::defaultWindow()->rootViewController());
    return kit ? LKKitRootController(kit->rootViewController()) : nullptr;
}

// One launch until the camera screen shows; the seconds to the data manager's load and to the camera screen.
bool launchOnce(double& loaded, double& presented) {
    const double start = platform::steadySeconds();
    AppDelegate app;
    app.applicationDidFinishLaunchingWithOptions();
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    loaded = presented = -1;
    const bool ok = Toolkit::pumpUntil(
        [&] {
            auto manager = LKDataManager::sharedDataManager();
            if (loaded < 0 && manager && manager->fullyLoaded())
                loaded = platform::steadySeconds() - start;
            auto current = root();
            if (current && current->trackingController() &&
                current->presentedViewController() == current->trackingController()) {
                presented = platform::steadySeconds() - start;
                return true;
            }
            return false;
        },
        120);
    if (auto kit = std::dynamic_pointer_cast<LKViewController>(LMWindow::defaultWindow()->rootViewController()))
        kit->dismiss();
    LKDataManager::closeShared();
    LMWindow::cleanupDefaultWindow();
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    return ok;
}

void BM_ColdStartToCameraScreen(benchmark::State& state) {
    std::string error;
    if (!platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    platform::Bundle::mainBundle().setResourcePath(LUMORA_APP_RESOURCES);
    const bool demo = std::filesystem::exists(std::string(LUMORA_BUILD_DIR) + "/contentservice-demo-cache");
    auto seed = demo ? lumora::contentservice::demoSeedOptions() : lumora::contentservice::testSeedOptions();
    seed.cacheDirectory = std::string(LUMORA_BUILD_DIR) + (demo ? "/contentservice-demo-cache" : "/contentservice-cache");
    lumora::app::EmbeddedService service(seed);
    lmtest::TestRoot device("coldstart-bench");
    lumora::app::KitConfiguration configuration(service.settings(), 51.5, -0.12);
    LMSettings::setIsNotFirstLaunch(true); // as lumora-app --skip-guide: the splash, not the guide
    double loaded = 0, presented = 0;
    if (!launchOnce(loaded, presented)) {
        state.SkipWithError("the first launch never showed the camera screen");
        return;
    }
    double loadedSum = 0;
    for (auto _ : state) {
        if (!launchOnce(loaded, presented)) {
            state.SkipWithError("the camera screen never showed");
            return;
        }
        state.SetIterationTime(presented);
        loadedSum += loaded;
    }
    state.counters["loaded_s"] = benchmark::Counter(loadedSum, benchmark::Counter::kAvgIterations);
    state.SetLabel(demo ? "demo seed" : "tests' seed");
}
BENCHMARK(BM_ColdStartToCameraScreen)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

// lumora-app: the application a person runs. See appHelpText() in appsetup.cpp for the options.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controllers/Hints/lmwindow.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Kernel/lkviewcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "app/appdelegate.h"
#include "app/maincontroller.h"
#include "platform/foundation/application.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/userdefaults.h"
#include "platform/media/capturesession.h"
#include "platform/ui/window.h"
#include "tools/contentservice/seed.h"
#include "tools/lumoraapp/appsetup.h"
#include "tools/modelbuilder/toolfiles.h"

namespace {

// Runs one whole session of the app: it reads the options, takes a lock on the data folder,
// settles which content service to use, starts the toolkit loop and tears everything down after
// it. The order of the locals in main() matters, because they are destroyed in reverse: the
// configuration goes before the service in the process, and the instance lock goes last. The
// toolkit loop ends through Toolkit::stop(), reached from the kit's close callback, a closed
// window or the run timer, so that main() can still clean up.
constexpr const char* kTool = "lumora-app";

// What the kit tells the host: said on standard error and, where a person should see it, in a talk bubble.
class Host : public LKViewControllerDelegate {
public:
    void lumoraViewControllerDidFailWithError(LKViewController&, const platform::Error& error) override {
        const std::string text = error.localizedDescription();
        std::fprintf(stderr, "%s: %s\n", kTool, text.c_str());
        LMTalkBubble::showTalkBubble(text);
    }
    // Stopping the loop instead of exiting lets LumoraApplicationMain() return, so the teardown at
    // the end of main() still runs.
    void lumoraViewControllerDidClose(LKViewController&) override { platform::ui::Toolkit::stop(); }
};

} // namespace

int main(int argc, char** argv) {
    using namespace lumora::app;
    // Asked before parsing, so help is printed even when the other arguments would be refused.
    if (lumora::tools::askedForHelp(argc, argv)) {
        std::fputs(appHelpText().c_str(), stdout);
        return lumora::tools::kExitHandled;
    }
    AppOptions options;
    try {
        // Parsed in a try of its own, so a usage error gets reportUsageError()'s exit status and
        // not the general failure below.
        options = parseAppOptions(argc, argv);
    } catch (const lumora::tools::UsageError& e) {
        return lumora::tools::reportUsageError(kTool, e.what());
    }
    try {
        // Set first because the demo picture's path further down is built from resourcePath().
        platform::Bundle::mainBundle().setResourcePath(options.resourceDirectory.empty() ? LUMORA_APP_RESOURCES
                                                                                          : options.resourceDirectory);
        std::string why;
        const std::string dataFolder = LMResourceManager::appSupportDir();
        // A null lock means refusal, with the reason in why. The lock is held until this try block
        // ends, so a second start on the same folder quits before it opens the database.
        auto lock = InstanceLock::acquire(dataFolder + "/lumora-app.lock", &why);
        if (!lock) {
            std::fprintf(stderr, "%s: %s; quitting without touching its files\n", kTool, why.c_str());
            return lumora::tools::kExitFailed;
        }
        if (!options.pngDirectory.empty())
            lumora::tools::prepareOutputFolder(options.pngDirectory);
        // A camera or video named but not there is the person's mistake: said before anything starts.
        std::error_code ec;
        // The error_code overload does not throw: a missing path, a folder or a failed lookup all
        // give false and end in the one message below.
        if (!options.videoFile.empty() && !std::filesystem::is_regular_file(options.videoFile, ec))
            throw std::runtime_error("cannot read " + options.videoFile + ": no such file");
        // A camera must be a character device such as /dev/video0; an ordinary file is refused
        // here and belongs in videoFile.
        if (!options.cameraDevice.empty() && !std::filesystem::is_character_file(options.cameraDevice, ec))
            throw std::runtime_error("no camera at " + options.cameraDevice + ": not a video device");
        // Stays null for a configured service, and the later branches test it to tell the two
        // cases apart.
        std::unique_ptr<EmbeddedService> embedded;
        ServiceSettings settings;
        if (options.serviceDomain.empty()) {
            std::fprintf(stderr, "%s: starting the demo content service in this process (models cached in %s)\n",
                         kTool, (userCacheFolder() + "/contentd").c_str());
            embedded = std::make_unique<EmbeddedService>(
                EmbeddedService::demoSeedIn(userCacheFolder(), [](int done, int total) {
                    // Reports every tenth model and the last one: with 25 models, lines come at
                    // 10, 20 and 25.
                    if (done == total || done % 10 == 0)
                        std::fprintf(stderr, "%s: content service: %d of %d trigger models ready\n", kTool, done,
                                     total);
                }),
                0,
                EmbeddedService::DemoPicture{platform::Bundle::mainBundle().resourcePath() + "/demo-picture.png",
                                             userCacheFolder() + "/contentd", options.latitude, options.longitude},
                userCacheFolder() + "/service");
            settings = embedded->settings();
        } else {
            settings = readServiceSettings(options);
        }

        // The phone's files for the service in the process are kept beside it in the cache, apart from those of a
        // configured service; they start afresh with it (what a device kept of another service would fail its
        // signature checks and hold a user it does not know). The lock above stays on the real data folder.
        if (embedded) {
            const std::string device = userCacheFolder() + "/demo-device";
            if (embedded->startedAfresh()) {
                // Failure to remove is ignored, and a folder that does not exist yet is no error.
                std::error_code ignored;
                std::filesystem::remove_all(device, ignored);
            }
            lumora::tools::prepareOutputFolder(device);
            // The 1 replaces a value the person already had. It must be set before the app
            // launches, since the data manager opens its database under this folder.
            setenv("XDG_DATA_HOME", device.c_str(), 1);
        }

        // The camera the flag names, for this run only.
        auto& defaults = *platform::UserDefaults::standardUserDefaults();
        // Kept so the stored choice can be put back after the run; null means there was none.
        const nlohmann::json previousCamera = defaults.objectForKey(platform::media::CaptureDevice::kVideoDeviceDefaultsKey);
        // If both are set, the camera device wins over the video file.
        const std::string camera = !options.cameraDevice.empty() ? options.cameraDevice : options.videoFile;
        if (!camera.empty())
            defaults.setObjectForKey(camera, platform::media::CaptureDevice::kVideoDeviceDefaultsKey);

        // Must live for the whole run: once it is destroyed, new maps have no tile source.
        KitConfiguration configuration(settings, options.latitude, options.longitude);
        // Only ever sets the flag to true; without the option the stored value decides whether the
        // guide shows.
        if (options.skipGuide)
            LMSettings::setIsNotFirstLaunch(true);

        auto host = std::make_shared<Host>();
        // The observer's copy of the pointer keeps the host alive. It is registered before the
        // launch, which is when the kit appears.
        MainController::setLaunchObserver([host](LKViewController& kit) { kit.setDelegate(host); });
        if (!embedded)
            probeService(settings, [](std::optional<std::string> problem) {
                // No value means the service answered properly. A problem is only reported, and
                // the run goes on with stored content.
                if (!problem)
                    return;
                std::fprintf(stderr, "%s: %s\n", kTool, problem->c_str());
                LMTalkBubble::showTalkBubble(*problem);
            });

        std::unique_ptr<ScreenRecorder> recorder;
        if (!options.pngDirectory.empty())
            recorder = std::make_unique<ScreenRecorder>(options.pngDirectory);
        // Repeats because the windows may not exist yet or may be replaced later. A handler
        // already present is left alone, which also covers both pointers naming the same window.
        auto ticker = platform::Timer::scheduledTimerWithTimeInterval(0.1, true, [&recorder](platform::Timer&) {
            // Closing either window ends the run.
            for (platform::ui::Window* window :
                 {platform::ui::Window::keyWindow(), static_cast<platform::ui::Window*>(LMWindow::defaultWindow().get())})
                if (window && !window->onClose)
                    window->onClose = [] { platform::ui::Toolkit::stop(); };
            if (recorder)
                recorder->tick();
        });
        std::shared_ptr<platform::Timer> stopper;
        // With zero or less there is no timer, and the run lasts until something else stops the
        // loop.
        if (options.runSeconds > 0)
            stopper = platform::Timer::scheduledTimerWithTimeInterval(options.runSeconds, false, [&recorder](platform::Timer&) {
                if (recorder)
                    recorder->finish();
                platform::ui::Toolkit::stop();
            });

        AppDelegate app;
        const int status = LumoraApplicationMain(app);
        // The timer callbacks hold a reference to the local recorder, so they are stopped before
        // its results are read and the teardown begins.
        ticker->invalidate();
        if (stopper)
            stopper->invalidate();
        if (recorder)
            for (const auto& name : recorder->written())
                std::printf("%s/%s.png\n", options.pngDirectory.c_str(), name.c_str());
        // The kit and its data manager end before the service they talk to.
        if (auto kit = std::dynamic_pointer_cast<LKViewController>(LMWindow::defaultWindow()->rootViewController()))
            kit->dismiss();
        LKDataManager::closeShared();
        if (!camera.empty()) {
            // A key that was absent before is removed again, not stored as null.
            if (!previousCamera.is_null())
                defaults.setObjectForKey(previousCamera, platform::media::CaptureDevice::kVideoDeviceDefaultsKey);
            else
                defaults.removeObjectForKey(platform::media::CaptureDevice::kVideoDeviceDefaultsKey);
        }
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", kTool, error.what());
        return lumora::tools::kExitFailed;
    }
}

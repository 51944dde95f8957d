/*
 * Carries changes and lookups from the data layer to the tracker's content stores, and writes
 * files for them. Store operations check for a tracker first, then for an input of the expected
 * type, and end by setting one output: the result, the input handed on, or an error. Changes to
 * the stores go through a collector that turns exceptions into a list, so one bad item does not
 * hold up the others. The file operations need no tracker and make the parent folder before they
 * write.
 */
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackeroperations.h"

#include <filesystem>
#include <functional>

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/files.h"

// Errors of both domains carry code 0, so the domain is what tells them apart.
const char* const kLMNimboNotFoundDomain = "Nimbo not found";
const char* const kLMTrackerNotLoadedDomain = "Tracker not loaded";

namespace {

// Runs one store call; what it raises is noted against the item and the rest go on.
class StoreFailures {
public:
    // Catches per call, so a batch continues after a failing item. The failure is both logged and
    // kept as call, id and reason, in the order the calls were made.
    void run(const char* what, const std::string& id, const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            QXLog(0, "Tracker store %s of %s failed: %s", what, id.c_str(), e.what());
            m_failures.push_back({{"call", what}, {"id", id}, {"reason", e.what()}});
        }
    }
    // The input when every call went through, else an error listing the failed items.
    std::any outputFor(const std::string& domain, std::any input) const {
        // A single failure is enough to replace the input with the error, even though the other
        // items were stored.
        if (m_failures.empty())
            return input;
        return platform::Error{domain, 0, {{"failures", m_failures}}};
    }

private:
    nlohmann::json m_failures = nlohmann::json::array();
};

// The id is used only for reporting: an item without one still reaches the store and would be
// listed under an empty id.
std::string idOf(const std::optional<std::string>& id) { return id.value_or(""); }

// Before the engine is loaded nothing can be stored: the caller hears so rather than believing it was.
platform::Error trackerNotLoaded() { return platform::Error{kLMTrackerNotLoadedDomain, 0, nlohmann::json::object()}; }

// Makes the folder that will hold path, with its missing ancestors: "a/b/data.bin" needs "a/b",
// while a bare "data.bin" has no parent and succeeds without touching the disk. The returned error
// means something only when ok comes back false.
platform::Error parentFolderFor(const std::string& path, bool* ok) {
    platform::Error error;
    std::string parent = std::filesystem::path(path).parent_path().string();
    *ok = parent.empty() ||
          platform::FileManager::defaultManager().createDirectoryAtPath(parent, true, &error);
    return error;
}

} // namespace

void LMTrackerOpPutNimbo::arMain() {
    auto tracker = this->tracker();
    const auto* input = std::any_cast<LMTrackerPutNimboInput>(&this->input());
    // Tested before the input, so a missing tracker is reported whatever the input holds.
    if (!tracker) {
        setOutput(trackerNotLoaded());
        return;
    }
    // The pointer form of any_cast gives null for another type or an empty input instead of
    // throwing. Such an input is handed on unchanged and no store is touched.
    if (!input) {
        setOutput(this->input());
        return;
    }
    StoreFailures failures;
    // Null entries, and nimbos without a nimboObject, are skipped and do not count as failures.
    for (const auto& nimbo : input->nimbos)
        if (nimbo && nimbo->nimboObject)
            failures.run("addNimbo", idOf(nimbo->uuid), [&] { tracker->addNimbo(*nimbo->nimboObject); });
    for (const auto& trigger : input->triggers)
        if (trigger)
            failures.run("addModel", idOf(trigger->uuid), [&] { tracker->addModel(*trigger); });
    for (const auto& overlay : input->overlays)
        if (overlay)
            failures.run("addOverlay", idOf(overlay->uuid), [&] { tracker->addOverlay(*overlay); });
    // Deletions follow all additions, so an id that is both sent and deleted in one input ends up
    // deleted.
    for (const auto& id : input->deletedNimbos)
        failures.run("deleteNimbo", id, [&] { tracker->deleteNimbo(id); });
    for (const auto& id : input->deletedTriggers)
        failures.run("deleteWorld", id, [&] { tracker->deleteWorld(id); });
    for (const auto& id : input->deletedOverlays)
        failures.run("deleteOverlay", id, [&] { tracker->deleteOverlay(id); });
    setOutput(failures.outputFor(className(), this->input()));
}

void LMTrackerOpPutOverlay::arMain() {
    auto tracker = this->tracker();
    const auto* input = std::any_cast<LMTrackerPutOverlayInput>(&this->input());
    if (!tracker) {
        setOutput(trackerNotLoaded());
        return;
    }
    if (!input) {
        setOutput(this->input());
        return;
    }
    // Overlays follow the same order as in the nimbo operation: additions first, so a deletion of
    // the same id wins.
    StoreFailures failures;
    for (const auto& overlay : input->overlays)
        if (overlay)
            failures.run("addOverlay", idOf(overlay->uuid), [&] { tracker->addOverlay(*overlay); });
    for (const auto& id : input->deletedOverlays)
        failures.run("deleteOverlay", id, [&] { tracker->deleteOverlay(id); });
    setOutput(failures.outputFor(className(), this->input()));
}

void LMTrackerOpGetNimbos::arMain() {
    auto tracker = this->tracker();
    if (!tracker) {
        setOutput(trackerNotLoaded());
        return;
    }
    LMTrackerNimbos nimbos;
    // An input that is not a list of ids leaves the result empty, and the output is then an empty
    // list rather than an error.
    if (const auto* ids = std::any_cast<std::vector<std::string>>(&input())) {
        for (const auto& id : *ids) {
            auto nimbo = tracker->getNimboWithId(id);
            if (!nimbo) {
                // One unknown id fails the whole lookup: the nimbos gathered so far are dropped
                // and later ids are not looked up.
                setOutput(platform::Error{kLMNimboNotFoundDomain, 0, {{"nimboId", id}}});
                return;
            }
            nimbos.push_back(std::move(nimbo));
        }
    }
    setOutput(std::move(nimbos));
}

void LMTrackerOpGetLinksWithAugDataId::arMain() {
    auto tracker = this->tracker();
    const auto* overlayId = std::any_cast<std::string>(&input());
    if (!tracker) {
        setOutput(trackerNotLoaded());
        return;
    }
    // Without an overlay id the output is an empty std::any, which is different from an empty list
    // of nimbos.
    if (!overlayId) {
        setOutput(std::any{});
        return;
    }
    setOutput(tracker->getNimbosWithOverlayId(*overlayId));
}

void LMTrackerOpInvalidateCachedNimbos::arMain() {
    auto tracker = this->tracker();
    const auto* ids = std::any_cast<std::vector<std::string>>(&input());
    if (!tracker) {
        setOutput(trackerNotLoaded());
        return;
    }
    if (ids) {
        StoreFailures failures;
        for (const auto& id : *ids)
            failures.run("invalidateCacheForNimbo", id, [&] { tracker->invalidateCacheForNimbo(id); });
        setOutput(failures.outputFor(className(), input()));
        return;
    }
    // Reached only when the input was not a list of ids; it is handed on as it came.
    setOutput(input());
}

void LMTrackerOpCopyFile::arMain() {
    const auto* input = std::any_cast<LMTrackerCopyFileInput>(&this->input());
    if (!input) {
        setOutput(platform::Error{className(), 0, {{"description", "no paths given"}}});
        return;
    }
    bool ok = false;
    platform::Error error = parentFolderFor(input->toPath, &ok);
    if (!ok) {
        setOutput(error);
        return;
    }
    QXLog(0, "Starting copy from %s to %s", input->fromPath.c_str(), input->toPath.c_str());
    ok = platform::FileManager::defaultManager().copyItemAtPath(input->fromPath, input->toPath, &error);
    // Logged after a failed copy as well; the outcome is in the output.
    QXLog(0, "Finished copy from %s to %s", input->fromPath.c_str(), input->toPath.c_str());
    // An empty output means success.
    setOutput(ok ? std::any{} : std::any(error));
}

void LMTrackerOpWriteData::arMain() {
    const auto* input = std::any_cast<LMTrackerWriteDataInput>(&this->input());
    if (!input) {
        setOutput(platform::Error{className(), 0, {{"description", "no data given"}}});
        return;
    }
    bool ok = false;
    platform::Error error = parentFolderFor(input->path, &ok);
    if (!ok) {
        setOutput(error);
        return;
    }
    // Mode 0644 lets the owner write and everyone else only read.
    ok = platform::writeFileAtomically(input->path, input->data, 0644, &error);
    setOutput(ok ? std::any{} : std::any(error));
}

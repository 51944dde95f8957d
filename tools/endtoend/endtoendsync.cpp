/*
 * Builds the action that fetches triggers and nimbos near a place over HTTP and stores them
 * through the tracker. Its three operations are added in the order they depend on: the fetch, a
 * converter, then the tracker's put. Results are chained from one to the next, and the converter
 * sits in the middle because the service's reply and the put's input are different types.
 */
#include "tools/endtoend/endtoendsync.h"

#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"

namespace lumora::tools {

namespace {

// The service's answer as the tracker's put: the nimbos with their links, the triggers with their model data.
class SyncReplyToTrackerInput : public LMDBOperation {
public:
    std::string className() const override { return "SyncReplyToTrackerInput"; }
    void arMain() override {
        // The pointer form of any_cast gives null on a type mismatch instead of throwing, so an
        // input of another type, like a null reply, is passed on unchanged.
        const auto* reply = std::any_cast<std::shared_ptr<LMTriggersAndNimbos>>(&input());
        if (!reply || !*reply) {
            setOutput(input());
            return;
        }
        LMTrackerPutNimboInput put;
        put.nimbos = (*reply)->nimbos;
        put.triggers = (*reply)->triggerDocs;
        put.overlays = (*reply)->overlays;
        // The deletion lists are optional in the reply; an absent one becomes an empty list.
        put.deletedNimbos = (*reply)->deletedNimbos.value_or(std::vector<std::string>{});
        put.deletedTriggers = (*reply)->deletedTriggers.value_or(std::vector<std::string>{});
        put.deletedOverlays = (*reply)->deletedOverlays.value_or(std::vector<std::string>{});
        setOutput(put);
    }
};

class NimboSync : public LMActionPlus {
public:
    using LMActionPlus::LMActionPlus;
    std::string className() const override { return "LMActionSyncTriggersAndNimbos"; }
    bool isNetworkConnectionRequired() const override { return true; }
};

} // namespace

std::shared_ptr<LKAction> makeNimboSync(LKDataManager& /*manager*/, const LKLocation& place, double metres) {
    auto action = std::make_shared<NimboSync>();
    // Only the fetch is given an input here, so the two operations after it rely on this chaining.
    action->setAutochainResults(true);
    auto fetch = LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsGetTriggersAndNimbos);
    fetch->setInput(LMDictionary{{"location", place},
                                 {"distance", metres},
                                 {"limit", 20},
                                 {"getNimboDocs", true},
                                 {"includeSupers", false}});
    action->addOp(fetch);
    action->addOp(std::make_shared<SyncReplyToTrackerInput>());
    action->addOp(std::make_shared<LMTrackerOpPutNimbo>());
    return action;
}

} // namespace lumora::tools

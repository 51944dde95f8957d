#pragma once
// The operations behind usage and error events: storing one, reading them all, writing the repeat counts of
// duplicate errors, deleting the sent ones (database queue), and the two uploads, commands 30 and 46 (HTTP).
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"

using LMLoggedEvents = std::vector<LMLoggedEventPointer>;
using LMErrorRepeatCounts = std::map<std::int32_t, std::int32_t>; // event type -> count

// Stores its event ("Post Usage Event"); no output.
class LMPostUsageDbOp : public LMDBCodedOperation {
public:
    static std::shared_ptr<LMPostUsageDbOp> postUsageDbOpWithLoggedEvent(LMLoggedEventPointer event);
    void arMain() override;
    std::string className() const override { return "LMPostUsageDbOp"; }
    LMLoggedEventPointer loggedEvent;
};

// Every stored event, oldest first (LMLoggedEvents).
class LMSendUsageGetFromDbOp : public LMDBCodedOperation {
public:
    static std::shared_ptr<LMSendUsageGetFromDbOp> sendUsagesGetFromDbOp() {
        return std::make_shared<LMSendUsageGetFromDbOp>();
    }
    void arMain() override;
    std::string className() const override { return "LMSendUsageGetFromDbOp"; }
};

// Deletes the rows of its events ("Delete Usage Events"); no output.
class LMSendUsageDeleteFromDbOp : public LMDBCodedOperation {
public:
    static std::shared_ptr<LMSendUsageDeleteFromDbOp> sendUsagesDeleteFromDbOpWithLoggedEvents(LMLoggedEvents events);
    void arMain() override;
    std::string className() const override { return "LMSendUsageDeleteFromDbOp"; }
    LMLoggedEvents loggedEvents;
};

// Writes each count into the newest stored error of its type ("Update error repeat counts"); no output.
class LMUpdateErrorEventRepeatCountsDbOp : public LMDBCodedOperation {
public:
    static std::shared_ptr<LMUpdateErrorEventRepeatCountsDbOp>
    updateErrorEventRepeatCountsDbOpWithRepeatCountsDict(LMErrorRepeatCounts counts);
    void arMain() override;
    std::string className() const override { return "LMUpdateErrorEventRepeatCountsDbOp"; }
    LMErrorRepeatCounts repeatCountsDict;
};

// The array of the events' upload forms as JSON.
nlohmann::json LMUploadFormOfEvents(const LMLoggedEvents& events);

// Command 30: the usage events in form field "data"; no result on success.
class LMSendUsageHTTPOp : public LMHTTPOperation {
public:
    static std::shared_ptr<LMSendUsageHTTPOp> sendUsageHttpOpWithEvents(LMLoggedEvents events);
    std::string className() const override { return "LMSendUsageHTTPOp"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    LMLoggedEvents usageEvents;
};

// Command 46: the same for error events.
class LMSendErrorHTTPOp : public LMHTTPOperation {
public:
    static std::shared_ptr<LMSendErrorHTTPOp> sendErrorHttpOpWithEvents(LMLoggedEvents events);
    std::string className() const override { return "LMSendErrorHTTPOp"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    LMLoggedEvents errorEvents;
};

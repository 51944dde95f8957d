/*
 * Moves usage and error events between memory, the database and the upload service. Factories hand
 * each operation its events or counts before it is queued, and arMain or the service call uses
 * them later. Database work runs as a callback given to the base class, which supplies the open
 * database and turns the callback's result into the output. Both uploads share one conversion to
 * JSON and differ in the service method they call.
 */
#include "Kit/shared/LMTracker/DataManagement/Operations/lmusageoperations.h"

std::shared_ptr<LMPostUsageDbOp> LMPostUsageDbOp::postUsageDbOpWithLoggedEvent(LMLoggedEventPointer event) {
    auto op = std::make_shared<LMPostUsageDbOp>();
    op->loggedEvent = std::move(event);
    return op;
}

void LMPostUsageDbOp::arMain() {
    runWritesNamed("Post Usage Event", [this](LMDatabase& database) {
        database.insertLoggedEvent(loggedEvent);
        // An empty result is the success case; a failed insert comes out as the operation's error
        // instead.
        return std::any();
    });
}

void LMSendUsageGetFromDbOp::arMain() {
    runRead([](LMDatabase& database) { return std::any(database.getAllLoggedEvents()); }, true);
}

std::shared_ptr<LMSendUsageDeleteFromDbOp> LMSendUsageDeleteFromDbOp::sendUsagesDeleteFromDbOpWithLoggedEvents(
    LMLoggedEvents events) {
    auto op = std::make_shared<LMSendUsageDeleteFromDbOp>();
    op->loggedEvents = std::move(events);
    return op;
}

void LMSendUsageDeleteFromDbOp::arMain() {
    runWritesNamed("Delete Usage Events", [this](LMDatabase& database) {
        database.removeLoggedEvents(loggedEvents);
        return std::any();
    });
}

std::shared_ptr<LMUpdateErrorEventRepeatCountsDbOp>
LMUpdateErrorEventRepeatCountsDbOp::updateErrorEventRepeatCountsDbOpWithRepeatCountsDict(LMErrorRepeatCounts counts) {
    auto op = std::make_shared<LMUpdateErrorEventRepeatCountsDbOp>();
    op->repeatCountsDict = std::move(counts);
    return op;
}

void LMUpdateErrorEventRepeatCountsDbOp::arMain() {
    runWritesNamed("Update error repeat counts", [this](LMDatabase& database) {
        // The counts are keyed by event type, so one run carries at most one count for each type.
        database.updateRepeatCountsForErrorEvents(repeatCountsDict);
        return std::any();
    });
}

nlohmann::json LMUploadFormOfEvents(const LMLoggedEvents& events) {
    // Starts as an array because a default JSON value is null: with no events the upload form is
    // [] and not null.
    nlohmann::json forms = nlohmann::json::array();
    // Null events are left out, so the array can be shorter than the list; the rest keep their
    // order.
    for (const auto& event : events)
        if (event)
            forms.push_back(event->proxyForJson());
    return forms;
}

std::shared_ptr<LMSendUsageHTTPOp> LMSendUsageHTTPOp::sendUsageHttpOpWithEvents(LMLoggedEvents events) {
    auto op = std::make_shared<LMSendUsageHTTPOp>();
    op->usageEvents = std::move(events);
    return op;
}

std::shared_ptr<LMHTTPServiceCall> LMSendUsageHTTPOp::useServiceWithDelegateTuple(LMHTTPService& service,
                                                                                std::shared_ptr<QXDelegateTuple> tuple) {
    // The JSON is built when the service is called, from the events the operation holds at that
    // moment.
    return service.sendUsageEventsDelegateTuple(LMUploadFormOfEvents(usageEvents), std::move(tuple));
}

std::shared_ptr<LMSendErrorHTTPOp> LMSendErrorHTTPOp::sendErrorHttpOpWithEvents(LMLoggedEvents events) {
    auto op = std::make_shared<LMSendErrorHTTPOp>();
    op->errorEvents = std::move(events);
    return op;
}

std::shared_ptr<LMHTTPServiceCall> LMSendErrorHTTPOp::useServiceWithDelegateTuple(LMHTTPService& service,
                                                                                std::shared_ptr<QXDelegateTuple> tuple) {
    return service.sendErrorEventsDelegateTuple(LMUploadFormOfEvents(errorEvents), std::move(tuple));
}

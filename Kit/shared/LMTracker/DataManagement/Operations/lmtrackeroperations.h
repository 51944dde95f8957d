#pragma once
// Tracker operations: the only way actions change the tracker's content stores, one at a time on the tracker
// queue, plus two that write files for the stores' use.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmoperation.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackercontentstores.h"

// Inputs and outputs of the tracker operations.
struct LMTrackerPutNimboInput {
    std::vector<std::shared_ptr<LKNimbo>> nimbos;
    std::vector<std::shared_ptr<LKTrigger>> triggers;
    std::vector<std::shared_ptr<LKOverlay>> overlays;
    std::vector<std::string> deletedNimbos;
    std::vector<std::string> deletedTriggers;
    std::vector<std::string> deletedOverlays;
};
struct LMTrackerPutOverlayInput {
    std::vector<std::shared_ptr<LKOverlay>> overlays;
    std::vector<std::string> deletedOverlays;
};
struct LMTrackerCopyFileInput {
    std::string fromPath;
    std::string toPath;
};
struct LMTrackerWriteDataInput {
    std::vector<std::uint8_t> data;
    std::string path;
};
using LMTrackerNimbos = std::vector<std::shared_ptr<LMNimbo>>;

extern const char* const kLMNimboNotFoundDomain;    // "Nimbo not found"
extern const char* const kLMTrackerNotLoadedDomain; // "Tracker not loaded": the store operations fail with it until
                                                    // the engine is loaded

// Input LMTrackerPutNimboInput: all additions (nimbos, triggers, overlays), then all deletions; output the input.
// A store that raises does not stop the rest: the failed items come back together as one error.
class LMTrackerOpPutNimbo : public LMTrackerOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMTrackerOpPutNimbo"; }
};

// Input LMTrackerPutOverlayInput: the overlays added, then the deleted ids removed; output the input.
class LMTrackerOpPutOverlay : public LMTrackerOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMTrackerOpPutOverlay"; }
};

// Input std::vector<std::string> of nimbo ids: LMTrackerNimbos in order, or "Nimbo not found" at the first missing.
class LMTrackerOpGetNimbos : public LMTrackerOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMTrackerOpGetNimbos"; }
};

// Input an overlay id: LMTrackerNimbos that use it (nothing without a tracker).
class LMTrackerOpGetLinksWithAugDataId : public LMTrackerOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMTrackerOpGetLinksWithAugDataId"; }
};

// Input std::vector<std::string> of nimbo ids whose cached content is out of date; output the input.
class LMTrackerOpInvalidateCachedNimbos : public LMTrackerOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMTrackerOpInvalidateCachedNimbos"; }
};

// Input LMTrackerCopyFileInput; output nothing, or the error. An existing target is not replaced.
class LMTrackerOpCopyFile : public LMTrackerOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMTrackerOpCopyFile"; }
};

// Input LMTrackerWriteDataInput; the data replaces the file whole or not at all. Output nothing, or the error.
class LMTrackerOpWriteData : public LMTrackerOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMTrackerOpWriteData"; }
};

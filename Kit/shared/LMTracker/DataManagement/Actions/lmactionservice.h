#pragma once
// An action that runs one channel command of the service, then reads the nimbos stored for the channel and hands
// their ids with the caller's entries to one channel write.

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"

class LMActionService : public LKAction {
public:
    // dbInput must hold "channelId" (the channel whose nimbos are read); its entries join the write's input.
    // httpInput is the request's dictionary.
    LMActionService(std::weak_ptr<LKActionDelegate> delegate, LMDictionary dbInput, LMDictionary httpInput,
                    std::int32_t httpOpCode, std::int32_t dbOpCode);
    ~LMActionService() override;
    std::string className() const override { return "LMActionService"; }
    bool isNetworkConnectionRequired() const override { return true; }

    void start() override;
    void cleanup() override;
    void httpOperationFinishedWithResult(std::any output);
    void getNimbosDBOpFinishedWithResult(std::any output);
    void dbOperationFinishedWithResult(std::any output);

    const std::shared_ptr<LMHTTPOpFetchChannels>& httpOp() const { return m_httpOp; }
    const std::shared_ptr<LMDBOpGetHappenings>& getNimboDBbOp() const { return m_getNimboDBbOp; }
    const std::shared_ptr<LMDBOpPutChannels>& dbOp() const { return m_dbOp; }
    const LMDictionary& dbInput() const { return m_dbInput; }
    const LMDictionary& httpInput() const { return m_httpInput; }

protected:
    // The write's input from {"nimbos": ids} joined with dbInput: the removal a channel delete needs, otherwise the
    // dictionary itself.
    virtual std::any dbOpInputFromDictionary(const LMDictionary& entries) const;

private:
    std::shared_ptr<LMHTTPOpFetchChannels> m_httpOp;
    std::shared_ptr<LMDBOpGetHappenings> m_getNimboDBbOp;
    std::shared_ptr<LMDBOpPutChannels> m_dbOp;
    LMDictionary m_dbInput;
    LMDictionary m_httpInput;
};

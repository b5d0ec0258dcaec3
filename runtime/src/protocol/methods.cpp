/*
 * Maps the method names of the protocol to the functions that answer them, and says for each
 * whether it runs inline or on a worker. The rows are compile-time constants, so nothing has to be
 * set up before a lookup and threads can read them without a lock. A caller either walks the whole
 * table or asks for one name, then calls the row's function with its own context and arguments.
 */
#include "protocol/methods.h"

#include <array>

#include "protocol/method_impl.h"

namespace vantorelle::runtime {

namespace {

// The size is written by hand. One row too many does not compile, but one too few leaves a last
// row with an empty name and a null function, so change the number together with the rows. A row
// without a third value runs Inline.
constexpr std::array<Method, 42> kMethods{{
        {"createThread", methods::createThread},
        {"listThreads", methods::listThreads},
        {"getThread", methods::getThread},
        {"getMessages", methods::getMessages},
        {"getTranscript", methods::getTranscript},
        {"deleteThread", methods::deleteThread},
        {"updateThread", methods::updateThread},
        {"startRun", methods::startRun},
        {"getRun", methods::getRun},
        {"listRuns", methods::listRuns},
        {"getActiveRun", methods::getActiveRun},
        {"cancelRun", methods::cancelRun},
        {"respond", methods::respond},
        {"retryRun", methods::retryRun},
        {"prepareRerun", methods::prepareRerun},
        {"submitPrMetadata", methods::submitPrMetadata},
        {"listArtifacts", methods::listArtifacts},
        {"getGitDiff", methods::getGitDiff, Execution::Worker},
        {"uploadAttachment", methods::uploadAttachment},
        {"getAttachmentContent", methods::getAttachmentContent},
        {"deleteAttachment", methods::deleteAttachment},
        {"listMcpServers", methods::listMcpServers, Execution::Worker},
        {"getMcpServer", methods::getMcpServer, Execution::Worker},
        {"addMcpServer", methods::addMcpServer},
        {"removeMcpServer", methods::removeMcpServer},
        {"setMcpServerEnabled", methods::setMcpServerEnabled},
        {"trustMcpWorkspace", methods::trustMcpWorkspace},
        {"beginMcpSignIn", methods::beginMcpSignIn, Execution::Worker},
        {"completeMcpSignIn", methods::completeMcpSignIn, Execution::Worker},
        {"cancelMcpSignIn", methods::cancelMcpSignIn},
        {"signOutMcpServer", methods::signOutMcpServer, Execution::Worker},
        {"setMcpClientSecret", methods::setMcpClientSecret, Execution::Worker},
        {"setMcpServerSecret", methods::setMcpServerSecret, Execution::Worker},
        {"listBackgroundTasks", methods::listBackgroundTasks},
        {"getBackgroundTaskOutput", methods::getBackgroundTaskOutput},
        {"stopBackgroundTask", methods::stopBackgroundTask},
        {"respondBackgroundTask", methods::respondBackgroundTask},
        {"setBackgroundApprovals", methods::setBackgroundApprovals},
        {"backgroundWaiting", methods::backgroundWaiting},
        {"continueBackground", methods::continueBackground},
        {"compactThread", methods::compactThread, Execution::Worker},
        {"listAgentFiles", methods::listAgentFiles},
}};

}  // namespace

std::span<const Method> method_table() { return kMethods; }

// The pointer refers into the static table, so it stays valid for the life of the process and must
// not be freed.
const Method* find_method(std::string_view name) {
    // Names match exactly, case included: "getthread" finds nothing.
    for (const Method& m : kMethods)
        if (m.name == name) return &m;
    return nullptr;
}

}  // namespace vantorelle::runtime

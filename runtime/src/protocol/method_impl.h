/*
 * Gives the call methods one shared signature, so that the method table can hold each as a plain
 * function pointer. Control arrives from that table, which picks a function by name; the function
 * gets the call's context and positional arguments and answers a JSON value or an error. The two
 * finders turn ids among those arguments into stored rows. The thread comes first, because
 * find_run needs its row to refuse a run that belongs to another thread. Shared state is reached
 * through the CallContext reference, and none is declared here.
 */
#pragma once
// The functions of the method table, one per call method, in the protocol's order. Defined by
// topic in protocol/methods_*.cpp.

#include "protocol/methods.h"

namespace vantorelle::runtime::methods {

// The thread named by args[index], or ThreadNotFoundError.
RtResult<ThreadRow> find_thread(CallContext& ctx, const Args& args, size_t index = 0);
// The run named by args[index], which must belong to `thread`, or RunNotFoundError.
RtResult<RunRow> find_run(CallContext& ctx, const ThreadRow& thread, const Args& args, size_t index);

// Parameters and result must match MethodFn exactly, since function pointers do not convert
// between signatures. A new method needs a declaration here, a definition and a row in kMethods;
// without the row it still compiles, but find_method answers null for its name.
RtResult<json> createThread(CallContext& ctx, const Args& args);
RtResult<json> listThreads(CallContext& ctx, const Args& args);
RtResult<json> getThread(CallContext& ctx, const Args& args);
RtResult<json> getMessages(CallContext& ctx, const Args& args);
RtResult<json> getTranscript(CallContext& ctx, const Args& args);
RtResult<json> deleteThread(CallContext& ctx, const Args& args);
RtResult<json> updateThread(CallContext& ctx, const Args& args);
RtResult<json> startRun(CallContext& ctx, const Args& args);
RtResult<json> getRun(CallContext& ctx, const Args& args);
RtResult<json> listRuns(CallContext& ctx, const Args& args);
RtResult<json> getActiveRun(CallContext& ctx, const Args& args);
RtResult<json> cancelRun(CallContext& ctx, const Args& args);
RtResult<json> respond(CallContext& ctx, const Args& args);
RtResult<json> retryRun(CallContext& ctx, const Args& args);
RtResult<json> prepareRerun(CallContext& ctx, const Args& args);
RtResult<json> submitPrMetadata(CallContext& ctx, const Args& args);
RtResult<json> listArtifacts(CallContext& ctx, const Args& args);
RtResult<json> getGitDiff(CallContext& ctx, const Args& args);
RtResult<json> uploadAttachment(CallContext& ctx, const Args& args);
RtResult<json> getAttachmentContent(CallContext& ctx, const Args& args);
RtResult<json> deleteAttachment(CallContext& ctx, const Args& args);
RtResult<json> listMcpServers(CallContext& ctx, const Args& args);
RtResult<json> getMcpServer(CallContext& ctx, const Args& args);
RtResult<json> addMcpServer(CallContext& ctx, const Args& args);
RtResult<json> removeMcpServer(CallContext& ctx, const Args& args);
RtResult<json> setMcpServerEnabled(CallContext& ctx, const Args& args);
RtResult<json> trustMcpWorkspace(CallContext& ctx, const Args& args);
// Opens an exchange that goes on by id: completeMcpSignIn and cancelMcpSignIn take the id answered
// here, not the server's name.
RtResult<json> beginMcpSignIn(CallContext& ctx, const Args& args);
RtResult<json> completeMcpSignIn(CallContext& ctx, const Args& args);
RtResult<json> cancelMcpSignIn(CallContext& ctx, const Args& args);
RtResult<json> signOutMcpServer(CallContext& ctx, const Args& args);
RtResult<json> setMcpClientSecret(CallContext& ctx, const Args& args);
RtResult<json> setMcpServerSecret(CallContext& ctx, const Args& args);
RtResult<json> listBackgroundTasks(CallContext& ctx, const Args& args);
RtResult<json> getBackgroundTaskOutput(CallContext& ctx, const Args& args);
RtResult<json> stopBackgroundTask(CallContext& ctx, const Args& args);
RtResult<json> respondBackgroundTask(CallContext& ctx, const Args& args);
RtResult<json> setBackgroundApprovals(CallContext& ctx, const Args& args);
RtResult<json> backgroundWaiting(CallContext& ctx, const Args& args);
RtResult<json> continueBackground(CallContext& ctx, const Args& args);
RtResult<json> compactThread(CallContext& ctx, const Args& args);
RtResult<json> listAgentFiles(CallContext& ctx, const Args& args);

}  // namespace vantorelle::runtime::methods

// MCP servers (not run by this runtime) and background tasks.

#include "protocol/method_impl.h"

namespace vantorelle::runtime::methods {

namespace {

RtResult<json> no_mcp() { return Err{unsupported_operation("mcp", "this local runtime runs no MCP servers yet")}; }

RtError unsupported_background(const std::string& operation) {
    return unsupported_operation(operation, "this local runtime starts no background tasks");
}

}  // namespace

RtResult<json> listMcpServers(CallContext&, const Args&) { return json::array(); }
RtResult<json> getMcpServer(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> addMcpServer(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> removeMcpServer(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> setMcpServerEnabled(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> trustMcpWorkspace(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> beginMcpSignIn(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> completeMcpSignIn(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> cancelMcpSignIn(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> signOutMcpServer(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> setMcpClientSecret(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> setMcpServerSecret(CallContext&, const Args&) { return no_mcp(); }

RtResult<json> listBackgroundTasks(CallContext& ctx, const Args& args) {
    TRY(find_thread(ctx, args));
    return json::array();
}

RtResult<json> getBackgroundTaskOutput(CallContext& ctx, const Args& args) {
    TRY(find_thread(ctx, args));
    std::string task = TRY(args.id(1, "taskId", "a task id"));
    return json{{"id", task}, {"available", false}, {"text", ""}, {"truncated", false}, {"outputFile", nullptr}};
}

RtResult<json> stopBackgroundTask(CallContext& ctx, const Args& args) {
    TRY(find_thread(ctx, args));
    return json(false);
}

RtResult<json> respondBackgroundTask(CallContext&, const Args&) {
    return Err{unsupported_background("respondBackgroundTask")};
}

RtResult<json> setBackgroundApprovals(CallContext&, const Args&) {
    return Err{unsupported_background("setBackgroundApprovals")};
}

RtResult<json> backgroundWaiting(CallContext& ctx, const Args& args) {
    TRY(find_thread(ctx, args));
    return json(0);
}

RtResult<json> continueBackground(CallContext& ctx, const Args& args) {
    TRY(find_thread(ctx, args));
    return json(false);
}

}  // namespace vantorelle::runtime::methods

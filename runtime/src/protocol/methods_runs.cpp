// Runs: starting, following their records, answering and stopping them.

#include <fmt/format.h>

#include "protocol/limits.h"
#include "protocol/method_impl.h"
#include "protocol/records.h"
#include "protocol/server.h"

namespace vantorelle::runtime::methods {

namespace {

RunPlace place_of(CallContext& ctx) { return RunPlace{&ctx.store, ctx.handle.gateway_url}; }

// An approval answer: {decision "approve" | "reject" | "edit", reason? | rejectionReason?,
// args? | editedSpec? (edit: the tool input to use), interruptId?}.
struct Answer {
    Decision decision;
    std::optional<std::string> interrupt_id;
};

// The decision text is checked before anything else, and a missing one counts as "" and is
// refused. For an edit the new tool input is also required; for the other two verdicts args and
// editedSpec are ignored, even if they were sent.
RtResult<Answer> parse_answer(const Fields& o) {
    auto text = TRY(o.text("decision")).value_or("");
    Answer a;
    if (text == "approve")
        a.decision.verdict = Verdict::Approve;
    else if (text == "reject")
        a.decision.verdict = Verdict::Reject;
    else if (text == "edit")
        a.decision.verdict = Verdict::Edit;
    else
        return Err{invalid_input("decision must be \"approve\", \"reject\" or \"edit\"", "decision")};
    a.decision.reason = TRY(o.text("reason"));
    // The second name is read only when the first gave nothing, so "reason" wins if both are
    // present.
    if (!a.decision.reason) a.decision.reason = TRY(o.text("rejectionReason"));
    if (a.decision.verdict == Verdict::Edit) {
        // Looks for the edited input in "args", then in "editedSpec", and finally unwraps an
        // object named "args" inside whichever was found. Both {args: {path: "a"}} and
        // {editedSpec: {name: "x", args: {path: "a"}}} end up as {path: "a"}. A value that is not
        // an object at the end is refused.
        const json* edited = &o.get("args");
        if (!edited->is_object()) edited = &o.get("editedSpec");
        if (edited->is_object() && edited->contains("args") && (*edited)["args"].is_object()) edited = &(*edited)["args"];
        if (!edited->is_object()) return Err{invalid_input("an \"edit\" decision needs the edited args", "args")};
        // The tool's input goes into its events, which the store keeps.
        if (!json_depth_within(*edited, kMaxToolArgsDepth))
            return Err{invalid_input(fmt::format("the edited args nest deeper than {} levels", kMaxToolArgsDepth), "args")};
        a.decision.args = *edited;
    }
    a.interrupt_id = TRY(o.text("interruptId"));
    return a;
}

}  // namespace

// The thread and the request are both checked before start is called, so a malformed request
// returns its error without a run having been asked for.
RtResult<json> startRun(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    RunRequest request = TRY(parse_run_request(args.at(1)));
    RunRow run = TRY(ctx.runs.start(place_of(ctx), t, request));
    return run_info(run);
}

RtResult<json> getRun(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    RunRow r = TRY(find_run(ctx, t, args, 1));
    return run_info(r);
}

RtResult<json> listRuns(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    json out = json::array();
    for (const RunRow& r : ctx.store.runs(t.id)) out.push_back(run_info(r));
    return out;
}

// Having no active run is a normal answer, null, and not an error.
RtResult<json> getActiveRun(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    auto r = ctx.store.active_run(t.id);
    return r ? run_info(*r) : json(nullptr);
}

RtResult<json> cancelRun(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    RunRow r = TRY(find_run(ctx, t, args, 1));
    ctx.runs.cancel(ctx.store, r);
    return json(nullptr);
}

RtResult<json> respond(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    RunRow r = TRY(find_run(ctx, t, args, 1));
    Answer a = TRY(parse_answer(args.options(2)));
    TRY_VOID(ctx.runs.respond(place_of(ctx), t, r, a.decision, a.interrupt_id));
    return json(nullptr);
}

// Builds a new request from the finished run's stored input and starts it as a separate run; the
// old run's record is not reused. A run that has not ended is answered with agent_busy carrying
// its own id.
RtResult<json> retryRun(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    RunRow r = TRY(find_run(ctx, t, args, 1));
    if (!is_terminal(r.status)) return Err{agent_busy(r.id)};
    RunRequest request = RunRequest::from_stored(ctx.store.run_input(r.id), r.model);
    // These two identify the earlier request. The new run must not carry them, or it could be
    // taken for the one it repeats.
    request.message_id.reset();
    request.idempotency_key.reset();
    // A model in the options replaces the stored one. Without it the retry keeps the model
    // recorded for the old run.
    const json& model = args.options(2).get("model");
    if (!model.is_null()) request.model = TRY(ModelChoice::parse(model));
    // The thread is read again so that start gets its present row, and a thread that has gone
    // since the first lookup ends here with not found.
    auto fresh = ctx.store.thread(t.id);
    if (!fresh) return Err{thread_not_found(t.id)};
    RunRow run = TRY(ctx.runs.start(place_of(ctx), *fresh, request));
    return run_info(run);
}

// Clears the way for sending a run's input again and hands that input back, but starts nothing
// itself: the caller gets text, model and attachment ids and makes the next request.
RtResult<json> prepareRerun(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    RunRow r = TRY(find_run(ctx, t, args, 1));
    // This must come before the deletion, because an active run may still be adding messages to
    // the same thread.
    if (auto active = ctx.store.active_run(t.id)) return Err{agent_busy(active->id)};
    // Removes from the run's first message onward, not just that run's own messages. A run without
    // stored messages leaves the transcript as it was.
    if (auto seq = ctx.store.first_message_seq_of_run(t.id, r.id)) ctx.store.delete_messages_from(t.id, *seq);
    json input = ctx.store.run_input(r.id);
    return json{{"runId", r.id},
                {"text", input.value("text", "")},
                {"model", r.model},
                {"attachmentIds", input.value("attachmentIds", json::array())}};
}

RtResult<json> submitPrMetadata(CallContext&, const Args&) {
    return Err{unsupported_operation("submitPrMetadata", "this local runtime publishes no pull requests")};
}

RtResult<json> listArtifacts(CallContext& ctx, const Args& args) {
    // The list is empty for a known thread, but the lookup stays so that an unknown id gives an
    // error.
    TRY(find_thread(ctx, args));
    return json::array();
}

}  // namespace vantorelle::runtime::methods

/*
 * Turns a notice sent by the page as JSON into a desktop notification and keeps the unread state
 * that the next window focus uses up. parse_raw_notice builds the notice, and notify_run then
 * checks its thread id, trims its texts, counts it and shows it, unless the main window has focus.
 * The Notifier in the app state holds the count and the thread ids. The two functions that change
 * it take no lock themselves; notify_run holds notifier_lock around its part.
 */
#include "app/run_notifications.h"

#include "app/main_window.h"
#include "base/log.h"
#include "base/text.h"
#include "framework/args.h"
#include "framework/main_thread.h"
#include "platform/notifications.h"

#include <algorithm>
#include <fmt/format.h>

namespace vantorelle {

namespace {

// Decodes one UTF-8 sequence of valid text (JSON strings are), returning its length.
std::size_t decode(std::string_view text, std::size_t at, char32_t& out) {
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Clamps a sequence cut short by the end of the text, so the loop below never reads past the
    // view.
    length = std::min(length, text.size() - at);
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For U+00A0, stored as C2 A0, this gives 2, and the loop makes (2 << 6) | 0x20 =
    // 0xA0.
    out = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) out = (out << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return length;
}

// A missing key and an explicit null both count as no text; a value of another type is an error.
Result<std::optional<std::string>, std::string> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Err{fmt::format("invalid type: {}, expected a string", framework::describe_json_value(*it))};
    return std::optional<std::string>(it->get<std::string>());
}

void on_notification_activated() {
    // On the notification service's thread: only hand the work to the main thread.
    (void)framework::MainThread::post([] {
        // Asked when the task runs rather than when it is posted, because the application may no
        // longer exist by then.
        if (framework::Application::exists()) show_main_window(framework::Application::instance());
    });
}

}  // namespace

// Fields are checked in the order kind, threadId, title, detail, and the first fault decides the
// error. Unknown keys are ignored. The characters of the thread id are not checked here;
// notify_run does that.
Result<RawNotice, std::string> parse_raw_notice(const json& value) {
    if (!value.is_object())
        return Err{fmt::format("invalid type: {}, expected struct RawNotice", framework::describe_json_value(value))};
    RawNotice notice;
    auto kind = value.find("kind");
    if (kind == value.end()) return Err{std::string("missing field `kind`")};
    if (!kind->is_string())
        return Err{fmt::format("invalid type: {}, expected a string", framework::describe_json_value(*kind))};
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "approval-needed")
        notice.kind = NoticeKind::ApprovalNeeded;
    else if (name == "run-finished")
        notice.kind = NoticeKind::RunFinished;
    else if (name == "run-failed")
        notice.kind = NoticeKind::RunFailed;
    else
        return Err{fmt::format("unknown variant `{}`, expected one of `approval-needed`, `run-finished`, `run-failed`", name)};
    auto thread = value.find("threadId");
    if (thread == value.end()) return Err{std::string("missing field `threadId`")};
    if (!thread->is_string())
        return Err{fmt::format("invalid type: {}, expected a string", framework::describe_json_value(*thread))};
    notice.thread_id = thread->get<std::string>();
    notice.title = TRY(optional_text(value, "title"));
    notice.detail = TRY(optional_text(value, "detail"));
    return notice;
}

// Length is counted in bytes. Each byte of a non-ASCII character falls outside the ranges, so such
// ids are refused.
bool valid_thread_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::string> clean_notice_text(const std::optional<std::string>& text, std::size_t limit) {
    // Leaving early for a zero limit also keeps `limit - 1` below from wrapping around.
    if (!text || limit == 0) return std::nullopt;
    std::string_view s = *text;
    // Scalar boundaries of the text without the white space at either end.
    std::size_t begin = 0, end = 0, count = 0, cut = std::string_view::npos;
    bool started = false;
    for (std::size_t at = 0; at < s.size();) {
        char32_t c;
        std::size_t length = decode(s, at, c);
        if (!is_white_space(c)) {
            if (!started) begin = at, started = true;
            // Moves past each character that is not white space, so inner white space stays and
            // only the trailing run is dropped.
            end = at + length;
        }
        at += length;
    }
    if (!started) return std::nullopt;
    std::string_view trimmed = s.substr(begin, end - begin);
    for (std::size_t at = 0; at < trimmed.size();) {
        char32_t c;
        // Byte offset where scalar number `limit` starts, so the kept part plus the ellipsis is
        // exactly `limit` scalars. With 121 two-byte letters and a limit of 120, cut is 238, which
        // keeps 119 letters.
        if (count == limit - 1) cut = at;
        at += decode(trimmed, at, c);
        ++count;
    }
    // cut is also set when the text has exactly `limit` scalars, so the count decides, not cut.
    if (count <= limit) return std::string(trimmed);
    return std::string(trimmed.substr(0, cut)) + "\u2026";
}

NoticeTexts notice_texts(NoticeKind kind, const std::optional<std::string>& title, const std::optional<std::string>& detail) {
    // Both branches yield a temporary string, and the const reference keeps it alive until the
    // function returns.
    const std::string& name = title ? *title : std::string("Your task");
    switch (kind) {
        case NoticeKind::ApprovalNeeded:
            return {"Approval needed", detail ? *detail : fmt::format("{} is waiting for your approval.", name)};
        case NoticeKind::RunFinished:
            return {"Run finished", fmt::format("{} is done.", name)};
        case NoticeKind::RunFailed:
            return {"Run failed", detail ? fmt::format("{}: {}", name, *detail) : fmt::format("{} failed.", name)};
    }
    return {};
}

// The count stops at its maximum instead of wrapping to 0, which would read as nothing unread. Ids
// are kept once each, in order of first arrival: t1, t2, t1 gives a count of 3 and the list t1,
// t2.
std::uint32_t count_unread_notice(Notifier& notifier, const std::string& thread_id) {
    if (notifier.unread < UINT32_MAX) ++notifier.unread;
    auto& ids = notifier.pending_thread_ids;
    if (std::find(ids.begin(), ids.end(), thread_id) == ids.end()) ids.push_back(thread_id);
    return notifier.unread;
}

FocusOutcome take_unread_on_focus(Notifier& notifier) {
    FocusOutcome outcome;
    if (notifier.unread == 0) return outcome;
    notifier.unread = 0;
    outcome.had_unread = true;
    std::vector<std::string> pending;
    // Empties the remembered list whatever its size, so threads from before this focus cannot
    // affect the next one.
    pending.swap(notifier.pending_thread_ids);
    // With two or more tasks the user chooses from the task list.
    if (pending.size() == 1) outcome.open_thread = std::move(pending.front());
    return outcome;
}

void notify_run(framework::Application& app, const RawNotice& notice) {
    // A notice with a malformed id is dropped whole, without an error or a log line.
    if (!valid_thread_id(notice.thread_id)) return;
    const auto title = clean_notice_text(notice.title, kNoticeTitleLimit);
    const auto detail = clean_notice_text(notice.detail, kNoticeDetailLimit);

    AppState& state = app_state();
    // Held until the function returns, so the focus check and the counting happen as one step for
    // other holders of the lock.
    std::lock_guard lock(state.notifier_lock);
    // The user is looking at the window: nothing to count or show.
    if (auto* window = app.window(kMainWindowLabel); window && window->is_focused()) return;
    count_unread_notice(state.notifier, notice.thread_id);
    request_main_window_attention(app, true);

    const NoticeTexts texts = notice_texts(notice.kind, title, detail);
    platform::DesktopNotification shown;
    shown.app_name = app.context().identity.product_name;
    shown.desktop_entry = app.context().identity.identifier;
    shown.summary = texts.heading;
    shown.body = texts.body;
    // The app's icon beside the texts, as pixels: nothing is installed into the user's desktop
    // for the service to find by name.
    if (const auto* icon = app.context().default_window_icon.nearest(kNotificationIconSize))
        shown.image = platform::NotificationImage{icon->width, icon->height, icon->rgba};
    // A failure is only logged. The notice was counted before this call and stays counted, so the
    // next focus still finds it.
    platform::desktop_notifications().show(std::move(shown), on_notification_activated, [](std::string error) {
        log_warn(kNotificationTarget, "notification failed: {}", error);
    });
}

}  // namespace vantorelle

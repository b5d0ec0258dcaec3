#pragma once
// Run notifications: the page's notices of runs that need the user (an approval is waiting, a
// run finished or failed), shown as desktop notifications while the main window is not focused,
// counted in the Notifier and opened on focus.

#include "app/app_state.h"
#include "base/json.h"
#include "base/result.h"
#include "framework/application.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

enum class NoticeKind { ApprovalNeeded, RunFinished, RunFailed };

// The `notice` argument of notify_run.
struct RawNotice {
    NoticeKind kind = NoticeKind::RunFinished;
    std::string thread_id;
    std::optional<std::string> title;
    std::optional<std::string> detail;
};

inline constexpr std::size_t kNoticeTitleLimit = 120;
inline constexpr std::size_t kNoticeDetailLimit = 200;
inline constexpr std::string_view kNotificationTarget = "vantorelle_desktop_lib";
// The size of the app icon's image a notification carries (services show it at up to 128 px).
inline constexpr int kNotificationIconSize = 128;

// Reads the notice; the error is the reader's description (missing field, unknown variant, ...).
Result<RawNotice, std::string> parse_raw_notice(const json& value);

// 1 to 128 ASCII letters, digits, "-" and "_".
bool valid_thread_id(std::string_view id);

// Trims the Unicode White_Space characters at both ends; empty gives nullopt; longer than
// `limit` scalar values keeps limit − 1 of them and appends "…".
std::optional<std::string> clean_notice_text(const std::optional<std::string>& text, std::size_t limit);

struct NoticeTexts {
    std::string heading;
    std::string body;
    bool operator==(const NoticeTexts&) const = default;
};
// The heading and body for cleaned texts.
NoticeTexts notice_texts(NoticeKind kind, const std::optional<std::string>& title, const std::optional<std::string>& detail);

// Counts a notice raised while the window is not focused; returns the new count.
std::uint32_t count_unread_notice(Notifier& notifier, const std::string& thread_id);

// What the main window's focus does to the notifier.
struct FocusOutcome {
    bool had_unread = false;                // the count was cleared and the attention request ends
    std::optional<std::string> open_thread; // the one remembered thread, to open
};
FocusOutcome take_unread_on_focus(Notifier& notifier);

// The notify_run command's work, on the main thread.
void notify_run(framework::Application& app, const RawNotice& notice);

}  // namespace vantorelle

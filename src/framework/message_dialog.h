#pragma once
// Native message dialogs, shown without blocking the caller: from any thread, the dialog is
// shown by the main loop and its answer arrives in a callback.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantorelle::framework {

enum class MessageKind { Information, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Information;
    // Button texts, the first the affirmative one (shown rightmost, the default); empty gives
    // the single default button.
    std::vector<std::string> buttons;
    // The label of the window the dialog belongs to; it is shown alone when that window is gone.
    std::string parent_window;
};

// `answered` runs on the main thread once: with the index of the chosen button, or nullopt when
// the dialog was closed without one. Refused quietly once the loop is shutting down.
void show_message_dialog(MessageDialog dialog, std::function<void(std::optional<std::size_t>)> answered = {});

}  // namespace vantorelle::framework

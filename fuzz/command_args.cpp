// What a page may send as a command's arguments: every command's reader, given any text, accepts
// it or refuses it with a message; none crashes, throws or recurses into what it was sent.
//
// The input's first line names the command (a known one by a byte, or any text); the rest is
// the call's JSON text, or for a command that takes raw bytes, header lines, a blank line and
// the body.

#include <memory>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.h"
#include "app/commands/registry.h"
#include "framework/args.h"
#include "framework/webview_ipc.h"
#include "fuzz_check.h"

using namespace vantorelle;
using namespace vantorelle::commands;

namespace {

// Header lines "name: value" up to a blank line; answers the body after them.
std::string_view read_headers(std::string_view text, framework::Invocation& call) {
    framework::CallHeaders headers;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!headers.add(name, value)) break;
    }
    call.headers_too_large = headers.too_large();
    call.headers = headers.take();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string_view first = input.substr(0, nl);
    const std::string_view text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    const auto table = command_table();
    std::string command(first);
    if (first.size() == 1) command = std::string(table[static_cast<unsigned char>(first[0]) % table.size()].name);
    if (!find_command(command)) return 0;

    framework::Invocation call;
    call.command = command;
    call.window_label = "main";
    // Channel arguments resolve against a web view of their own, as the bridge's would.
    call.webview = std::make_shared<framework::WebViewIpc>("main", nullptr);
    if (raw_body_limit(command)) {
        call.raw = true;
        call.raw_body = std::string(read_headers(text, call));
    } else {
        auto args = framework::read_call_args(text, command);
        if (!args) {
            FUZZ_CHECK(!args.error().empty());
            return 0;
        }
        call.args = std::move(args).value();
    }
    const Reader* reader = host_commands().reader(command);
    if (!reader) return 0;  // a command without arguments
    std::optional<json> refused = (*reader)(call);
    if (refused) FUZZ_CHECK(refused->is_string() || refused->is_object());
    return 0;
}

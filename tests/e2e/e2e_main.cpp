// The end-to-end test host: the real host plus a few test-only commands that no permission
// manifest knows, so the product's dispatcher never sees them.
#include "framework/application.h"
#include "framework/args.h"
#include "app/app.h"

#include <thread>

using namespace vantorelle;
using framework::Invocation;
using framework::read_arg;

namespace {

bool e2e_commands(Invocation& call) {
    if (call.command == "e2e_channel_burst") {
        auto count = read_arg<std::uint32_t>(call, "count");
        auto channel = read_arg<framework::Channel>(call, "onMessage");
        if (!count || !channel) {
            call.responder.reject(!count ? count.error() : channel.error());
            return true;
        }
        // Sent from another thread, as streaming commands do.
        std::thread([n = *count, ch = *channel, responder = std::move(call.responder)]() mutable {
            for (std::uint32_t i = 0; i < n; ++i) ch.send(json{{"i", i}});
            responder.resolve(json(nullptr));
        }).detach();
        return true;
    }
    if (call.command == "e2e_bytes") {
        auto size = read_arg<std::uint32_t>(call, "size");
        if (!size) {
            call.responder.reject(size.error());
            return true;
        }
        std::string bytes(*size, '\0');
        for (std::uint32_t i = 0; i < *size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
        call.responder.resolve_bytes(std::move(bytes));
        return true;
    }
    if (call.command == "e2e_emit") {
        auto event = read_arg<std::string>(call, "event");
        auto payload = read_arg<json>(call, "payload");
        if (!event || !payload) {
            call.responder.reject("bad e2e_emit arguments");
            return true;
        }
        framework::Application::instance().emit(*event, ordered_json(*payload));
        call.responder.resolve(json(nullptr));
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) { run(argc, argv, e2e_commands); }

// The model gateway client: POST {gateway}/v1/chat/completions with "stream": true, read the
// server-sent events, fold the deltas into one turn. The bearer token comes from the host; a 401
// asks the host once more for a fresh token; no token at all is an authentication error.

#include <fmt/format.h>

#include "agent/gateway_stream.h"
#include "agent/model.h"
#include "net/blocking_transfer.h"

namespace vantorelle::runtime {

namespace {

// 30 s to connect; no overall limit (a turn streams as long as the model writes), but a stream
// that stalls below a byte a second for five minutes fails. No redirects are followed.
const Result<HttpClient, std::string>& gateway_client() {
    static const Result<HttpClient, std::string> client = [] {
        HttpClientSettings settings;
        settings.connect_timeout = std::chrono::seconds(30);
        settings.stall_timeout = std::chrono::seconds(300);
        return HttpClient::build(settings);
    }();
    return client;
}

struct Transfer {
    explicit Transfer(ModelStream& stream) : reader(stream) {}
    long status = 0;
    std::string error_body; // the body of a failed answer (capped)
    GatewayStreamReader reader;
};

// One piece of the answer's body: a failed answer's text is kept (capped), a stream's events are
// read as they arrive. False: an event beyond reason, which ends the transfer.
bool on_piece(Transfer& t, std::string_view piece) {
    if (t.status != 200) {
        if (t.error_body.size() < 16384) t.error_body.append(piece.substr(0, 16384 - t.error_body.size()));
        return true;
    }
    return t.reader.feed(piece);
}

std::string error_message(const std::string& body, long status) {
    json j = parse_json(body);
    if (j.is_object()) {
        if (j.contains("message") && j["message"].is_string()) return j["message"];
        if (j.contains("error") && j["error"].is_string()) return j["error"];
        if (j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
            j["error"]["message"].is_string())
            return j["error"]["message"];
    }
    return fmt::format("HTTP {}", status);
}

class GatewayModel final : public Model {
public:
    GatewayModel(std::string url, std::string model, TokenSource tokens, GatewayOptions options)
        : m_url(std::move(url)), m_model(std::move(model)), m_tokens(std::move(tokens)), m_options(std::move(options)) {
        while (!m_url.empty() && m_url.back() == '/') m_url.pop_back();
    }

    RtResult<ModelTurn> complete(const json& messages, const json& tools, ModelStream& stream,
                                 const std::atomic<bool>& cancelled) override {
        if (m_url.empty()) return Err{configuration_error("No model gateway is configured (VANTORELLE_GATEWAY_URL)")};
        json body = {{"model", m_model},
                     {"messages", messages},
                     {"stream", true},
                     {"stream_options", {{"include_usage", true}}}};
        if (!tools.empty()) body["tools"] = tools;
        if (m_options.effort) body["reasoning_effort"] = *m_options.effort;
        if (m_options.max_tokens && *m_options.max_tokens > 0) body["max_tokens"] = *m_options.max_tokens;
        std::string text = dump_json(body);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto token = m_tokens(attempt > 0);
            if (!token) return Err{token.error()};
            if (!token.value()) return Err{authentication_error("Not signed in: the app gave no access token")};
            Transfer t(stream);
            auto rc = post(text, *token.value(), cancelled, t);
            if (!rc) return Err{rc.error()};
            if (t.status == 401 && attempt == 0) continue;
            if (t.status == 401 || t.status == 403)
                return Err{authentication_error(error_message(t.error_body, t.status), static_cast<int>(t.status))};
            if (t.status == 429) {
                RtError e = network_error(error_message(t.error_body, t.status), true, 429);
                e.name = "RateLimitError";
                e.code = "rate_limited";
                return Err{e};
            }
            if (t.status != 200)
                return Err{network_error(fmt::format("The model gateway answered: {}", error_message(t.error_body, t.status)),
                                         t.status >= 500, static_cast<int>(t.status))};
            if (!t.reader.failure().empty()) return Err{network_error("The model failed: " + t.reader.failure(), false)};
            // A body that ends without "[DONE]" ended early, however cleanly the connection closed.
            if (!t.reader.done() && !cancelled.load()) {
                ModelTurn partial = t.reader.partial();
                partial.cut_off = true;
                return partial;
            }
            return t.reader.turn();
        }
        return Err{authentication_error()};
    }

private:
    RtResult<void> post(const std::string& body, const std::string& token, const std::atomic<bool>& cancelled,
                        Transfer& t) {
        const auto& client = gateway_client();
        if (!client) return Err{internal_error("could not start an HTTP transfer")};
        EngineRequest request;
        request.method = "POST";
        request.url = m_url + "/v1/chat/completions";
        request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"},
                           {"Authorization", "Bearer " + token}};
        request.body = body;
        // TLS verification stays on; the cancellation ends the transfer within a tenth of a second.
        auto outcome = net::transfer_blocking(*client, std::move(request),
                                              {.on_head = [&](const EngineHead& head) {
                                                   t.status = head.status;
                                                   return true;
                                               },
                                               .on_piece = [&](std::string_view piece) { return on_piece(t, piece); }},
                                              &cancelled);
        switch (outcome.end) {
            case net::BlockingOutcome::End::Cancelled: return {};
            // Only an event beyond reason stops the transfer early; said as the HTTP library says it.
            case net::BlockingOutcome::End::Stopped:
                return Err{network_error(fmt::format("Could not reach the model gateway: {}", net::kStoppedByReceiver))};
            case net::BlockingOutcome::End::Failed:
                return Err{network_error(fmt::format("Could not reach the model gateway: {}", outcome.failure.summary))};
            case net::BlockingOutcome::End::Completed: break;
        }
        if (t.status == 200) t.reader.finish();
        return {};
    }

    std::string m_url;
    std::string m_model;
    TokenSource m_tokens;
    GatewayOptions m_options;
};

}  // namespace

std::unique_ptr<Model> make_gateway_model(std::string gateway_url, std::string model, TokenSource tokens,
                                          GatewayOptions options) {
    return std::make_unique<GatewayModel>(std::move(gateway_url), std::move(model), std::move(tokens),
                                          std::move(options));
}

}  // namespace vantorelle::runtime

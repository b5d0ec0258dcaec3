// MCP servers: listed from the user's and the folder's mcp.json, checked by connecting to them,
// added, removed and switched by rewriting their file, and the folder trusted to start its own
// file's commands.

#include <fmt/format.h>

#include <thread>

#include "mcp/mcp_client.h"
#include "mcp/mcp_files.h"
#include "protocol/method_impl.h"
#include "protocol/server.h"

namespace vantorelle::runtime::methods {

namespace {

namespace fs = std::filesystem;

using mcp::blocked_state;
using mcp::enabled_of;
using mcp::transport_of;

std::string target_of(const ordered_json& e) {
    if (!e.is_object()) return "";
    if (e.contains("command") && e["command"].is_string()) {
        std::string text = e["command"];
        if (e.contains("args") && e["args"].is_array())
            for (const auto& a : e["args"])
                if (a.is_string()) text += " " + a.get<std::string>();
        return text;
    }
    return e.contains("url") && e["url"].is_string() ? e["url"].get<std::string>() : "";
}

bool has_authorization(const ordered_json& e) {
    if (!e.contains("headers") || !e["headers"].is_object()) return false;
    for (const auto& [name, value] : e["headers"].items()) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "authorization") return true;
    }
    return false;
}

// The "${secret:KEY}" references of the entry's env and headers.
json secrets_of(const ordered_json& e) {
    json out = json::array();
    for (const char* key : {"env", "headers"}) {
        if (!e.is_object() || !e.contains(key) || !e[key].is_object()) continue;
        for (const auto& [name, value] : e[key].items()) {
            if (!value.is_string()) continue;
            std::string text = value;
            for (std::size_t at = text.find("${secret:"); at != std::string::npos; at = text.find("${secret:", at + 1)) {
                auto close = text.find('}', at);
                if (close == std::string::npos) break;
                out.push_back({{"key", text.substr(at + 9, close - at - 9)}, {"saved", false}});
            }
        }
    }
    return out;
}

struct Check {
    std::string state = "configured";
    std::string error;
    std::optional<std::vector<mcp::Tool>> tools;
    bool unauthorized = false;
};

Check check(const mcp::Entry& s, const fs::path& folder) {
    Check out;
    mcp::Target target{s.value, folder, mcp::request_timeout(s.value)};
    auto session = mcp::connect(target);
    auto tools = session ? mcp::list_tools(**session) : Err{session.error()};
    if (tools) {
        out.state = "connected";
        out.tools = std::move(tools).value();
        return out;
    }
    out.unauthorized = tools.error().kind == mcp::Failure::Kind::Unauthorized;
    out.state = out.unauthorized ? "unauthorized" : "failed";
    out.error = tools.error().message;
    return out;
}

json record(const mcp::Entry& s, bool trusted, const Check* checked) {
    std::string blocked = blocked_state(s, trusted);
    std::string state = !blocked.empty() ? blocked : checked ? checked->state : "configured";
    std::string error = state == "invalid" ? s.invalid : checked && blocked.empty() ? checked->error : "";
    json tools = nullptr;
    json tool_count = nullptr;
    if (blocked.empty() && checked && checked->tools) {
        tools = json::array();
        for (const mcp::Tool& t : *checked->tools) tools.push_back({{"name", t.name}, {"description", t.description}});
        tool_count = checked->tools->size();
    }
    bool url = s.value.is_object() && s.value.contains("url");
    bool oauth = url && !has_authorization(s.value) &&
                 (s.value.contains("oauth") || (checked && checked->unauthorized));
    json description = s.value.is_object() && s.value.contains("description") && s.value["description"].is_string()
                               ? json(s.value["description"])
                               : json(nullptr);
    std::string transport = transport_of(s.value);
    return {{"name", s.name},
            {"source", mcp::scope_name(s.source)},
            {"file", s.file.string()},
            {"transport", transport.empty() ? json(nullptr) : json(transport)},
            {"target", target_of(s.value)},
            {"description", description},
            {"enabled", enabled_of(s)},
            {"state", state},
            {"error", error.empty() ? json(nullptr) : json(error)},
            {"toolCount", tool_count},
            {"tools", tools},
            {"oauth", oauth ? json{{"signedIn", false}} : json(nullptr)},
            {"secrets", secrets_of(s.value)}};
}

// Every server's record; with `connect`, each usable one checked, all at once.
json records(const mcp::Listing& listing, const fs::path& folder, bool trusted, bool connect) {
    std::vector<Check> checks(listing.servers.size());
    if (connect) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < listing.servers.size(); ++i) {
            if (!blocked_state(listing.servers[i], trusted).empty()) continue;
            threads.emplace_back([&, i] { checks[i] = check(listing.servers[i], folder); });
        }
        for (auto& t : threads) t.join();
    }
    json out = json::array();
    for (std::size_t i = 0; i < listing.servers.size(); ++i)
        out.push_back(record(listing.servers[i], trusted, connect ? &checks[i] : nullptr));
    return out;
}

RtResult<mcp::Scope> scope_arg(const Fields& options) {
    auto scope = TRY(options.text("scope"));
    if (!scope || *scope == "project") return mcp::Scope::Project;
    if (*scope == "user") return mcp::Scope::User;
    return Err{invalid_input("scope must be user or project", "scope")};
}

RtResult<fs::path> file_of(const Handle& handle, mcp::Scope scope) {
    if (scope == mcp::Scope::Project) return mcp::project_file(handle.cwd);
    auto user = mcp::user_file();
    if (!user) return Err{configuration_error(user.error())};
    return *user;
}

RtResult<std::string> name_arg(const Args& args, const Fields& options, bool positional) {
    if (positional) return args.id(0, "name", "a server name");
    auto name = TRY(options.text("name"));
    if (!name) return Err{invalid_input("a server name is needed", "name")};
    return *name;
}

RtResult<mcp::Entry> find_server(const Handle& handle, const std::string& name) {
    mcp::Listing listing = mcp::read_files(handle.cwd);
    for (mcp::Entry& s : listing.servers)
        if (s.name == name) return std::move(s);
    return Err{not_found(fmt::format("MCP server not found: {}", name), "name")};
}

RtError edit_failed(const std::string& message) { return configuration_error(message); }

RtError no_sign_in() {
    return unsupported_operation("mcpSignIn", "this local runtime does not sign in to MCP servers yet: give the server an Authorization header");
}

RtError no_secrets() {
    return unsupported_operation("mcpSecrets", "this local runtime keeps no secret values yet: read them from your environment with ${VAR}");
}

}  // namespace

RtResult<json> listMcpServers(CallContext& ctx, const Args& args) {
    bool connect = TRY(args.options(0).boolean("connect")).value_or(false);
    fs::path folder = ctx.handle.cwd;
    mcp::Listing listing = mcp::read_files(folder);
    bool trusted = mcp::is_trusted(folder);
    json problems = json::array();
    for (const mcp::Problem& p : listing.problems)
        problems.push_back({{"file", p.file}, {"server", p.server.empty() ? json(nullptr) : json(p.server)}, {"message", p.message}});
    return json{{"servers", records(listing, folder, trusted, connect)}, {"problems", problems}, {"workspaceTrusted", trusted}};
}

RtResult<json> getMcpServer(CallContext& ctx, const Args& args) {
    std::string name = TRY(name_arg(args, args.options(0), true));
    mcp::Entry s = TRY(find_server(ctx.handle, name));
    bool trusted = mcp::is_trusted(ctx.handle.cwd);
    Check checked = blocked_state(s, trusted).empty() ? check(s, ctx.handle.cwd) : Check{};
    return record(s, trusted, &checked);
}

RtResult<json> addMcpServer(CallContext& ctx, const Args& args) {
    Fields options = args.options(0);
    std::string name = TRY(name_arg(args, options, false));
    if (!mcp::valid_name(name))
        return Err{invalid_input("The name may contain only letters, digits, _ and - (at most 64).", "name")};
    mcp::Scope scope = TRY(scope_arg(options));
    ordered_json entry = ordered_json::parse(dump_json(options.get("entry")));
    if (std::string why = mcp::check_entry(entry); !why.empty()) return Err{invalid_input(why, "entry")};
    fs::path file = TRY(file_of(ctx.handle, scope));
    bool taken = false;
    auto edited = mcp::edit_file(file, [&](ordered_json& servers) -> Result<void, std::string> {
        if (servers.contains(name)) {
            taken = true;
            return Err{fmt::format("Another server is already named {}.", name)};
        }
        servers[name] = entry;
        return {};
    });
    if (!edited) return Err{taken ? conflict(edited.error()) : edit_failed(edited.error())};
    mcp::Entry added{name, scope, file, entry, {}};
    return record(added, mcp::is_trusted(ctx.handle.cwd), nullptr);
}

RtResult<json> removeMcpServer(CallContext& ctx, const Args& args) {
    Fields options = args.options(0);
    std::string name = TRY(name_arg(args, options, false));
    mcp::Scope scope = TRY(scope_arg(options));
    fs::path file = TRY(file_of(ctx.handle, scope));
    bool missing = false;
    auto edited = mcp::edit_file(file, [&](ordered_json& servers) -> Result<void, std::string> {
        if (!servers.contains(name)) {
            missing = true;
            return Err{fmt::format("MCP server not found: {}", name)};
        }
        servers.erase(name);
        return {};
    });
    if (!edited) return Err{missing ? not_found(edited.error(), "name") : edit_failed(edited.error())};
    return json(nullptr);
}

RtResult<json> setMcpServerEnabled(CallContext& ctx, const Args& args) {
    Fields options = args.options(0);
    std::string name = TRY(name_arg(args, options, false));
    auto enabled = TRY(options.boolean("enabled"));
    if (!enabled) return Err{invalid_input("enabled must be true or false", "enabled")};
    mcp::Entry s = TRY(find_server(ctx.handle, name));
    auto edited = mcp::edit_file(s.file, [&](ordered_json& servers) -> Result<void, std::string> {
        if (!servers.contains(name) || !servers[name].is_object()) return Err{fmt::format("MCP server not found: {}", name)};
        if (*enabled) servers[name].erase("enabled");
        else servers[name]["enabled"] = false;
        s.value = servers[name];
        return {};
    });
    if (!edited) return Err{edit_failed(edited.error())};
    return record(s, mcp::is_trusted(ctx.handle.cwd), nullptr);
}

RtResult<json> trustMcpWorkspace(CallContext& ctx, const Args&) {
    auto trusted = mcp::trust(ctx.handle.cwd);
    if (!trusted) return Err{configuration_error(trusted.error())};
    return json(nullptr);
}

RtResult<json> beginMcpSignIn(CallContext&, const Args&) { return Err{no_sign_in()}; }
RtResult<json> completeMcpSignIn(CallContext&, const Args&) { return Err{no_sign_in()}; }
RtResult<json> cancelMcpSignIn(CallContext&, const Args&) { return json(nullptr); }
RtResult<json> signOutMcpServer(CallContext&, const Args&) { return Err{no_sign_in()}; }
RtResult<json> setMcpClientSecret(CallContext&, const Args&) { return Err{no_sign_in()}; }
RtResult<json> setMcpServerSecret(CallContext&, const Args&) { return Err{no_secrets()}; }

}  // namespace vantorelle::runtime::methods

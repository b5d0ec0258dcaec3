// MCP servers: listed from the user's and the folder's mcp.json, checked by connecting to them,
// added, removed and switched by rewriting their file, and the folder trusted to start its own
// file's commands.

#include <fmt/format.h>

#include <thread>

#include "mcp/connections.h"
#include "mcp/mcp_client.h"
#include "mcp/mcp_files.h"
#include "mcp/mcp_oauth.h"
#include "mcp/mcp_vault.h"
#include "mcp/toolset.h"
#include "platform/crash_handler.h"
#include "protocol/method_impl.h"
#include "protocol/server.h"

namespace vantorelle::runtime::methods {

namespace {

namespace fs = std::filesystem;

using mcp::blocked_state;
using mcp::enabled_of;
using mcp::transport_of;

// One line of text that shows what the entry starts or reaches. A command wins over a url, and
// arguments that are not strings are skipped: command "npx" with args ["-y", "pkg", 3] gives "npx
// -y pkg". Nothing is quoted, so the text is for display and cannot be split back into arguments.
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

// Header names are case-insensitive in HTTP, so "AUTHORIZATION" counts too. A server with such a
// header brings its own credentials and is left out of OAuth by signs_in and sign_in_server.
bool has_authorization(const ordered_json& e) {
    if (!e.contains("headers") || !e["headers"].is_object()) return false;
    for (const auto& [name, value] : e["headers"].items()) {
        std::string lower = name;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which bytes above 127 can be as plain char.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "authorization") return true;
    }
    return false;
}

// The "${secret:KEY}" references of the entry's env and headers, each with whether its value is
// kept, then the kept values the entry no longer names (so the page can forget them). Values
// themselves never leave the runtime.
json secrets_of(const ordered_json& e, const json& kept) {
    json out = json::array();
    std::vector<std::string> seen;
    // A key named several times is listed once, at its first appearance. This also lets the last
    // loop add all the kept keys without repeating those the entry names.
    auto add = [&](const std::string& key) {
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
        seen.push_back(key);
        out.push_back({{"key", key}, {"saved", kept.is_object() && kept.contains(key)}});
    };
    for (const char* key : {"env", "headers"}) {
        if (!e.is_object() || !e.contains(key) || !e[key].is_object()) continue;
        for (const auto& [name, value] : e[key].items()) {
            if (!value.is_string()) continue;
            std::string text = value;
            // The marker "${secret:" is 9 characters long. In "Bearer ${secret:API}" it starts at
            // 7 and the brace closes at 19, so the key is the 3 characters from 16, "API". Without
            // a closing brace the scan of this text ends, as no later reference in it could close
            // either.
            for (std::size_t at = text.find("${secret:"); at != std::string::npos; at = text.find("${secret:", at + 1)) {
                auto close = text.find('}', at);
                if (close == std::string::npos) break;
                add(text.substr(at + 9, close - at - 9));
            }
        }
    }
    if (kept.is_object())
        for (const auto& [key, value] : kept.items()) add(key);
    return out;
}

// Says only that OAuth could apply: the server is reached at a URL and sends no Authorization
// header of its own. Whether it is in use is decided in record.
bool signs_in(const ordered_json& e) { return e.is_object() && e.contains("url") && !has_authorization(e); }

// The server's sign-in; a folder's own file reads this computer's environment only once the
// folder is trusted.
mcp::OAuthServer oauth_server(const mcp::Entry& s, bool folder_trusted, const fs::path& data_dir) {
    return mcp::oauth_server_of(s.name, s.file, s.value, data_dir, s.source != mcp::Scope::Project || folder_trusted);
}

// The outcome of one connection attempt. A default Check means that none was made. An absent tools
// list differs from an empty one: the empty list comes from a server that connected and offers no
// tools.
struct Check {
    mcp::ServerState state = mcp::ServerState::Configured;
    std::string error;
    std::optional<std::vector<mcp::Tool>> tools;
    bool unauthorized = false;
};

// A server's state and tools: from the runtime's pooled connection when one is live, else from a
// connection of its own for the check.
Check check(const mcp::Entry& s, const fs::path& folder, const fs::path& data_dir, const mcp::ConnectionPool& pool) {
    Check out;
    mcp::WantedServer wanted = mcp::wanted_server(s, folder, data_dir);
    if (auto pooled = pool.live_tools(wanted)) {
        out.state = mcp::ServerState::Connected;
        out.tools = std::move(pooled);
        return out;
    }
    // A reference into wanted, not a copy: the attempt lambda connects with this same object, so a
    // bearer replaced below is used by the second attempt.
    mcp::Target& target = wanted.target;
    mcp::OAuthServer oauth = oauth_server(s, mcp::is_trusted(folder), data_dir);
    // Each attempt opens its own session, held only by this lambda's local variable, so the check
    // keeps no session for later calls. A failed connection and a failed tool listing come back as
    // the same kind of error.
    auto attempt = [&] {
        auto session = mcp::connect(target);
        return session ? mcp::list_tools(**session) : Err{session.error()};
    };
    auto tools = attempt();
    // A token the server refuses is refreshed once before the server counts as signed out.
    if (!tools && tools.error().kind == mcp::Failure::Kind::Unauthorized && !target.bearer.empty()) {
        target.bearer = mcp::access_token(oauth, true);
        // With no new token there is no second attempt, and the first Unauthorized error stays as
        // the result. After a second attempt, its outcome replaces the first one, whatever it is.
        if (!target.bearer.empty()) tools = attempt();
    }
    if (tools) {
        out.state = mcp::ServerState::Connected;
        out.tools = std::move(tools).value();
        return out;
    }
    out.unauthorized = tools.error().kind == mcp::Failure::Kind::Unauthorized;
    out.state = out.unauthorized ? mcp::ServerState::Unauthorized : mcp::ServerState::Failed;
    out.error = tools.error().message;
    return out;
}

// Builds the JSON that describes one server from its entry, the values kept for it and an optional
// check. Passing null for checked means that no connection was tried; tools and toolCount are then
// null, not empty.
json record(const mcp::Entry& s, bool trusted, const Check* checked, const fs::path& data_dir) {
    json kept = mcp::Vault::of(data_dir).server(mcp::server_key(s.file, s.name));
    std::optional<mcp::ServerState> blocked = blocked_state(s, trusted);
    // A blocked state outranks the check, and the check outranks Configured. Callers may therefore
    // pass a default Check for a blocked server without its state showing. The error text below
    // follows the same order.
    mcp::ServerState state = blocked ? *blocked : checked ? checked->state : mcp::ServerState::Configured;
    std::string error = blocked ? mcp::blocked_text(s, *blocked) : checked ? checked->error : "";
    json tools = nullptr;
    json tool_count = nullptr;
    if (!blocked && checked && checked->tools) {
        tools = json::array();
        for (const mcp::Tool& t : *checked->tools) tools.push_back({{"name", t.name}, {"description", t.description}});
        tool_count = checked->tools->size();
    }
    bool signed_in = signs_in(s.value) && mcp::signed_in(oauth_server(s, trusted, data_dir));
    // The oauth part appears when the entry has an "oauth" setting, a sign-in is kept, or the
    // check was refused as unauthorized. A plain URL server that refuses the check thus gives
    // {"signedIn": false}, while one that connects without a sign-in gives null.
    bool oauth = signs_in(s.value) && (s.value.contains("oauth") || signed_in || (checked && checked->unauthorized));
    json oauth_record = {{"signedIn", signed_in}};
    // A fixed marker that a client secret is kept; the secret itself is not put in the record.
    if (kept.contains("clientSecret")) oauth_record["clientSecret"] = "saved";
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
            {"state", mcp::to_text(state)},
            {"error", error.empty() ? json(nullptr) : json(error)},
            {"toolCount", tool_count},
            {"tools", tools},
            {"oauth", oauth ? oauth_record : json(nullptr)},
            {"secrets", secrets_of(s.value, kept.value("secrets", json::object()))}};
}

// Every server's record; with `connect`, each usable one checked, all at once.
json records(const mcp::Listing& listing, const fs::path& folder, const fs::path& data_dir, bool trusted, bool connect,
             const mcp::ConnectionPool& pool) {
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock. Blocked servers get no thread and keep the default Check.
    std::vector<Check> checks(listing.servers.size());
    if (connect) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < listing.servers.size(); ++i) {
            if (blocked_state(listing.servers[i], trusted)) continue;
            // The index is captured by value because the loop goes on changing i while the threads
            // run. The rest is captured by reference, which is valid only because the threads are
            // joined before this function returns.
            threads.emplace_back([&, i] {
                platform::prepare_thread_for_crashes();
                checks[i] = check(listing.servers[i], folder, data_dir, pool);
            });
        }
        // Must come before the records are built, since they read what the threads write. The wait
        // is about as long as the slowest check, not the sum of them all.
        for (auto& t : threads) t.join();
    }
    json out = json::array();
    for (std::size_t i = 0; i < listing.servers.size(); ++i)
        out.push_back(record(listing.servers[i], trusted, connect ? &checks[i] : nullptr, data_dir));
    return out;
}

// A missing scope means the project, so a caller has to name "user" to reach the user's own file.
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

// Some methods take the name as their first positional argument, others as a "name" field of their
// options; positional chooses which. In the second form a missing name is an error.
RtResult<std::string> name_arg(const Args& args, const Fields& options, bool positional) {
    if (positional) return args.id(0, "name", "a server name");
    auto name = TRY(options.text("name"));
    if (!name) return Err{invalid_input("a server name is needed", "name")};
    return *name;
}

// Reads the files again on each call, so edits made outside the runtime are seen. When a name
// occurs more than once, the first in the listing's order is taken. Moving the entry out is fine
// because the listing is local.
RtResult<mcp::Entry> find_server(const Handle& handle, const std::string& name) {
    mcp::Listing listing = mcp::read_files(handle.cwd);
    for (mcp::Entry& s : listing.servers)
        if (s.name == name) return std::move(s);
    return Err{not_found(fmt::format("MCP server not found: {}", name), "name")};
}

RtError edit_failed(const std::string& message) { return configuration_error(message); }

// The server's record after a change of what is kept for it, checked when `connect`.
json record_now(CallContext& ctx, const mcp::Entry& s, bool connect) {
    bool trusted = mcp::is_trusted(ctx.handle.cwd);
    // A blocked server is described without being contacted, even when the caller asked for a
    // check.
    if (!connect || blocked_state(s, trusted)) return record(s, trusted, nullptr, ctx.handle.data_dir);
    Check checked = check(s, ctx.handle.cwd, ctx.handle.data_dir, ctx.runs.mcp_pool());
    return record(s, trusted, &checked, ctx.handle.data_dir);
}

// Finds a server that can use OAuth, or says why not. A returned entry is valid, has a url and
// sends no Authorization header, which beginMcpSignIn relies on. The invalid test comes first, so
// a broken entry is reported with its own reason.
RtResult<mcp::Entry> sign_in_server(CallContext& ctx, const std::string& name) {
    mcp::Entry s = TRY(find_server(ctx.handle, name));
    if (!s.invalid.empty()) return Err{invalid_input(fmt::format("{} is not usable: {}", name, s.invalid), "name")};
    if (!s.value.contains("url"))
        return Err{invalid_input(fmt::format("{} is started as a command: only servers reached at a URL sign in.", name), "name")};
    if (has_authorization(s.value))
        return Err{invalid_input(fmt::format("{} sends its own Authorization header: remove it to sign in with OAuth.", name), "name")};
    return s;
}

RtError kept_failed(const std::string& message) {
    return configuration_error(fmt::format("The value could not be kept on this computer: {}", message));
}

// Counted in bytes, 65536 of them, and the limit itself is allowed. It applies to client secrets
// and to named secret values alike.
constexpr std::size_t kMaxSecretValue = 64 * 1024;

// Letters, digits, "_", "-" and ".", 1 to 128 of them.
bool valid_secret_name(std::string_view key) {
    // The allowed set has no "}", so an accepted name can be read back whole from a
    // "${secret:KEY}" reference, which secrets_of ends at the first closing brace. Explicit ranges
    // keep the test independent of the locale.
    if (key.empty() || key.size() > 128) return false;
    for (char c : key)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

}  // namespace

RtResult<json> listMcpServers(CallContext& ctx, const Args& args) {
    bool connect = TRY(args.options(0).boolean("connect")).value_or(false);
    fs::path folder = ctx.handle.cwd;
    mcp::Listing listing = mcp::read_files(folder);
    // Read once here, so that the blocked states in the records and the workspaceTrusted answer
    // rest on the same value.
    bool trusted = mcp::is_trusted(folder);
    json problems = json::array();
    for (const mcp::Problem& p : listing.problems)
        problems.push_back({{"file", p.file}, {"server", p.server.empty() ? json(nullptr) : json(p.server)}, {"message", p.message}});
    json servers = records(listing, folder, ctx.handle.data_dir, trusted, connect, ctx.runs.mcp_pool());
    return json{{"servers", servers}, {"problems", problems}, {"workspaceTrusted", trusted}};
}

RtResult<json> getMcpServer(CallContext& ctx, const Args& args) {
    std::string name = TRY(name_arg(args, args.options(0), true));
    mcp::Entry s = TRY(find_server(ctx.handle, name));
    bool trusted = mcp::is_trusted(ctx.handle.cwd);
    // Unlike listMcpServers, this connects without being asked, unless the server is blocked.
    Check checked = !blocked_state(s, trusted) ? check(s, ctx.handle.cwd, ctx.handle.data_dir, ctx.runs.mcp_pool()) : Check{};
    return record(s, trusted, &checked, ctx.handle.data_dir);
}

RtResult<json> addMcpServer(CallContext& ctx, const Args& args) {
    Fields options = args.options(0);
    std::string name = TRY(name_arg(args, options, false));
    if (!mcp::valid_name(name))
        return Err{invalid_input("The name may contain only letters, digits, _ and - (at most 64).", "name")};
    mcp::Scope scope = TRY(scope_arg(options));
    // In the file's own order; read again from the line's value, which is known to be JSON.
    std::string text = dump_json(options.get("entry"));
    // With exceptions off, a failed parse gives a discarded value, which must be tested before the
    // entry is used. Parsing into ordered_json keeps the keys in the order of the text, where
    // plain json would sort them.
    ordered_json entry = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (entry.is_discarded()) return Err{invalid_input("an entry must be an object", "entry")};
    if (std::string why = mcp::check_entry(entry); !why.empty()) return Err{invalid_input(why, "entry")};
    fs::path file = TRY(file_of(ctx.handle, scope));
    // The edit reports failure only as text, so this flag separates a name already in use,
    // answered as a conflict, from a file that could not be edited. The name is tested inside the
    // edit, against the very object about to be changed.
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
    // Built from the values just written, without reading the file back. The record carries no
    // check, so adding a server does not connect to it.
    mcp::Entry added{name, scope, file, entry, {}};
    return record(added, mcp::is_trusted(ctx.handle.cwd), nullptr, ctx.handle.data_dir);
}

RtResult<json> removeMcpServer(CallContext& ctx, const Args& args) {
    Fields options = args.options(0);
    std::string name = TRY(name_arg(args, options, false));
    mcp::Scope scope = TRY(scope_arg(options));
    fs::path file = TRY(file_of(ctx.handle, scope));
    // As in addMcpServer, the flag tells a missing name from a failed edit, so the caller gets a
    // not-found error for the one and a configuration error for the other.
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
    // Required, with no default: a call that leaves it out is refused instead of being taken as
    // true or false.
    if (!enabled) return Err{invalid_input("enabled must be true or false", "enabled")};
    mcp::Entry s = TRY(find_server(ctx.handle, name));
    // Edits the file the entry was found in, so no scope is needed. The entry is looked for again
    // because the file may have changed since the listing was read.
    auto edited = mcp::edit_file(s.file, [&](ordered_json& servers) -> Result<void, std::string> {
        if (!servers.contains(name) || !servers[name].is_object()) return Err{fmt::format("MCP server not found: {}", name)};
        // Switching on erases the key instead of writing true: {"command": "x", "enabled": false}
        // becomes {"command": "x"}. Switching off writes false.
        if (*enabled) servers[name].erase("enabled");
        else servers[name]["enabled"] = false;
        // Copies the changed entry back, so the record below shows the new setting without another
        // read.
        s.value = servers[name];
        return {};
    });
    if (!edited) return Err{edit_failed(edited.error())};
    return record(s, mcp::is_trusted(ctx.handle.cwd), nullptr, ctx.handle.data_dir);
}

// Takes no folder from the caller: trust is given to the folder the handle was opened on.
RtResult<json> trustMcpWorkspace(CallContext& ctx, const Args&) {
    auto trusted = mcp::trust(ctx.handle.cwd);
    if (!trusted) return Err{configuration_error(trusted.error())};
    return json(nullptr);
}

// Has two kinds of answer: "authorized" with the server's record when a kept sign-in still works,
// or an id and the URL where the user signs in. The host passes that id to completeMcpSignIn or
// cancelMcpSignIn.
RtResult<json> beginMcpSignIn(CallContext& ctx, const Args& args) {
    std::string name = TRY(args.id(0, "name", "a server name"));
    mcp::Entry s = TRY(sign_in_server(ctx, name));
    bool trusted = mcp::is_trusted(ctx.handle.cwd);
    // A server that may not be connected from this folder yet does not sign in either: its
    // settings would send this computer's values to an address the folder chose.
    if (blocked_state(s, trusted) == mcp::ServerState::Untrusted) return Err{configuration_error(mcp::blocked_text(s, mcp::ServerState::Untrusted))};
    // A kept sign-in is not enough, as the server may refuse it by now, so a real connection
    // decides. A server blocked for a reason other than trust skips this test and can still start
    // a sign-in.
    if (mcp::signed_in(oauth_server(s, trusted, ctx.handle.data_dir)) && !blocked_state(s, trusted)) {
        Check checked = check(s, ctx.handle.cwd, ctx.handle.data_dir, ctx.runs.mcp_pool());
        if (checked.state == mcp::ServerState::Connected)
            return json{{"status", "authorized"}, {"server", record(s, trusted, &checked, ctx.handle.data_dir)}};
    }
    auto started = mcp::begin_sign_in(oauth_server(s, trusted, ctx.handle.data_dir));
    if (!started) return Err{configuration_error(started.error())};
    return json{{"id", started->id}, {"authorizationUrl", started->authorization_url}};
}

RtResult<json> completeMcpSignIn(CallContext& ctx, const Args& args) {
    auto id = TRY(args.options(0).text("id"));
    if (!id || id->empty()) return Err{invalid_input("a sign-in id is needed", "id")};
    // The caller gives only the id; the server's name comes back from the finished sign-in and is
    // then looked up in the files as they are now.
    auto name = mcp::complete_sign_in(*id);
    if (!name) return Err{configuration_error(name.error())};
    mcp::Entry s = TRY(find_server(ctx.handle, *name));
    return record_now(ctx, s, true);
}

RtResult<json> cancelMcpSignIn(CallContext&, const Args& args) {
    std::string id = TRY(args.id(0, "id", "a sign-in id"));
    // The answer is null either way and does not say whether the id named a sign-in in progress.
    mcp::cancel_sign_in(id);
    return json(nullptr);
}

RtResult<json> signOutMcpServer(CallContext& ctx, const Args& args) {
    std::string name = TRY(args.id(0, "name", "a server name"));
    // Uses find_server and not sign_in_server, so an entry that has since gained an Authorization
    // header is not refused here.
    mcp::Entry s = TRY(find_server(ctx.handle, name));
    if (auto out = mcp::sign_out(oauth_server(s, mcp::is_trusted(ctx.handle.cwd), ctx.handle.data_dir)); !out) return Err{kept_failed(out.error())};
    return record_now(ctx, s, true);
}

RtResult<json> setMcpClientSecret(CallContext& ctx, const Args& args) {
    Fields options = args.options(0);
    std::string name = TRY(name_arg(args, options, false));
    auto secret = TRY(options.text("secret"));
    if (secret && secret->size() > kMaxSecretValue) return Err{invalid_input("The client secret is longer than 64 KiB.", "secret")};
    mcp::Entry s = TRY(find_server(ctx.handle, name));
    auto kept = mcp::Vault::of(ctx.handle.data_dir).update(mcp::server_key(s.file, s.name), [&](json& r) {
        // A missing or empty secret removes the kept one. The vault key is made from the file as
        // well as the name.
        if (secret && !secret->empty()) r["clientSecret"] = *secret;
        else r.erase("clientSecret");
    });
    if (!kept) return Err{kept_failed(kept.error())};
    return record_now(ctx, s, false);
}

RtResult<json> setMcpServerSecret(CallContext& ctx, const Args& args) {
    Fields options = args.options(0);
    std::string name = TRY(name_arg(args, options, false));
    auto key = TRY(options.text("key"));
    if (!key || key->empty()) return Err{invalid_input("Give a name to each secret value.", "key")};
    if (!valid_secret_name(*key))
        return Err{invalid_input(fmt::format("{} cannot be a secret’s name: use letters, digits, _, - and .", *key), "key")};
    auto value = TRY(options.text("value"));
    if (value && value->size() > kMaxSecretValue) return Err{invalid_input("A secret value may be at most 64 KiB.", "value")};
    mcp::Entry s = TRY(find_server(ctx.handle, name));
    auto kept = mcp::Vault::of(ctx.handle.data_dir).update(mcp::server_key(s.file, s.name), [&](json& r) {
        // The "secrets" member must be an object before the lines below use it: erasing a key from
        // a null value would throw.
        if (!r.contains("secrets") || !r["secrets"].is_object()) r["secrets"] = json::object();
        // Only a missing value removes the secret. An empty string is kept as a value, unlike in
        // setMcpClientSecret, where empty also removes.
        if (value) r["secrets"][*key] = *value;
        else r["secrets"].erase(*key);
    });
    if (!kept) return Err{kept_failed(kept.error())};
    return record_now(ctx, s, false);
}

}  // namespace vantorelle::runtime::methods

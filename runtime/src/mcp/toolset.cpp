/*
 * Turns the configured MCP servers into the function tools of one run and routes calls back to
 * them. Toolset::open reads the entries, takes connections from the shared pool, waits for them
 * within a limit and notes how each stands. Tools are added once per server as it becomes ready,
 * at open or at a later call of definitions. Offered tools refer to their connection by its index
 * in m_connections, so that list must not change after open; the destructor gives the connections
 * back to the pool.
 */
#include "mcp/toolset.h"

#include <fmt/format.h>

#include <cstdio>

#include "mcp/mcp_files.h"
#include "mcp/mcp_oauth.h"
#include "protocol/records.h"

namespace vantorelle::runtime::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDescription = 2048;
constexpr std::size_t kMaxSchema = 64 * 1024;
constexpr std::size_t kHashedPrefix = kMaxToolName - 9;  // "_" and 8 hexadecimal digits follow

void log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// Works byte by byte, so a two-byte UTF-8 letter becomes "__". Different names can end up equal
// ("a.b" and "a_b"), which ToolNames::assign resolves.
std::string sanitised(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) c = '_';
    }
    return out;
}

// FNV-1a, 32 bits: stable across processes and builds, which is all a name needs.
uint32_t name_hash(const std::string& server, const std::string& tool) {
    uint32_t h = 2166136261u;
    auto mix = [&](std::string_view text) {
        for (unsigned char c : text) {
            h ^= c;
            h *= 16777619u;
        }
    };
    mix(server);
    // The zero byte keeps the boundary between the names: without it "ab" with "c" would hash like
    // "a" with "bc". The explicit length is needed, since a plain "\0" literal would give an empty
    // view.
    mix(std::string_view("\0", 1));
    mix(tool);
    return h;
}

json parameters_of(const Tool& tool) {
    json schema = tool.input_schema.is_object() ? tool.input_schema : json::object();
    // A schema over 64 KiB is dropped whole, since a cut one would not be valid. The tool is still
    // offered, with {"type": "object", "properties": {}}.
    if (dump_json(schema).size() > kMaxSchema) schema = json::object();
    if (!schema.contains("type")) schema["type"] = "object";
    if (!schema.contains("properties") && schema["type"] == "object") schema["properties"] = json::object();
    return schema;
}

}  // namespace

// --------------------------------------------------------------- names

std::string ToolNames::assign(const std::string& server, const std::string& tool) {
    // A pair seen before keeps its name, so repeated calls agree.
    auto known = m_by_origin.find({server, tool});
    if (known != m_by_origin.end()) return known->second;
    std::string name = std::string(kToolPrefix) + sanitised(server) + "__" + sanitised(tool);
    // The first tool to claim a name keeps it plain; a later one that collides, or a name that is
    // too long, gets the hash. Names therefore depend on the order of assignment.
    if (name.size() > kMaxToolName || m_by_name.count(name)) {
        uint32_t h = name_hash(server, tool);
        // Another tool with the same hashed name (practically never) moves on to the next value.
        do {
            // Cutting to kHashedPrefix leaves room for the nine added characters, for example
            // "_0000001a", so the result never exceeds kMaxToolName.
            name = fmt::format("{}_{:08x}", name.substr(0, kHashedPrefix), h++);
        } while (m_by_name.count(name));
    }
    m_by_name[name] = {server, tool};
    m_by_origin[{server, tool}] = name;
    return name;
}

const ToolNames::Origin* ToolNames::find(const std::string& name) const {
    auto it = m_by_name.find(name);
    return it == m_by_name.end() ? nullptr : &it->second;
}

// -------------------------------------------------------------- toolset

WantedServer wanted_server(const Entry& e, const fs::path& folder, const fs::path& data_dir) {
    Target target{e.value, folder, request_timeout(e.value)};
    // Without a data folder the entry is used as configured, with no kept values. The last
    // argument is false only for a project entry in a folder that is not trusted, which then may
    // not read the environment.
    if (!data_dir.empty())
        use_kept_values(target, oauth_server_of(e.name, e.file, e.value, data_dir, e.source != Scope::Project || is_trusted(folder)));
    return {e.name, e.file.string(), std::move(target)};
}

Toolset::Toolset(ConnectionPool& pool, fs::path folder, fs::path data_dir)
    : m_pool(pool), m_folder(std::move(folder)), m_data_dir(std::move(data_dir)) {}

Toolset::~Toolset() { m_pool.release(m_connections); }

std::vector<ServerNote> Toolset::open(std::chrono::milliseconds wait, const std::atomic<bool>& cancelled) {
    Listing listing = read_files(m_folder);
    for (const Problem& p : listing.problems)
        log(fmt::format("MCP: {}{}: {}", p.file, p.server.empty() ? "" : " (" + p.server + ")", p.message));
    bool trusted = is_trusted(m_folder);
    std::vector<WantedServer> wanted;
    for (const Entry& e : listing.servers) {
        // A blocked entry gets neither a connection nor a note.
        if (blocked_state(e, trusted)) continue;
        wanted.push_back(wanted_server(e, m_folder, m_data_dir));
    }
    // Meant for one call per toolset: a second would overwrite the held connections without
    // releasing them. m_added runs parallel to this list.
    m_connections = m_pool.acquire(wanted);
    m_added.assign(m_connections.size(), false);

    // Each server gets `wait` from its start: one that an earlier run started long ago is not
    // waited for again.
    std::vector<ServerNote> notes;
    for (const auto& c : m_connections) {
        // The deadlines are absolute, so waits do not add up: with a `wait` of 10 s, three servers
        // started together share the same 10 s, and one started 30 s ago is already past its
        // deadline.
        Connection::Status status = c->wait(c->started_at() + wait, cancelled);
        // Starting remains the answer for any status that is neither ready nor failed.
        ServerNote note{c->name(), ServerState::Starting, "", 0};
        if (status.state == Connection::State::Ready) {
            note.state = ServerState::Connected;
            note.tools = c->tools().size();
        } else if (status.state == Connection::State::Failed) {
            note.state = ServerState::Failed;
            note.error = status.error;
        }
        if (note.state != ServerState::Connected)
            log(fmt::format("MCP server {} {}: its tools are left out{}", note.name,
                            note.state == ServerState::Failed ? "failed" : "is still starting",
                            note.error.empty() ? "" : " (" + note.error + ")"));
        notes.push_back(std::move(note));
    }
    // Asks each status again, so a server that became ready while another was waited for is
    // included, even if its note says it is starting.
    add_ready_servers();
    return notes;
}

void Toolset::add_ready_servers() {
    for (std::size_t i = 0; i < m_connections.size(); ++i) {
        if (m_added[i] || m_connections[i]->status().state != Connection::State::Ready) continue;
        // Marked before its tools are read, so a server is gone through once; tools left out by
        // the limit are not tried again later.
        m_added[i] = true;
        const std::string& server = m_connections[i]->name();
        for (const Tool& tool : m_connections[i]->tools()) {
            // The limit counts the tools of all servers together, so those ready first take the
            // places. The loop goes on so that each tool left out is logged.
            if (m_offered.size() >= kMaxTools) {
                log(fmt::format("MCP server {}: tool {} left out, a run offers at most {} MCP tools", server, tool.name, kMaxTools));
                continue;
            }
            std::string name = m_names.assign(server, tool.name);
            std::string description = fmt::format("From the MCP server {}.", server);
            if (!tool.description.empty()) description += " " + tool.description;
            // The limit is in bytes and the ellipsis comes on top of it.
            if (description.size() > kMaxDescription) description = utf8_prefix(description, kMaxDescription) + "…";
            json definition = {{"type", "function"},
                               {"function", {{"name", name}, {"description", description}, {"parameters", parameters_of(tool)}}}};
            // A server that lists a tool twice gets the same name both times: the first definition
            // stays and the order gains no duplicate.
            if (m_offered.emplace(name, Offered{i, tool.name, std::move(definition)}).second) m_order.push_back(name);
        }
    }
}

json Toolset::definitions() {
    // Lets servers that were slow to start join during the run. Their tools go to the end, so
    // those already offered keep their places.
    add_ready_servers();
    json out = json::array();
    for (const std::string& name : m_order) out.push_back(m_offered.at(name).definition);
    return out;
}

std::string Toolset::describe(const std::string& name) const {
    auto it = m_offered.find(name);
    if (it == m_offered.end()) return name;
    return fmt::format("{} ({})", it->second.tool, m_connections[it->second.server]->name());
}

McpResult<CallResult> Toolset::call(const std::string& name, const json& arguments, const std::atomic<bool>* cancelled,
                                    Images images) {
    auto it = m_offered.find(name);
    // Covers names a model made up as well as tools that were left out.
    if (it == m_offered.end()) return Err{Failure{Failure::Kind::Failed, "no such MCP tool in this run"}};
    // The server is sent its own tool name, not the sanitised or hashed one offered in the run.
    return m_connections[it->second.server]->call(it->second.tool, arguments, cancelled, images);
}

}  // namespace vantorelle::runtime::mcp

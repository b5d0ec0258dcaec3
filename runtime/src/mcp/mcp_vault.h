#pragma once
// Values the runtime keeps for MCP servers on this computer, never in mcp.json: sign-in tokens,
// client secrets and the values behind "${secret:KEY}". They live in one file in the runtime's
// data folder ("mcp-credentials.bin", 0600), sealed with AES-256-GCM under a key kept in the
// desktop's credential store (the Secret Service). Without a credential store the values stay in
// this process's memory only, with a warning; they are never written in the clear.
//
// The document, per server (by its file and name):
//   { "secrets": { KEY: value }, "clientSecret": text, "token": { ... } }

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace vantorelle::runtime::mcp {

// The vault's key for one server: its file and name.
std::string server_key(const std::filesystem::path& file, const std::string& name);

class Vault {
public:
    // The vault of one data folder, shared by the whole process.
    static Vault& of(const std::filesystem::path& data_dir);

    // The record of one server (an empty object when none is kept).
    json server(const std::string& key);
    // Changes one server's record; an empty record is removed. Fails when the change cannot be
    // kept (a sealed file that cannot be written); the values are then not changed.
    Result<void, std::string> update(const std::string& key, const std::function<void(json&)>& edit);

    explicit Vault(std::filesystem::path data_dir) : m_dir(std::move(data_dir)) {}

private:
    void find_key();  // decides between the sealed file and memory, once
    Result<json, std::string> load();
    Result<void, std::string> save(const json& document);

    std::filesystem::path m_dir;
    std::mutex m_mutex;
    json m_memory = json::object();  // the document when no credential store is reachable
    int m_mode = 0;                  // 0 unknown, 1 sealed file, 2 memory only
    std::string m_key;
};

}  // namespace vantorelle::runtime::mcp

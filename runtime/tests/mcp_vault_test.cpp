// The vault of values kept for MCP servers, against a real Secret Service (run by
// tests/integration/keyring.sh in a private D-Bus session with gnome-keyring): values are sealed
// on disk, readable by another process of the same user, and a file that does not open holds
// nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "mcp/mcp_vault.h"

namespace fs = std::filesystem;
using vantorelle::runtime::mcp::Vault;

namespace {

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(McpVault, SealsValuesUnderAKeyInTheCredentialStore) {
    const char* on = std::getenv("VANTORELLE_KEYRING_TESTS");
    if (!on || std::string(on) != "1") GTEST_SKIP() << "needs a Secret Service (tests/integration/keyring.sh)";
    fs::path dir = rt_test::make_temp_dir();
    {
        Vault vault(dir);
        ASSERT_TRUE(vault.update("file\nsrv", [](vantorelle::json& r) { r["secrets"] = {{"API_KEY", "plain-value-xyz"}}; }));
    }
    fs::path file = dir / "mcp-credentials.bin";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(bytes_of(file).find("plain-value-xyz"), std::string::npos);
    EXPECT_EQ(bytes_of(file).find("API_KEY"), std::string::npos);

    // Another process (a new vault) reads it back; a forgotten value is gone for it too.
    EXPECT_EQ(Vault(dir).server("file\nsrv")["secrets"]["API_KEY"], "plain-value-xyz");
    ASSERT_TRUE(Vault(dir).update("file\nsrv", [](vantorelle::json& r) { r["secrets"].erase("API_KEY"); }));
    EXPECT_TRUE(Vault(dir).server("file\nsrv").empty());

    // A file that does not open under the key holds nothing.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(64, 'x');
    EXPECT_TRUE(Vault(dir).server("file\nsrv").empty());
    fs::remove_all(dir);
}

}  // namespace

/*
 * Tests the token store against a real temporary folder and an in-memory credential store. The
 * fixture holds the folder, the keys and a switch that makes the keyring fail; each open() builds
 * a new TokenStore over them, so whatever a second store loads must have come from disk. Two
 * helpers encrypt and decrypt with OpenSSL directly, which checks the file layout without relying
 * on the store's own code. The last test covers the JSON conversion alone.
 */
#include "auth/token_store.h"

#include "framework/logger.h"

#include <array>
#include <atomic>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "framework/logger.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialStore;
using platform::SecretBytes;

// Forwards to one shared in-memory store, so that a "restarted" TokenStore sees the same keys;
// `unavailable` makes every call fail as a missing keyring does.
class SharedStore final : public CredentialStore {
public:
    // The base is initialised before the members, so inner->service() is read before inner is
    // moved from.
    SharedStore(std::shared_ptr<CredentialStore> inner, std::shared_ptr<std::atomic<bool>> unavailable)
        : CredentialStore(inner->service()), m_inner(std::move(inner)), m_unavailable(std::move(unavailable)) {}

protected:
    Result<SecretBytes, CredentialError> get_impl(const std::string& account) override {
        // The switch is read on each call, so flipping it also affects stores that are already
        // open.
        if (*m_unavailable) return Err{down()};
        return m_inner->get(account);
    }
    Result<void, CredentialError> set_impl(const std::string& account, std::span<const std::uint8_t> value) override {
        if (*m_unavailable) return Err{down()};
        return m_inner->set(account, value);
    }
    Result<void, CredentialError> remove_impl(const std::string& account) override {
        if (*m_unavailable) return Err{down()};
        return m_inner->remove(account);
    }

private:
    static CredentialError down() { return {CredentialErrorKind::Unavailable, "the keyring is not running"}; }
    std::shared_ptr<CredentialStore> m_inner;
    std::shared_ptr<std::atomic<bool>> m_unavailable;
};

// A file that cannot be opened gives an empty string, not an error, so tests that depend on its
// presence check that separately.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes can be read
    // back as soon as the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Encrypts the way the file layout says (nonce | ciphertext | tag), independently of the store.
std::string seal_for_test(std::span<const std::uint8_t> key, std::string_view plain) {
    std::array<unsigned char, 12> nonce{};
    RAND_bytes(nonce.data(), nonce.size());
    std::string out(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    // The 16 extra bytes take the tag, which lands straight after the ciphertext.
    std::string ct(plain.size() + 16, '\0');
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // No nonce length is set because 12 bytes is OpenSSL's default for GCM.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out + ct;
}

std::optional<std::string> open_for_test(std::span<const std::uint8_t> key, std::string_view file) {
    // 28 is the 12-byte nonce plus the 16-byte tag; anything shorter would make the subtraction
    // below wrap.
    if (file.size() < 28) return std::nullopt;
    const std::size_t n = file.size() - 28;
    std::string plain(n + 1, '\0');
    int len = 0, fin = 0;
    std::string tag(file.substr(12 + n));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), reinterpret_cast<const unsigned char*>(file.data()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                      reinterpret_cast<const unsigned char*>(file.data()) + 12, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    // Only this result tells whether the tag matched; until then the decrypted bytes prove
    // nothing.
    const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    plain.resize(static_cast<std::size_t>(len + fin));
    return plain;
}

// Sets every field, so a field lost on the way to disk and back shows up in the comparison.
TokenSet full_tokens() {
    return {"access-secret-1", "refresh-secret-1", "header.eyJzdWIiOiJ1In0.sig", 1'700'000'000'000ull, "openid email"};
}

class TokenStoreTest : public testing::Test {
public:
    void SetUp() override {
        // The process id and test name keep test processes running side by side out of each
        // other's folders.
        m_folder = fs::path(testing::TempDir()) / ("token-store-" + std::to_string(::getpid()) + "-" +
                                                   testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what an interrupted run with the same name may have left behind.
        fs::remove_all(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // A new TokenStore over the same folder and keyring, as after a restart.
    std::unique_ptr<TokenStore> open(const std::string& id = "production") {
        // The store gets a subfolder that SetUp does not create, so tests can see whether the
        // store created it or can put a plain file in its place.
        return std::make_unique<TokenStore>(m_folder / "data", id, std::make_unique<SharedStore>(m_keys, m_down));
    }
    fs::path file(const std::string& id = "production") const { return m_folder / "data" / ("session-" + id + ".bin"); }
    // Reads m_keys directly, past the m_down switch, so the stored key can be inspected even while
    // the keyring counts as unavailable.
    std::optional<SecretBytes> key(const std::string& id = "production") {
        auto k = m_keys->get("session-key-" + id);
        if (!k) return std::nullopt;
        return std::move(k).value();
    }

    fs::path m_folder;
    std::shared_ptr<CredentialStore> m_keys = platform::make_memory_credential_store("com.merrowfeld.vantorelle");
    std::shared_ptr<std::atomic<bool>> m_down = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(TokenStoreTest, TokensSurviveARestartInThePrivateEncryptedFile) {
    // The second set has no optional fields and expiry 0, which checks that absent fields come
    // back absent and not as empty strings. It also overwrites the first set's file using the key
    // already stored.
    for (const TokenSet& tokens : {full_tokens(), TokenSet{"only-access", {}, {}, 0, {}}}) {
        open()->save(tokens);
        EXPECT_EQ(open()->load(), tokens);

        const auto k = key();
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(k->size(), 32u);
        const std::string bytes = read_file(file());
        // The file is the JSON plus 28 bytes: {"accessToken":"a","expiresAt":5} has 33 characters
        // and would make a file of 61.
        EXPECT_EQ(bytes.size(), token_set_to_json(tokens).size() + 28);
        EXPECT_EQ(open_for_test(k->bytes(), bytes), token_set_to_json(tokens));
        EXPECT_EQ(bytes.find(tokens.access_token), std::string::npos);

        struct stat st {};
        ASSERT_EQ(::stat(file().c_str(), &st), 0);
        // Only the owner may read or write the file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
    }
    EXPECT_EQ(token_set_to_json({"a", {}, {}, 5, {}}), R"({"accessToken":"a","expiresAt":5})");
    EXPECT_EQ(token_set_to_json(full_tokens()),
              R"({"accessToken":"access-secret-1","refreshToken":"refresh-secret-1",)"
              R"("idToken":"header.eyJzdWIiOiJ1In0.sig","expiresAt":1700000000000,"scope":"openid email"})");
}

TEST_F(TokenStoreTest, EveryWriteUsesAFreshNonce) {
    auto store = open();
    // Both saves write the same tokens under the same key, so the sizes match and the first 12
    // bytes, the nonce, must differ.
    store->save(full_tokens());
    const std::string first = read_file(file());
    store->save(full_tokens());
    const std::string second = read_file(file());
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
}

TEST_F(TokenStoreTest, DamagedFilesAreDeletedAndAMissingKeyKeepsTheFile) {
    struct Case {
        const char* name;
        std::function<void(TokenStoreTest&)> damage;
        bool file_kept;
    };
    // The cases reach different checks in load_from_disk. Offset 14 is the third ciphertext byte,
    // so the flip breaks authentication. Cuts to 12 and 0 bytes fail the first length check, while
    // 20 bytes pass it and fail in open_sealed. The 16-byte key fails on its length, the other
    // 32-byte key on the tag. The last two encrypted texts decrypt correctly and fail only as
    // JSON. The deleted key is the one case that keeps the file.
    const Case cases[] = {
        {"a ciphertext byte flipped",
         [](TokenStoreTest& t) {
             std::string bytes = read_file(t.file());
             bytes[14] ^= 0x01;
             write_file(t.file(), bytes);
         },
         false},
        {"a tag byte flipped",
         [](TokenStoreTest& t) {
             std::string bytes = read_file(t.file());
             bytes.back() ^= 0x80;
             write_file(t.file(), bytes);
         },
         false},
        {"truncated to the nonce", [](TokenStoreTest& t) { write_file(t.file(), read_file(t.file()).substr(0, 12)); },
         false},
        {"truncated inside the tag", [](TokenStoreTest& t) { write_file(t.file(), read_file(t.file()).substr(0, 20)); },
         false},
        {"empty", [](TokenStoreTest& t) { write_file(t.file(), ""); }, false},
        {"another 32-byte key",
         [](TokenStoreTest& t) {
             std::array<std::uint8_t, 32> other{};
             other.fill(7);
             ASSERT_TRUE(t.m_keys->set("session-key-production", other).ok());
         },
         false},
        {"a key of 16 bytes",
         [](TokenStoreTest& t) {
             std::array<std::uint8_t, 16> other{};
             ASSERT_TRUE(t.m_keys->set("session-key-production", other).ok());
         },
         false},
        {"an encrypted empty text",
         [](TokenStoreTest& t) { write_file(t.file(), seal_for_test(t.key()->bytes(), "")); }, false},
        {"an encrypted token set without expiry",
         [](TokenStoreTest& t) { write_file(t.file(), seal_for_test(t.key()->bytes(), R"({"accessToken":"a"})")); },
         false},
        {"the key entry deleted", [](TokenStoreTest& t) { ASSERT_TRUE(t.m_keys->remove("session-key-production").ok()); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a good file, whatever the one before it left behind.
        open()->save(full_tokens());
        ASSERT_TRUE(fs::exists(file()));
        c.damage(*this);
        // A new store has an empty cache, so this load has to read the damaged file.
        EXPECT_EQ(open()->load(), std::nullopt);
        EXPECT_EQ(fs::exists(file()), c.file_kept);

        // Signing in again replaces whatever is left, under a valid key.
        open()->save(full_tokens());
        EXPECT_EQ(open()->load(), full_tokens());
    }
}

TEST_F(TokenStoreTest, MissingFileGivesNothingAndCreatesNothing) {
    EXPECT_EQ(open()->load(), std::nullopt);
    // load must not create the folder or a key; only a save does that.
    EXPECT_FALSE(fs::exists(m_folder / "data"));
    EXPECT_FALSE(key().has_value());
}

TEST_F(TokenStoreTest, WithoutAKeyringTokensStayInMemoryOnlyAndAreNotLogged) {
    const fs::path log = m_folder / "log.txt";
    fs::create_directories(m_folder);
    // The log file lies outside the store's data folder, so writing it does not create that
    // folder.
    framework::Logger::start({LogLevel::Trace, log, 1 << 20, false});

    *m_down = true;
    auto store = open();
    store->save(full_tokens());
    // Served from the cache of the same store; the new store two lines below has no cache and
    // finds no file.
    EXPECT_EQ(store->load(), full_tokens());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(open()->load(), std::nullopt);

    framework::Logger::start({});
    const std::string logged = read_file(log);
    // The end of the message is the text from SharedStore::down(), so the credential store's own
    // error has to reach the log.
    EXPECT_NE(logged.find("[vantorelle_desktop_lib::token_store][WARN] tokens kept in memory only: the keyring is not "
                          "running"),
              std::string::npos)
        << logged;
    for (const std::string& secret : {full_tokens().access_token, *full_tokens().refresh_token})
        EXPECT_EQ(logged.find(secret), std::string::npos);

    // A keyring that fails after a good save leaves the old file as it was.
    *m_down = false;
    open()->save(full_tokens());
    const std::string before = read_file(file());
    *m_down = true;
    TokenSet newer = full_tokens();
    newer.access_token = "access-secret-2";
    // persist fails while reading the key, before anything is written, so the earlier file must
    // stay byte for byte the same.
    open()->save(newer);
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(TokenStoreTest, AnUnwritableFolderKeepsTokensInMemory) {
    fs::create_directories(m_folder);
    // A plain file where the folder should be makes the disk write fail while the keyring still
    // works.
    write_file(m_folder / "data", "not a folder");
    auto store = open();
    store->save(full_tokens());
    EXPECT_EQ(store->load(), full_tokens());
    EXPECT_EQ(open()->load(), std::nullopt);
}

TEST_F(TokenStoreTest, ClearForgetsMemoryFileAndKey) {
    auto store = open();
    store->save(full_tokens());
    store->clear();
    // The cache is empty after clear, so this load goes on to the disk and must find nothing
    // there.
    EXPECT_EQ(store->load(), std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(key().has_value());
    EXPECT_EQ(open()->load(), std::nullopt);

    // The next sign-in gets a new key.
    store->save(full_tokens());
    EXPECT_EQ(open()->load(), full_tokens());
}

TEST_F(TokenStoreTest, EnvironmentsKeepTheirOwnFileAndKey) {
    TokenSet staging = full_tokens();
    staging.access_token = "staging-access";
    // Both stores share one folder and one keyring, so only the id in the file name and key
    // account separates them.
    open("production")->save(full_tokens());
    open("staging")->save(staging);
    EXPECT_TRUE(fs::exists(file("production")));
    EXPECT_TRUE(fs::exists(file("staging")));
    EXPECT_NE(key("production"), key("staging"));
    EXPECT_EQ(open("production")->load(), full_tokens());
    EXPECT_EQ(open("staging")->load(), staging);
    open("staging")->clear();
    // Clearing one id must leave the file and key of the other usable.
    EXPECT_EQ(open("production")->load(), full_tokens());
}

TEST_F(TokenStoreTest, ConcurrentSavesAndClearsLeaveDiskAgreeingWithMemory) {
    for (int round = 0; round < 20; ++round) {
        // Six threads share one store. In even rounds thread 3 clears instead of saving; in odd
        // rounds all six save.
        auto store = open();
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&, i] {
                TokenSet tokens = full_tokens();
                tokens.access_token = "access-" + std::to_string(i);
                if (i == 3 && round % 2 == 0) store->clear();
                else store->save(tokens);
                (void)store->load();
            });
        }
        for (auto& t : threads) t.join();
        // Any thread may win, so no particular token is expected. The store's cached answer has to
        // equal what a new store reads from disk: a stale save that wrote last, or a file that
        // outlived a winning clear, would make the two differ.
        EXPECT_EQ(open()->load(), store->load()) << "round " << round;
        // Removes the file and key so that the next round starts with nothing on disk.
        store->clear();
    }
}

TEST(TokenSetJsonTest, ReadsOnlyWellFormedTokenSets) {
    struct Case {
        const char* json;
        std::optional<TokenSet> tokens;
    };
    // The accepted cases cover null optional fields, an unknown key, a different key order and the
    // largest 64-bit expiry, which a signed or floating-point reading would spoil. The refused
    // ones cover a negative, fractional or text expiry, missing or wrongly typed fields, an array,
    // empty text and an object that is never closed.
    const Case cases[] = {
        {R"({"accessToken":"a","expiresAt":5})", TokenSet{"a", {}, {}, 5, {}}},
        {R"({"accessToken":"a","refreshToken":null,"idToken":null,"scope":null,"expiresAt":0,"extra":[1]})",
         TokenSet{"a", {}, {}, 0, {}}},
        {R"({"scope":"s","expiresAt":18446744073709551615,"idToken":"i","refreshToken":"r","accessToken":"a"})",
         TokenSet{"a", "r", "i", 18446744073709551615ull, "s"}},
        {R"({"accessToken":"a","expiresAt":-1})", std::nullopt},
        {R"({"accessToken":"a","expiresAt":1.5})", std::nullopt},
        {R"({"accessToken":"a","expiresAt":"5"})", std::nullopt},
        {R"({"accessToken":"a"})", std::nullopt},
        {R"({"expiresAt":5})", std::nullopt},
        {R"({"accessToken":1,"expiresAt":5})", std::nullopt},
        {R"({"accessToken":"a","expiresAt":5,"refreshToken":7})", std::nullopt},
        {R"(["a",5])", std::nullopt},
        {"", std::nullopt},
        {R"({"accessToken":"a","expiresAt":5)", std::nullopt},
    };
    // The JSON text is printed on failure because the loop has no other label for its cases.
    for (const Case& c : cases) EXPECT_EQ(token_set_from_json(c.json), c.tokens) << c.json;
    EXPECT_EQ(token_set_from_json(token_set_to_json(full_tokens())), full_tokens());
}

}  // namespace
}  // namespace vantorelle

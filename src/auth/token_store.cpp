/*
 * Keeps one token set in memory and, encrypted, in one file whose key sits in a credential store.
 * save and clear first change the cache and take a new generation number, then do the disk work
 * under m_disk_mutex unless a newer call has overtaken them. Writing runs from token_set_to_json
 * through seal to atomic_write. load goes back through read_file, open_sealed and
 * token_set_from_json, and only when the cache is empty. The cache and the two counters tie load,
 * save and clear together, so a change to one means checking the other two.
 */
#include "auth/token_store.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/log.h"
#include "platform/paths.h"
#include "base/atomic_write.h"
#include "base/json.h"
#include "base/random.h"

namespace vantorelle {

namespace {

constexpr std::string_view kTarget = "vantorelle_desktop_lib::token_store";
constexpr std::size_t kKeyBytes = 32;
// Nonce and tag sizes are part of the file layout: changing either makes files already on disk
// fail to open, and load_from_disk then deletes them.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Far above any real token set; a bigger file is not ours and is not read into memory.
constexpr std::size_t kMaxFileBytes = 1 << 20;

using Bytes = std::string;

// Holds plaintext (token JSON) and wipes it when it goes.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};


struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* uc(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* uc(char* p) { return reinterpret_cast<unsigned char*>(p); }

// nonce | ciphertext | tag
std::optional<Bytes> seal(const platform::SecretBytes& key, std::string_view plaintext) {
    // The limit also keeps the cast of the size to int below in range.
    if (plaintext.size() > kMaxFileBytes) return std::nullopt;
    std::array<std::uint8_t, kNonceBytes> nonce{};
    // The nonce is drawn anew for each call because the key is reused between saves, and GCM loses
    // its protection when a nonce repeats under one key.
    if (!fill_random(nonce)) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    Bytes out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
    std::memcpy(out.data(), nonce.data(), kNonceBytes);
    int len = 0, final_len = 0;
    // The order matters: cipher first, then the nonce length, then key and nonce together, and the
    // tag can be read only after the final step. GCM adds no padding, so the ciphertext must be
    // exactly as long as the plaintext, or the tag would land in the wrong place.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), uc(out.data()) + kNonceBytes, &len, uc(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), uc(out.data()) + kNonceBytes + len, &final_len) != 1 ||
        static_cast<std::size_t>(len + final_len) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                            uc(out.data()) + kNonceBytes + plaintext.size()) != 1)
        return std::nullopt;
    return out;
}

// nullopt when the file is too short or does not authenticate under the key.
std::optional<WipedText> open_sealed(const platform::SecretBytes& key, std::string_view file) {
    // Guards the subtraction below, which is unsigned and would wrap. A 61-byte file gives n = 33,
    // and a 28-byte one gives n = 0, an empty text.
    if (file.size() < kNonceBytes + kTagBytes) return std::nullopt;
    const std::size_t n = file.size() - kNonceBytes - kTagBytes;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    WipedText plain;
    plain.text.assign(n + 1, '\0');  // one spare byte so an empty text still has a buffer
    std::array<unsigned char, kTagBytes> tag{};
    // The tag is copied out because EVP_CIPHER_CTX_ctrl takes a non-const pointer and the file
    // view is read-only.
    std::memcpy(tag.data(), file.data() + kNonceBytes + n, kTagBytes);
    int len = 0, final_len = 0;
    // The text that DecryptUpdate writes is unverified until DecryptFinal has compared the tag, so
    // the tag is set before that call and nothing is returned unless it succeeds.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), uc(file.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), uc(plain.text.data()), &len, uc(file.data()) + kNonceBytes,
                          static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), uc(plain.text.data()) + len, &final_len) != 1)
        return std::nullopt;
    plain.text.resize(static_cast<std::size_t>(len + final_len));
    return plain;
}

// Missing means only that open reported ENOENT; a link, a non-regular file, an oversized file or a
// read error is Unreadable. load_from_disk deletes the file in neither case.
enum class ReadOutcome { Ok, Missing, Unreadable };

// The whole token file, without following a link at its name.
ReadOutcome read_file(const std::filesystem::path& path, Bytes& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    struct stat st {};
    ReadOutcome outcome = ReadOutcome::Ok;
    // Checked on the open descriptor rather than the path, so the answer is about the same file
    // that is read below. A negative size would turn huge in the cast and be refused too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        outcome = ReadOutcome::Unreadable;
    } else {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // The file may grow after fstat, so the limit is checked again before each append.
            if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
                outcome = ReadOutcome::Unreadable;
                break;
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return outcome;
}

// The id becomes part of a file name: "a/b" would give "session-a/b.bin", a path in another
// folder, and a NUL would cut the name short in system calls.
bool usable_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// Returns false only for a value of the wrong type. Absent and null both leave out untouched, so
// the caller passes an empty optional.
bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::string token_set_to_json(const TokenSet& tokens) {
    // ordered_json keeps insertion order, so the order of the assignments below is the order of
    // the keys in the text.
    ordered_json object = ordered_json::object();
    object["accessToken"] = tokens.access_token;
    if (tokens.refresh_token) object["refreshToken"] = *tokens.refresh_token;
    if (tokens.id_token) object["idToken"] = *tokens.id_token;
    object["expiresAt"] = tokens.expires_at;
    if (tokens.scope) object["scope"] = *tokens.scope;
    return dump_json(object);
}

std::optional<TokenSet> token_set_from_json(std::string_view text) {
    const json object = parse_json(text);
    if (!object.is_object()) return std::nullopt;
    TokenSet tokens;
    auto access = object.find("accessToken");
    if (access == object.end() || !access->is_string()) return std::nullopt;
    tokens.access_token = access->get<std::string>();
    auto expires = object.find("expiresAt");
    if (expires == object.end() || !expires->is_number_unsigned()) {
        // nlohmann stores non-negative integers as unsigned; a signed one here is negative.
        return std::nullopt;
    }
    tokens.expires_at = expires->get<std::uint64_t>();
    if (!read_optional_text(object, "refreshToken", tokens.refresh_token) ||
        !read_optional_text(object, "idToken", tokens.id_token) || !read_optional_text(object, "scope", tokens.scope))
        return std::nullopt;
    return tokens;
}

TokenStore::TokenStore(std::filesystem::path folder, std::string id,
                       std::unique_ptr<platform::CredentialStore> credentials)
    : m_folder(std::move(folder)), m_id(std::move(id)), m_credentials(std::move(credentials)) {}

// Does not check the id; load_from_disk, persist and clear call usable_id before they touch the
// path.
std::filesystem::path TokenStore::session_file_path() const { return m_folder / fmt::format("session-{}.bin", m_id); }

std::string TokenStore::key_account() const { return "session-key-" + m_id; }

std::optional<TokenSet> TokenStore::load() {
    {
        // The first look takes only the cache mutex, so cached tokens are returned without waiting
        // for another thread's disk work.
        std::lock_guard cache(m_cache_mutex);
        if (m_cache) return m_cache;
    }
    std::lock_guard disk(m_disk_mutex);
    std::lock_guard cache(m_cache_mutex);
    // Looked at again because a save or another load may have filled the cache while this thread
    // waited for m_disk_mutex.
    if (m_cache) return m_cache;
    // A clear is queued behind us: what is on disk is already forgotten.
    if (m_settled != m_generation) return std::nullopt;
    // A failed load leaves the cache empty, so the next call tries the disk again.
    m_cache = load_from_disk();
    return m_cache;
}

// Called by load with both mutexes held, so it must not lock either. The file is read before the
// key, which means that without a file the credential store is not asked at all.
std::optional<TokenSet> TokenStore::load_from_disk() {
    if (!usable_id(m_id) || !m_credentials) return std::nullopt;
    const auto path = session_file_path();
    Bytes file;
    if (read_file(path, file) != ReadOutcome::Ok) return std::nullopt;

    auto key = m_credentials->get(key_account());
    if (!key) {
        // No key (or no keyring now): keep the file, a later save replaces it.
        if (key.error().kind != platform::CredentialErrorKind::NoEntry)
            log_warn(kTarget, "the session key could not be read: {}", key.error().message);
        return std::nullopt;
    }

    // Used only once both the file and a key have been read, when the pair can no longer yield
    // tokens. An unavailable key returns earlier and deletes nothing.
    auto discard = [&](std::string_view why) -> std::optional<TokenSet> {
        log_warn(kTarget, "the stored session was removed: {}", why);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return std::nullopt;
    };
    if (key->size() != kKeyBytes) return discard("the session key has the wrong length");
    // Files of 13 to 27 bytes pass this check and are refused by open_sealed, so they are removed
    // with the other message.
    if (file.size() <= kNonceBytes) return discard("the session file is truncated");
    auto plain = open_sealed(*key, file);
    if (!plain) return discard("the session file does not match its key");
    auto tokens = token_set_from_json(plain->text);
    if (!tokens) return discard("the session file does not hold a token set");
    return tokens;
}

void TokenStore::save(const TokenSet& tokens) {
    std::uint64_t generation;
    {
        std::lock_guard cache(m_cache_mutex);
        // Cache and number change under one lock, so the highest number always belongs to what the
        // cache holds.
        m_cache = tokens;
        generation = ++m_generation;
    }
    std::lock_guard disk(m_disk_mutex);
    {
        std::lock_guard cache(m_cache_mutex);
        // If this save took 5 and a clear took 6 while it waited, it stops here and leaves the
        // disk to number 6.
        if (generation != m_generation) return;  // a newer save or clear does the disk work
    }
    // The cache mutex is not held during persist, so load can return the new tokens while the disk
    // is still busy.
    if (auto written = persist(tokens); !written)
        log_warn(kTarget, "tokens kept in memory only: {}", written.error());
    std::lock_guard cache(m_cache_mutex);
    // Set after a failed write as well, since the attempt is over. If a clear has meanwhile taken
    // 6 and this save was 5, the counters still differ and load keeps returning nothing until the
    // clear is done.
    m_settled = generation;
}

// Runs with m_disk_mutex held by save. Reuses the stored key or makes one, then encrypts and
// writes.
Result<void, std::string> TokenStore::persist(const TokenSet& tokens) {
    if (!usable_id(m_id)) return Err{fmt::format("\"{}\" cannot name a session file", m_id)};
    if (!m_credentials) return Err{std::string("no credential store")};

    const std::string account = key_account();
    platform::SecretBytes key;
    auto stored = m_credentials->get(account);
    if (stored && stored->size() == kKeyBytes) {
        key = std::move(stored).value();
    } else if (!stored && stored.error().kind != platform::CredentialErrorKind::NoEntry) {
        return Err{stored.error().message};
    } else {
        // Reached when there is no key or it has the wrong length. The new key is stored before
        // the file is written, so no file is left behind whose key was never saved.
        std::array<std::uint8_t, kKeyBytes> fresh{};
        if (auto filled = fill_random(fresh); !filled) return Err{filled.error()};
        key = platform::SecretBytes(fresh);
        OPENSSL_cleanse(fresh.data(), fresh.size());
        if (auto saved = m_credentials->set(account, key.bytes()); !saved) return Err{saved.error().message};
    }

    const WipedText plain{token_set_to_json(tokens)};
    auto sealed = seal(key, plain.text);
    if (!sealed) return Err{std::string("encryption failed")};

    TRY_VOID(platform::ensure_private_dir(m_folder));
    // The temporary name carries the id, so stores for different ids in one folder do not share
    // it.
    return atomic_write(session_file_path(), *sealed, fmt::format("session-{}.bin.tmp", m_id));
}

void TokenStore::clear() {
    std::uint64_t generation;
    {
        std::lock_guard cache(m_cache_mutex);
        m_cache.reset();
        generation = ++m_generation;
    }
    std::lock_guard disk(m_disk_mutex);
    {
        std::lock_guard cache(m_cache_mutex);
        // A newer save has put its tokens in the cache and will write them, so removing the file
        // and key here would undo its work.
        if (generation != m_generation) return;
    }
    if (usable_id(m_id)) {
        std::error_code ignored;
        std::filesystem::remove(session_file_path(), ignored);
        // The key goes too, so the next persist finds no entry and makes a new one.
        if (m_credentials) (void)m_credentials->remove(key_account());
    }
    std::lock_guard cache(m_cache_mutex);
    m_settled = generation;
}

}  // namespace vantorelle

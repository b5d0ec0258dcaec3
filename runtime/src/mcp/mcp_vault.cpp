/*
 * Seals one JSON document per data folder with AES-256-GCM and hands out or edits one server's
 * record in it. Vault::update is the only writer: it settles the key, takes the lock between
 * processes, loads the document afresh, lets the caller edit a copy of the record, and seals the
 * whole document again. Vault::server only loads, and leaves the credential store alone while no
 * file exists. m_mutex guards the mode, the key and the in-memory document, so load, save and
 * find_key expect their caller to hold it.
 */
#include "mcp/mcp_vault.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "base/atomic_write.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "platform/credential_store.h"

namespace vantorelle::runtime::mcp {

namespace fs = std::filesystem;

namespace {

// These names lead to the existing key and file: changing one leaves values already kept out of
// reach.
constexpr const char* kService = "com.merrowfeld.vantorelle";
constexpr const char* kAccount = "mcp-credentials-key";
constexpr const char* kFile = "mcp-credentials.bin";
constexpr std::size_t kKeyBytes = 32;
// 12 bytes is the nonce length OpenSSL takes for GCM when none is set, so neither seal nor unseal
// sets one.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMaxFile = 4 * 1024 * 1024;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

unsigned char* uc(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* uc(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// nonce | ciphertext | tag
std::optional<std::string> seal(const std::string& key, const std::string& plain) {
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    // Each sealing draws a new nonce, since GCM loses its protection when a nonce repeats under
    // one key. Without random bytes nothing is sealed.
    if (!fill_random(std::span(reinterpret_cast<std::uint8_t*>(out.data()), kNonceBytes))) return std::nullopt;
    Cipher c(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, uc(key.data()), uc(out.data())) != 1 ||
        EVP_EncryptUpdate(c.get(), uc(out.data()) + kNonceBytes, &len, uc(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), uc(out.data()) + kNonceBytes + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, uc(out.data()) + kNonceBytes + plain.size()) != 1)
        return std::nullopt;
    return out;
}

// Reverses seal. 100 bytes of text make a 128-byte file: nonce at 0, ciphertext at 12, tag at 112.
// A file under 28 bytes cannot hold nonce and tag, and is refused before the subtraction below
// could wrap.
std::optional<std::string> unseal(const std::string& key, const std::string& file) {
    if (file.size() < kNonceBytes + kTagBytes) return std::nullopt;
    std::size_t n = file.size() - kNonceBytes - kTagBytes;
    std::string plain(n + 1, '\0');
    std::string tag = file.substr(kNonceBytes + n);
    Cipher c(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    // The tag must be set before the final step, which checks it. Until that succeeds the
    // decrypted bytes are unverified, so any failure returns none of them.
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, uc(key.data()), uc(file.data())) != 1 ||
        EVP_DecryptUpdate(c.get(), uc(plain.data()), &len, uc(file.data()) + kNonceBytes, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.get(), uc(plain.data()) + len, &fin) != 1)
        return std::nullopt;
    plain.resize(static_cast<std::size_t>(len + fin));
    return plain;
}

// The file's bytes; nullopt when it is missing, an error when it cannot be read.
Result<std::optional<std::string>, std::string> read_file(const fs::path& path) {
    // A symbolic link in the file's place fails to open, and is reported as an error rather than
    // as a missing file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return Err{fmt::format("cannot read {}: {}", path.string(), std::strerror(errno))};
    }
    struct stat st {};
    // Checked on the open descriptor, so the answer concerns the very file that is read next.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFile)
        return Err{fmt::format("{} is not a credentials file", path.string())};
    std::string bytes;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err{fmt::format("cannot read {}: {}", path.string(), std::strerror(errno))};
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(bytes));
}

// Serialises the read-change-write of one data folder's file between processes.
class FileLock {
public:
    explicit FileLock(const fs::path& dir)
        : m_fd(::open((dir / "mcp-credentials.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (m_fd) while (::flock(m_fd.get(), LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~FileLock() {
        if (m_fd) ::flock(m_fd.get(), LOCK_UN);
    }

private:
    UniqueFd m_fd;
};

}  // namespace

std::string server_key(const fs::path& file, const std::string& name) { return file.string() + "\n" + name; }

Vault& Vault::of(const fs::path& data_dir) {
    // Guards the map only; each vault has its own mutex. Vaults are never removed, so the returned
    // reference stays valid.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Vault>> vaults;
    std::lock_guard lock(mutex);
    auto& v = vaults[data_dir.string()];
    if (!v) v = std::make_unique<Vault>(data_dir);
    return *v;
}

void Vault::find_key() {
    if (m_mode != 0) return;
    auto store = platform::make_secret_service_credential_store(kService);
    auto key = store->get(kAccount);
    // Only a store that answers "no entry" gets a new key. Any other error leads to memory mode,
    // because a new key could replace one that the existing file still needs. The new key is used
    // only once the store has accepted it, else the file could not be opened after a restart.
    if (!key && key.error().kind == platform::CredentialErrorKind::NoEntry) {
        auto fresh = random_bytes(kKeyBytes);
        if (fresh && store->set(kAccount, std::span(reinterpret_cast<const std::uint8_t*>(fresh->data()), fresh->size())))
            m_key = *fresh;
        if (fresh) std::fill(fresh->begin(), fresh->end(), '\0');
    } else if (key && key->size() == kKeyBytes) {
        m_key.assign(reinterpret_cast<const char*>(key->data()), key->size());
    }
    // The choice holds for the life of this vault: a store that becomes reachable later is not
    // asked again.
    m_mode = m_key.empty() ? 2 : 1;
    if (m_mode == 2)
        std::fprintf(stderr, "no credential store: MCP sign-ins and secret values are kept only while this runtime runs\n");
}

Result<json, std::string> Vault::load() {
    if (m_mode == 0) {
        // Nothing is kept before a first value is saved: until then no key is looked up (a
        // listing never waits on the credential store of a session that has none).
        std::error_code ec;
        if (!fs::exists(m_dir / kFile, ec)) return json::object();
        find_key();
    }
    if (m_mode == 2) return m_memory;
    // A read error is passed on, which stops update before it saves over a file it could not read.
    // A missing file is simply an empty document.
    auto bytes = TRY(read_file(m_dir / kFile));
    if (!bytes) return json::object();
    auto plain = unseal(m_key, *bytes);
    // Unlike a read error this counts as an empty document, so the next update writes a new file
    // in its place.
    if (!plain) {
        std::fprintf(stderr, "%s does not open with the stored key: its values are lost\n", (m_dir / kFile).c_str());
        return json::object();
    }
    json document = parse_json(*plain);
    std::fill(plain->begin(), plain->end(), '\0');
    return document.is_object() ? document : json::object();
}

Result<void, std::string> Vault::save(const json& document) {
    if (m_mode == 2) {
        m_memory = document;
        return {};
    }
    std::string plain = dump_json(document);
    auto sealed = seal(m_key, plain);
    std::fill(plain.begin(), plain.end(), '\0');
    if (!sealed) return Err{std::string("the credentials could not be sealed")};
    // The process id keeps two processes from sharing a temporary name.
    std::string temp = fmt::format(".{}.{}.tmp", kFile, ::getpid());
    return atomic_write(m_dir / kFile, *sealed, temp, NewFileMode::Private);
}

json Vault::server(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto document = load();
    // A failed load looks the same to the caller as a server with no record.
    if (!document || !document->contains(key) || !(*document)[key].is_object()) return json::object();
    return (*document)[key];
}

// `edit` runs with m_mutex held, so it must not call this vault again: the mutex is not recursive.
Result<void, std::string> Vault::update(const std::string& key, const std::function<void(json&)>& edit) {
    std::lock_guard lock(m_mutex);
    find_key();
    // Declared outside the block so that the lock lasts until save has returned. Loading happens
    // under it too, else a change another process made in between would be overwritten.
    std::optional<FileLock> file_lock;
    if (m_mode == 1) {
        std::error_code ec;
        fs::create_directories(m_dir, ec);
        file_lock.emplace(m_dir);
    }
    json document = TRY(load());
    json record = document.contains(key) && document[key].is_object() ? document[key] : json::object();
    edit(record);
    // An emptied "secrets" would keep the record alive: {"secrets": {}} becomes {} here, and the
    // server's entry is then erased.
    for (const char* member : {"secrets"})
        if (record.contains(member) && record[member].empty()) record.erase(member);
    if (record.empty()) document.erase(key);
    else document[key] = record;
    return save(document);
}

}  // namespace vantorelle::runtime::mcp

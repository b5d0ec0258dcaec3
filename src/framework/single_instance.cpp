/*
 * Decides whether this process becomes the first instance or hands its arguments to the one
 * already running. `acquire` tries to bind an abstract socket name; if the name is taken, it
 * encodes the arguments, sends them and waits for a one-byte ack, and it starts over when the
 * owner has vanished in between. On the owner's side, main-loop callbacks accept clients, collect
 * each message in a `Connection`, check it, acknowledge it and then run the handler. Each
 * `Connection` ends in `drop_connection`, which removes its main-loop sources before freeing the
 * memory they point to.
 */
#include "framework/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>

namespace vantorelle::framework {

namespace {

// Five attempts with a pause before all but the first add at most 4 × 50 ms = 200 ms of sleeping;
// time spent in `hand_over` comes on top.
constexpr int bind_attempts = 5;
constexpr auto retry_pause = std::chrono::milliseconds(50);
constexpr int client_timeout_seconds = 5;    // the second instance waits this long for the ack
// Counts from the accept and is not extended by partial data, so a client that trickles bytes is
// dropped as well.
constexpr unsigned read_deadline_ms = 2000;  // a client that stalls longer is dropped
constexpr char ack_byte = 1;
// Limits the accepted connections still being read, not the kernel's queue of clients waiting for
// accept.
constexpr std::size_t max_pending_connections = 16;

InstanceError failed(std::string message) { return {InstanceError::Kind::Failed, std::move(message)}; }

std::string errno_text(int err) { return std::strerror(err); }

// sockaddr for the abstract name: a leading NUL, then the name bytes, no terminator.
bool make_address(const std::string& name, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The leading NUL takes one byte of `sun_path`, so with Linux's 108 bytes a name may have at
    // most 107.
    if (name.empty() || name.size() + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // An abstract name is exactly as long as this length says. Passing `sizeof address` instead
    // would make the trailing zero bytes part of the name, and both sides must agree on it.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

// Abstract socket names have no file permissions, so another user could bind or connect to one.
// Both sides therefore compare the user id the kernel recorded for the peer; a failed query counts
// as a stranger.
bool peer_is_us(int fd) {
    ucred cred {};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    return cred.uid == getuid();
}

// Message: u32 length of the rest, u32 argument count, then each argument and finally the
// folder as u32 length + bytes. Integers are little-endian.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The caller must make sure that four bytes exist at `at`. The cast to unsigned char matters where
// char is signed: a byte 0xff would otherwise widen to 0xffffffff and overwrite the higher bytes.
std::uint32_t get_u32(std::string_view in, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

// Returns nothing when the message, its length prefix included, would exceed the limit that
// `read_connection` enforces. For the argument "x" and the folder "/" the body is 4 + (4 + 1) + (4
// + 1) = 14 bytes, so the prefix holds 14 and the message has 18 bytes.
std::optional<std::string> encode_message(const std::vector<std::string>& args, const std::string& cwd) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(args.size()));
    for (const auto& arg : args) {
        put_u32(body, static_cast<std::uint32_t>(arg.size()));
        body += arg;
        // Stops early, so a huge argument list isn't copied in full just to be refused.
        if (body.size() > SingleInstance::max_message_bytes) return std::nullopt;
    }
    put_u32(body, static_cast<std::uint32_t>(cwd.size()));
    body += cwd;
    if (body.size() + 4 > SingleInstance::max_message_bytes) return std::nullopt;
    std::string message;
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    return message + body;
}

struct Decoded {
    std::vector<std::string> args;
    std::string cwd;
};

std::optional<Decoded> decode_body(std::string_view body) {
    std::size_t at = 0;
    // `at` never passes the end of `body`, so the unsigned subtractions can't wrap; each length is
    // compared with what is left before anything is copied.
    auto read_string = [&](std::string& out) {
        if (body.size() - at < 4) return false;
        std::uint32_t size = get_u32(body, at);
        at += 4;
        if (body.size() - at < size) return false;
        out.assign(body.substr(at, size));
        at += size;
        return true;
    };
    if (body.size() < 4) return std::nullopt;
    std::uint32_t count = get_u32(body, 0);
    at = 4;
    // Checked before `resize`, so a wrong count can't cause a huge allocation: a 14-byte body
    // admits at most 3 arguments.
    if (count > body.size() / 4) return std::nullopt;  // each argument takes at least 4 bytes
    Decoded decoded;
    decoded.args.resize(count);
    for (auto& arg : decoded.args)
        if (!read_string(arg)) return std::nullopt;
    // Bytes left over after the folder make the whole message invalid.
    if (!read_string(decoded.cwd) || at != body.size()) return std::nullopt;
    return decoded;
}

// A stream socket may take only part of the data, so the rest is sent in further rounds.
// MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
// process. On failure errno is left for the caller's message.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

enum class HandOver { Delivered, NobodyListening };

// Connects to the running instance and hands over the message. NobodyListening means the name
// was free or its owner went away in between, so binding is worth another try.
Result<HandOver, InstanceError> hand_over(const sockaddr_un& address, socklen_t length, const std::string& message) {
    const UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!owned) return Err{failed(fmt::format("cannot create a socket: {}", errno_text(errno)))};
    const int fd = owned.get();

    // The timeouts also bound `connect`, which on a Unix socket waits while the owner's queue is
    // full and then fails with EAGAIN. Without them a hung first instance would block this one for
    // good.
    timeval timeout {client_timeout_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    int rc;
    do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) return HandOver::NobodyListening;
        if (errno == EAGAIN || errno == EINPROGRESS)
            return Err{failed("the running instance does not accept connections")};
        return Err{failed(fmt::format("cannot reach the running instance: {}", errno_text(errno)))};
    }
    // Checked before sending, so the arguments don't reach another user's process.
    if (!peer_is_us(fd)) return Err{failed("the instance socket belongs to another user")};
    if (!send_all(fd, message))
        return Err{failed(fmt::format("cannot send to the running instance: {}", errno_text(errno)))};

    char ack = 0;
    ssize_t n;
    do n = ::recv(fd, &ack, 1, 0);
    while (n < 0 && errno == EINTR);
    // The first instance acknowledges only a message it could decode. A close without an ack gives
    // n == 0 and ends in the last error below.
    if (n == 1 && ack == ack_byte) return HandOver::Delivered;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Err{failed("the running instance did not answer in time")};
    return Err{failed("the running instance closed the connection without answering")};
}

// Splits at the NUL bytes and keeps empty arguments: "a\0\0b\0" gives "a", "" and "b". The final
// NUL adds no further entry.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

std::string own_folder() {
    std::error_code ec;
    auto folder = std::filesystem::current_path(ec);
    return ec ? std::string() : folder.string();
}

}  // namespace

// State of one client while its message arrives. The GLib callbacks hold a raw pointer to it, so
// it stays on the heap at a fixed address. A source id of 0 means there is no source left to
// remove.
struct SingleInstance::Connection {
    SingleInstance* owner = nullptr;
    UniqueFd fd;
    unsigned fd_source = 0;
    unsigned deadline_source = 0;
    std::string buffer;
};

// Hashes the folder's text without touching the disk, so symbolic links are not resolved and a
// relative path gets a different name than its absolute form. The hash is padded to 16 digits,
// which keeps the name's length fixed for a given identifier.
std::string instance_name(std::string_view identifier, const std::filesystem::path& data_dir) {
    // FNV-1a: stable across builds and platforms, which std::hash is not.
    std::uint64_t hash = 14695981039346656037ull;
    // Normalizing leaves a trailing slash in place, hence the next step; the root "/" has no
    // relative part and stays as it is.
    std::filesystem::path folder = data_dir.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // "a/b/" is "a/b"
    for (unsigned char c : folder.string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return fmt::format("{}-{:016x}", identifier, hash);
}

Result<std::unique_ptr<SingleInstance>, InstanceError> SingleInstance::acquire(std::string name, Handler on_second) {
    return acquire(std::move(name), std::move(on_second), own_arguments(), own_folder());
}

// Binding is the test itself: the kernel lets just one socket hold the name, so two processes
// starting together can't both become first. Only EADDRINUSE leads to the hand-over; other errors
// end the attempt.
Result<std::unique_ptr<SingleInstance>, InstanceError> SingleInstance::acquire(std::string name, Handler on_second,
                                                                             std::vector<std::string> args,
                                                                             std::string cwd) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!make_address(name, address, length))
        return Err{failed(fmt::format("the instance name \"{}\" is empty or too long", name))};

    for (int attempt = 0; attempt < bind_attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(retry_pause);

        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return Err{failed(fmt::format("cannot create a socket: {}", errno_text(errno)))};
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            // Between `bind` and `listen` the name is taken but connections are refused. A second
            // instance arriving then sees NobodyListening and tries again after the pause.
            if (::listen(fd.get(), 16) != 0)
                return Err{failed(fmt::format("cannot listen on the instance socket: {}", errno_text(errno)))};
            return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(name), std::move(fd), std::move(on_second)));
        }
        // Saved first, because closing the socket may change errno.
        const int err = errno;
        fd.reset();
        if (err != EADDRINUSE) return Err{failed(fmt::format("cannot bind the instance socket: {}", errno_text(err)))};

        auto message = encode_message(args, cwd);
        if (!message) return Err{failed("the arguments are too long to hand to the running instance")};
        auto handed = hand_over(address, length, *message);
        if (!handed.ok()) return Err{std::move(handed).error()};
        if (handed.value() == HandOver::Delivered)
            return Err{InstanceError{InstanceError::Kind::AlreadyRunning, "another instance is already running"}};
        // The owner went away between our bind and connect: try to become the owner.
    }
    return Err{failed("the instance socket is held but nobody answers on it")};
}

SingleInstance::SingleInstance(std::string name, UniqueFd listen_fd, Handler on_second)
    : m_name(std::move(name)), m_listen_fd(std::move(listen_fd)), m_on_second(std::move(on_second)) {
    // GLib keeps the raw `this`, so the object must not move and the destructor must remove the
    // source.
    m_listen_source = g_unix_fd_add(m_listen_fd.get(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_listen_ready), this);
}

SingleInstance::~SingleInstance() {
    while (!m_connections.empty()) drop_connection(m_connections.begin()->first);
    if (m_listen_source != 0) g_source_remove(m_listen_source);
}

int SingleInstance::on_listen_ready(int, unsigned, void* self) {
    static_cast<SingleInstance*>(self)->accept_pending();
    return G_SOURCE_CONTINUE;
}

void SingleInstance::accept_pending() {
    // Takes all waiting clients in one wake-up; the loop ends because the listening socket is
    // non-blocking and reports EAGAIN once the queue is empty.
    for (;;) {
        UniqueFd accepted(::accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or a transient failure such as EMFILE: wait for the next wake-up
        }
        const int fd = accepted.get();
        // A refused client's socket closes as `accepted` goes out of scope, and that client sees
        // the connection end without an ack.
        if (!peer_is_us(fd) || m_connections.size() >= max_pending_connections) continue;
        auto connection = std::make_unique<Connection>();
        connection->owner = this;
        connection->fd = std::move(accepted);
        connection->fd_source =
            g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_connection_ready), connection.get());
        connection->deadline_source = g_timeout_add(read_deadline_ms, &on_connection_deadline, connection.get());
        m_connections.emplace(fd, std::move(connection));
    }
}

// Runs whenever data arrives and keeps the source until `read_connection` reports an end, good or
// bad. The order after that matters: ack, drop the connection, then run the handler, so the second
// instance isn't kept waiting by a slow handler.
int SingleInstance::on_connection_ready(int, unsigned, void* data) {
    auto* connection = static_cast<Connection*>(data);
    SingleInstance* self = connection->owner;
    if (!self->read_connection(*connection)) return G_SOURCE_CONTINUE;

    connection->fd_source = 0;  // this source ends by returning G_SOURCE_REMOVE
    std::string body = connection->buffer.size() > 4 ? connection->buffer.substr(4) : std::string();
    // The length must match exactly: a prefix of 14 followed by 13 or 15 bytes is dropped without
    // an ack.
    bool complete = connection->buffer.size() >= 4 && get_u32(connection->buffer, 0) == body.size();
    auto decoded = complete ? decode_body(body) : std::nullopt;
    if (decoded) {
        const char ack = ack_byte;
        (void)::send(connection->fd.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    self->drop_connection(connection->fd.get());  // frees `connection`
    // A null handler is allowed; the client still got its ack and the arguments are discarded.
    if (decoded && self->m_on_second) {
        Handler handler = self->m_on_second;  // the handler may end this instance
        handler(std::move(decoded->args), std::move(decoded->cwd));
    }
    return G_SOURCE_REMOVE;
}

int SingleInstance::on_connection_deadline(void* data) {
    auto* connection = static_cast<Connection*>(data);
    // Cleared because returning G_SOURCE_REMOVE already ends this source; `drop_connection` then
    // removes just the one watching the socket.
    connection->deadline_source = 0;
    connection->owner->drop_connection(connection->fd.get());
    return G_SOURCE_REMOVE;
}

// EAGAIN means that more may come, so the result is false and the buffer keeps the partial message
// for the next call. Other errors count as finished, and the caller then judges what has arrived.
bool SingleInstance::read_connection(Connection& connection) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(connection.fd.get(), chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        if (n == 0) return true;  // closed early: the caller sees an incomplete message
        connection.buffer.append(chunk, static_cast<std::size_t>(n));
        if (connection.buffer.size() >= 4) {
            std::size_t expected = 4 + static_cast<std::size_t>(get_u32(connection.buffer, 0));
            // Refuses on the announced size, before the data is collected. The prefix counts
            // toward the limit, so the largest accepted body is 65536 - 4 = 65532 bytes.
            if (expected > max_message_bytes) return true;
            if (connection.buffer.size() >= expected) return true;
        }
    }
}

// Does nothing for an unknown descriptor. Both sources go first, since they would otherwise fire
// with a pointer to freed memory or watch a descriptor number that has been reused.
void SingleInstance::drop_connection(int fd) {
    auto found = m_connections.find(fd);
    if (found == m_connections.end()) return;
    Connection& connection = *found->second;
    if (connection.fd_source != 0) g_source_remove(connection.fd_source);
    if (connection.deadline_source != 0) g_source_remove(connection.deadline_source);
    m_connections.erase(found);  // closes the connection
}

}  // namespace vantorelle::framework

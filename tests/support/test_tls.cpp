/*
 * Gives tests real TLS peers: certificates made by running openssl, and wolfSSL sessions driven
 * one step at a time over a socket the caller owns. The client and server factories share make,
 * then configure the context, then call start_ssl; after that handshake, read, write and shutdown
 * turn wolfSSL's results into a TlsStatus through status_of. A session never closes its socket.
 * TlsArrival and canned_client_hello build on the client session with sockets that don't block, so
 * a step that must wait returns at once.
 */
#include "tests/support/test_tls.h"
#include "tests/support/temp_dir.h"

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Runs a command without a shell, its output sent to /dev/null; true on exit 0.
bool run_quietly(std::vector<std::string> args)
{
    // posix_spawnp takes mutable char pointers. These point into args, which is the function's own
    // copy and must not change until the spawn is done.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    // The argument list ends at a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // A signal can interrupt the wait. Without the retry the child would be left unreaped and
    // status would still be 0, which reads as exit code 0.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Socket input and output of our own: no SIGPIPE on a gone peer, and reads
// never take more than wolfSSL asks for, so plain bytes behind the close stay
// in the socket.
int io_receive(WOLFSSL*, char* buffer, int size, void* context)
{
    // The context is the address of the session's fd_, set in start_ssl.
    int fd = *static_cast<int*>(context);
    ssize_t got = recv(fd, buffer, static_cast<size_t>(size), 0);
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    // On a socket that doesn't block this is the normal case of no data yet; it reaches the caller
    // as WantRead.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WOLFSSL_CBIO_ERR_WANT_READ;
    if (errno == EINTR) return WOLFSSL_CBIO_ERR_ISR;
    if (errno == ECONNRESET) return WOLFSSL_CBIO_ERR_CONN_RST;
    return WOLFSSL_CBIO_ERR_GENERAL;
}

int io_send(WOLFSSL*, char* bytes, int size, void* context)
{
    int fd = *static_cast<int*>(context);
    ssize_t sent = send(fd, bytes, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WOLFSSL_CBIO_ERR_WANT_WRITE;
    if (errno == EINTR) return WOLFSSL_CBIO_ERR_ISR;
    // With SIGPIPE suppressed, a write to a closed peer shows up as EPIPE and is treated like a
    // reset.
    if (errno == ECONNRESET || errno == EPIPE) return WOLFSSL_CBIO_ERR_CONN_RST;
    return WOLFSSL_CBIO_ERR_GENERAL;
}

// The library's own reference count is not safe against a first use from two
// threads at once (the client and a fake server in a test).
std::mutex library_mutex;

}  // namespace

// Needs openssl on the PATH. -nodes leaves the key unencrypted, so TlsSession::server can load it
// without a passphrase.
std::optional<TestCertificate> make_test_certificate(const std::string& folder)
{
    TestCertificate pair{folder + "/cert.pem", folder + "/key.pem"};
    // An EC key is made in an instant; TLS 1.2 with ECDSA works in every build.
    bool made = run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", pair.key,
                             "-out", pair.cert, "-days", "2", "-subj", "/CN=localhost"});
    if (!made) return std::nullopt;
    return pair;
}

// Uses other file names than the EC pair, so both can sit in one folder. bits goes into the key
// argument, 2048 giving "rsa:2048".
std::optional<TestCertificate> make_test_rsa_certificate(const std::string& folder, int bits)
{
    TestCertificate pair{folder + "/rsa_cert.pem", folder + "/rsa_key.pem"};
    bool made = run_quietly({"openssl", "req", "-x509", "-newkey", "rsa:" + std::to_string(bits), "-nodes",
                             "-keyout", pair.key, "-out", pair.cert, "-days", "2", "-subj", "/CN=localhost"});
    if (!made) return std::nullopt;
    return pair;
}

void tls_release_thread_cache()
{
    wc_ecc_fp_free();
}

// The deleters are defined here because the header only forward-declares the wolfSSL types.
void TlsSession::CtxFree::operator()(WOLFSSL_CTX* ctx) const { wolfSSL_CTX_free(ctx); }
void TlsSession::SslFree::operator()(WOLFSSL* ssl) const { wolfSSL_free(ssl); }

std::unique_ptr<TlsSession> TlsSession::make(int fd, bool is_server)
{
    std::unique_ptr<TlsSession> session(new TlsSession());
    {
        std::lock_guard<std::mutex> lock(library_mutex);
        // On failure library_ready_ is still false, so the destructor doesn't call a
        // wolfSSL_Cleanup that no init matches.
        if (wolfSSL_Init() != WOLFSSL_SUCCESS) return nullptr;
    }
    // Set before anything else can fail, so that the later early returns still balance the init
    // through the destructor.
    session->library_ready_ = true;
    session->fd_ = fd;
    session->is_server_ = is_server;
    session->ctx_.reset(wolfSSL_CTX_new(is_server ? wolfTLSv1_2_server_method()
                                                  : wolfTLSv1_2_client_method()));
    if (!session->ctx_) return nullptr;
    wolfSSL_CTX_SetIORecv(session->ctx_.get(), io_receive);
    wolfSSL_CTX_SetIOSend(session->ctx_.get(), io_send);
    return session;
}

// Call it after the context is fully configured, since the new object takes its settings from the
// context. wolfSSL keeps the address of fd_, so the session must stay where it is in memory; make
// puts it on the heap and it can't be copied.
bool TlsSession::start_ssl()
{
    ssl_.reset(wolfSSL_new(ctx_.get()));
    if (!ssl_) return false;
    wolfSSL_SetIOReadCtx(ssl_.get(), &fd_);
    wolfSSL_SetIOWriteCtx(ssl_.get(), &fd_);
    return true;
}

std::unique_ptr<TlsSession> TlsSession::client(int fd, const std::string& ca_file)
{
    auto session = make(fd, false);
    if (!session) return nullptr;
    WOLFSSL_CTX* ctx = session->ctx_.get();
    if (ca_file.empty()) {
        wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_NONE, nullptr);
    } else if (wolfSSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != WOLFSSL_SUCCESS) {
        return nullptr;
    }
    if (!session->start_ssl()) return nullptr;
    return session;
}

std::unique_ptr<TlsSession> TlsSession::server(int fd, const std::string& cert, const std::string& key)
{
    auto session = make(fd, true);
    if (!session) return nullptr;
    WOLFSSL_CTX* ctx = session->ctx_.get();
    // Both files must load before the connection object is created, which picks up the certificate
    // and key from the context.
    if (wolfSSL_CTX_use_certificate_file(ctx, cert.c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS ||
        wolfSSL_CTX_use_PrivateKey_file(ctx, key.c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS)
        return nullptr;
    if (!session->start_ssl()) return nullptr;
    return session;
}

TlsSession::~TlsSession()
{
    // Members are normally destroyed after this body, which would be after wolfSSL_Cleanup. The
    // explicit resets free the connection, then its context, while the library is still up.
    ssl_.reset();
    ctx_.reset();
    if (!library_ready_) return;
    std::lock_guard<std::mutex> lock(library_mutex);
    wolfSSL_Cleanup();
}

// Takes the result of the call that has just failed on this session; another wolfSSL call in
// between could change the error. The code is kept for error_text.
TlsStatus TlsSession::status_of(int result)
{
    last_error_ = wolfSSL_get_error(ssl_.get(), result);
    switch (last_error_) {
    case WOLFSSL_ERROR_WANT_READ: return TlsStatus::WantRead;
    case WOLFSSL_ERROR_WANT_WRITE: return TlsStatus::WantWrite;
    case WOLFSSL_ERROR_ZERO_RETURN: return TlsStatus::Closed;
    // The transport ended or broke without a close_notify, unlike ZERO_RETURN above.
    case WOLFSSL_ERROR_SYSCALL: case SOCKET_PEER_CLOSED_E: case SOCKET_ERROR_E: return TlsStatus::Gone;
    default: return TlsStatus::Failed;
    }
}

// Call again after WantRead or WantWrite; wolfSSL resumes where it stopped.
TlsStatus TlsSession::handshake()
{
    int result = is_server_ ? wolfSSL_accept(ssl_.get()) : wolfSSL_connect(ssl_.get());
    return result == WOLFSSL_SUCCESS ? TlsStatus::Done : status_of(result);
}

TlsResult TlsSession::read(char* buffer, size_t capacity)
{
    int result = wolfSSL_read(ssl_.get(), buffer, static_cast<int>(capacity));
    if (result > 0) return {TlsStatus::Done, static_cast<size_t>(result)};
    TlsStatus status = status_of(result);
    // A result of 0 means the stream has ended, so an error code that status_of doesn't know
    // becomes Gone here. Closed and the Want statuses pass through unchanged.
    return {result == 0 && status == TlsStatus::Failed ? TlsStatus::Gone : status};
}

// After WantRead or WantWrite, repeat the call with the same bytes, as wolfSSL may already hold
// part of them in a record.
TlsResult TlsSession::write(const char* bytes, size_t count)
{
    int result = wolfSSL_write(ssl_.get(), bytes, static_cast<int>(count));
    if (result > 0) return {TlsStatus::Done, static_cast<size_t>(result)};
    return {status_of(result)};
}

TlsStatus TlsSession::shutdown()
{
    int result = wolfSSL_shutdown(ssl_.get());
    if (result == WOLFSSL_SUCCESS) return TlsStatus::Done;
    // Our alert is out; the peer's has not arrived yet.
    if (result == WOLFSSL_SHUTDOWN_NOT_DONE) return TlsStatus::WantRead;
    TlsStatus status = status_of(result);
    // A finished close is reported as Done alone, so Closed is not passed on from here.
    return status == TlsStatus::Closed ? TlsStatus::Gone : status;
}

std::string TlsSession::error_text() const
{
    char text[WOLFSSL_MAX_ERROR_SZ] = {};
    wolfSSL_ERR_error_string_n(static_cast<unsigned long>(last_error_), text, sizeof text);
    return std::to_string(last_error_) + " " + text;
}

std::string canned_client_hello()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "";
    // Neither end may block: the handshake has to return once it waits for an answer that never
    // comes, and the recv loop below ends on EAGAIN, as the other end is still open.
    for (int fd : pair) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string hello;
    {
        // The inner scope ends the session before its socket is closed.
        auto client = TlsSession::client(pair[0]);
        // WantRead means the ClientHello is out and the client waits for the server. With another
        // status nothing is recorded and the result stays empty.
        if (client && client->handshake() == TlsStatus::WantRead) {
            char bytes[4096];
            ssize_t got;
            while ((got = recv(pair[1], bytes, sizeof bytes, 0)) > 0) hello.append(bytes, size_t(got));
        }
    }
    close(pair[0]);
    close(pair[1]);
    return hello;
}

// The connect itself blocks; the socket is switched afterwards. When it fails, the arrival starts
// out finished and step does nothing.
TlsArrival::TlsArrival(int port) : fd(connect_loopback(port))
{
    finished = fd < 0;
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

TlsArrival::~TlsArrival()
{
    // The session goes first, since it still refers to the socket.
    tls.reset();
    if (fd >= 0) close(fd);
}

// Call repeatedly until finished is set. Early calls collect the Greeting, the call that completes
// it creates the session, and later calls advance the handshake.
void TlsArrival::step()
{
    if (finished) return;
    if (!tls) {
        char bytes[18];  // the Greeting
        // Asks for no more than the Greeting still lacks, 8 bytes after the first 10, so that
        // anything behind it stays in the socket for TLS.
        ssize_t got = recv(fd, bytes, sizeof bytes - greeting.size(), 0);
        // A recv of 0 means the server closed the connection. EAGAIN only means nothing has
        // arrived yet, so the next step tries again.
        if (got == 0 || (got < 0 && errno != EAGAIN)) finished = true;
        if (got > 0) greeting.append(bytes, size_t(got));
        if (greeting.size() == sizeof bytes) tls = TlsSession::client(fd);
        if (greeting.size() == sizeof bytes && !tls) finished = true;
        return;
    }
    TlsStatus status = tls->handshake();
    if (status == TlsStatus::WantRead || status == TlsStatus::WantWrite) return;
    finished = true;
    completed = status == TlsStatus::Done;
}

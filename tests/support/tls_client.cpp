/*
 * Runs TLS 1.2 conversations over a blocking loopback socket with wolfSSL. The TlsClient
 * constructor sets fd_ and ssl_ together or leaves both unset, which is why the other methods test
 * just one of them. The handshake is put off until handshake() or the first send(), so a session
 * to resume can still be attached before it. https_exchange joins these steps into one request,
 * and make_server_context builds the other end of such a connection.
 */
#include "tests/support/tls_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

TlsClientContext::TlsClientContext()
{
    wolfSSL_Init();
    ctx_ = wolfSSL_CTX_new(wolfTLSv1_2_client_method());
    if (ctx_) wolfSSL_CTX_set_verify(ctx_, WOLFSSL_VERIFY_NONE, nullptr);
}

TlsClientContext::~TlsClientContext()
{
    if (ctx_) wolfSSL_CTX_free(ctx_);
}

TlsClient::TlsClient(const TlsClientContext& context, int port, WOLFSSL_SESSION* resume)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A silent peer makes a blocking call fail after 15 seconds instead of hanging the run.
    timeval limit {15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !context.get()) {
        close(fd);
        return;
    }
    ssl_ = wolfSSL_new(context.get());
    if (!ssl_) {
        close(fd);
        return;
    }
    wolfSSL_set_fd(ssl_, fd);
    // Writing to a connection the peer has closed then gives an error instead of a SIGPIPE that
    // ends the process.
    wolfSSL_SetIOWriteFlags(ssl_, MSG_NOSIGNAL);
    if (resume) wolfSSL_set_session(ssl_, resume);
    // Set last: the early returns above close the descriptor themselves, and connected() stays
    // false for them.
    fd_ = fd;
}

TlsClient::~TlsClient()
{
    if (ssl_) wolfSSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
}

bool TlsClient::handshake()
{
    return ssl_ && wolfSSL_connect(ssl_) == WOLFSSL_SUCCESS;
}

bool TlsClient::send(const std::string& bytes)
{
    if (!ssl_) return false;
    // An empty string only completes the handshake; otherwise wolfSSL_write performs it when it is
    // still due.
    if (bytes.empty()) return handshake();
    return wolfSSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::string TlsClient::read_all(std::chrono::milliseconds timeout)
{
    std::string text;
    if (!ssl_) return text;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[16384];
    while (std::chrono::steady_clock::now() < end) {
        // Bytes wolfSSL has already decrypted no longer show on the socket, so poll could wait in
        // vain for them.
        if (wolfSSL_pending(ssl_) == 0) {
            pollfd fd {fd_, POLLIN, 0};
            int wait = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            // A negative wait would make poll block without limit, hence the floor of 0.
            if (poll(&fd, 1, wait > 0 ? wait : 0) <= 0) break;
        }
        int n = wolfSSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

bool TlsClient::closed_within(std::chrono::milliseconds timeout)
{
    if (fd_ < 0) return true;
    pollfd fd {fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    // Peeking leaves the byte in the socket, so wolfSSL_read below still sees a whole TLS record.
    ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return true;
    // Bytes waiting: a TLS close alert counts as closed, anything else not.
    char buffer[256];
    return wolfSSL_read(ssl_, buffer, sizeof buffer) <= 0;
}

WOLFSSL_SESSION* TlsClient::take_session()
{
    return ssl_ ? wolfSSL_get1_session(ssl_) : nullptr;
}

bool TlsClient::resumed() const
{
    return ssl_ && wolfSSL_session_reused(ssl_);
}

std::string https_exchange(int port, const std::string& request)
{
    // Built on the first call and shared by the later ones.
    static TlsClientContext context;
    TlsClient client(context, port);
    if (!client.connected() || !client.send(request)) return "";
    return client.read_all();
}

WOLFSSL_CTX* make_server_context(const std::string& folder)
{
    wolfSSL_Init();
    WOLFSSL_CTX* ctx = wolfSSL_CTX_new(wolfTLSv1_2_server_method());
    if (!ctx) return nullptr;
    std::string cert = folder + "/cert.pem", key = folder + "/key.pem";
    if (wolfSSL_CTX_use_certificate_file(ctx, cert.c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS ||
        wolfSSL_CTX_use_PrivateKey_file(ctx, key.c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS) {
        wolfSSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

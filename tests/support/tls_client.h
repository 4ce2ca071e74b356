// A small TLS client over loopback for tests and benchmarks: connects,
// writes request bytes in pieces, reads the answer until the server closes.
// Certificates are not checked (the tests make their own self-signed ones).
#pragma once

#include <chrono>
#include <string>

struct WOLFSSL;
struct WOLFSSL_CTX;
struct WOLFSSL_SESSION;

class TlsClientContext {
public:
    TlsClientContext();
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;
    WOLFSSL_CTX* get() const { return ctx_; }

private:
    WOLFSSL_CTX* ctx_ = nullptr;
};

class TlsClient {
public:
    // Connects to 127.0.0.1:port; the handshake runs with the first write
    // (or explicitly through handshake()). A session from an earlier client
    // is offered for resumption.
    TlsClient(const TlsClientContext& context, int port, WOLFSSL_SESSION* resume = nullptr);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool handshake();
    bool send(const std::string& bytes);
    // Reads until the server closes, an error or the time-out.
    std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // True when the peer closed the connection (TCP or TLS) within timeout
    // without sending anything.
    bool closed_within(std::chrono::milliseconds timeout);
    // The session to resume later (owned by the caller: free with wolfSSL_SESSION_free).
    WOLFSSL_SESSION* take_session();
    bool resumed() const;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    WOLFSSL* ssl_ = nullptr;
};

// One whole request over a fresh connection: the response bytes ("" when
// the connection failed).
std::string https_exchange(int port, const std::string& request);

// Loads cert.pem and key.pem of folder into a new TLS 1.2 server context.
WOLFSSL_CTX* make_server_context(const std::string& folder);

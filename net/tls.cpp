#include "net/tls.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/wolfio.h>

#include "core/config.h"
#include "core/console.h"
#include "core/server.h"
#include "core/util.h"

bool net_tls_setup(Server* server, Network* network)
{
    int result = wolfSSL_Init();
    if (result != WOLFSSL_SUCCESS) {
        console_printf(server->console.get(), CONSOLE_ERROR, "failed to setup wolfssl (wolfssl: %d)", result);
        return false;
    }
    network->tls_context = wolfSSL_CTX_new(wolfTLSv1_2_server_method());
    if (!network->tls_context) {
        console_print(server->console.get(), CONSOLE_ERROR, "failed to setup wolfssl context");
        wolfSSL_Cleanup();
        return false;
    }
    return true;
}

void net_tls_release(Network* network)
{
    if (!network->tls_context) return;
    wolfSSL_CTX_free(network->tls_context);
    network->tls_context = nullptr;
    wolfSSL_Cleanup();
}

// Why a PEM file did not load: the system's reason when it cannot be read
// as a file, else the TLS library's. Read right after the failed load, while
// the library's error queue still holds its cause.
static std::string pem_failure_reason(const std::string& path)
{
    unsigned long library_error = wolfSSL_ERR_get_error();
    FilePtr file(fopen(path.c_str(), "rb"));
    struct stat info {};
    if (!file) return strerror(errno);
    if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) return strerror(EISDIR);
    if (library_error == 0) return "not a PEM file";
    char text[WOLFSSL_MAX_ERROR_SZ] = "";
    wolfSSL_ERR_error_string_n(library_error, text, sizeof text);
    return text;
}

using PemLoader = int (*)(WOLFSSL_CTX* context, const char* path);

// Loads one PEM file into the context; false after printing what (the
// message's start) with the path and the reason.
static bool load_pem(Console* console, WOLFSSL_CTX* context, const char* path_value, PemLoader loader,
                     const char* what)
{
    std::string path = path_value;
    wolfSSL_ERR_clear_error();
    if (loader(context, path.c_str()) == WOLFSSL_SUCCESS) return true;
    std::string reason = pem_failure_reason(path);
    console_printf(console, CONSOLE_ERROR, "%s: %s (%s)", what, path.c_str(), reason.c_str());
    return false;
}

static int load_chain(WOLFSSL_CTX* context, const char* path)
{
    return wolfSSL_CTX_use_certificate_chain_file(context, path);
}

static int load_certificate_file(WOLFSSL_CTX* context, const char* path)
{
    return wolfSSL_CTX_use_certificate_file(context, path, WOLFSSL_FILETYPE_PEM);
}

static int load_private_key(WOLFSSL_CTX* context, const char* path)
{
    return wolfSSL_CTX_use_PrivateKey_file(context, path, WOLFSSL_FILETYPE_PEM);
}

// The certificate named by "ssl_chain" or "ssl_cert"; false after printing.
static bool load_certificate(Server* server, Network* network, bool* loaded)
{
    Config* config = server->config.get();
    Console* console = server->console.get();
    *loaded = false;
    if (const char* chain = config_get_string(config, "ssl_chain", 0)) {
        if (!load_pem(console, network->tls_context, chain, load_chain, "failed to load SSL certificate"))
            return false;
        if (config_get_string(config, "ssl_cert", 0)) {
            console_print(console, CONSOLE_ERROR, "cannot have ssl_chain and ssl_cert, only use one or the other");
            return false;
        }
        *loaded = true;
    } else if (const char* cert = config_get_string(config, "ssl_cert", 0)) {
        if (!load_pem(console, network->tls_context, cert, load_certificate_file, "failed to load SSL certificate"))
            return false;
        *loaded = true;
    }
    return true;
}

bool net_tls_load_certificates(Server* server, Network* network)
{
    Config* config = server->config.get();
    Console* console = server->console.get();
    bool loaded = false;
    if (!load_certificate(server, network, &loaded)) return false;
    const char* key = config_get_string(config, "ssl_key", 0);
    if (loaded) {
        if (!key) {
            console_print(console, CONSOLE_ERROR, "expected ssl_key to be configured");
            return false;
        }
        if (!load_pem(console, network->tls_context, key, load_private_key, "failed to load private SSL key"))
            return false;
        network->flags |= NET_TLS;
        if (config_get_bool(config, "account_only", 0)) network->flags |= NET_ACCOUNT_ONLY;
    } else {
        // A key alone looks like a TLS set-up to its owner, but the server
        // runs without TLS: say so rather than run plain in silence.
        if (key)
            console_print(console, CONSOLE_WARNING,
                          "ssl_key is set without ssl_chain or ssl_cert, meaning SSL stays disabled");
        if (config_get_bool(config, "account_only", 0)) {
            console_print(console, CONSOLE_ERROR,
                          "account_only is on without SSL enabled, which would make it impossible to join");
            return false;
        }
    }
    if (config_get_bool(config, "no_default_name", 0)) network->flags |= NET_NO_DEFAULT_NAME;
    if (config_get_bool(config, "encrypt_game", 0)) {
        if (network->flags & NET_TLS)
            network->flags |= NET_ENCRYPT_GAME;
        else
            console_print(console, CONSOLE_WARNING, "encrypt_game is on without SSL enabled, meaning it will do nothing");
    }
    return true;
}

static bool wants_io(WOLFSSL* session, int result)
{
    int error = wolfSSL_get_error(session, result);
    return error == WOLFSSL_ERROR_WANT_READ || error == WOLFSSL_ERROR_WANT_WRITE;
}

// wants_io for the steps of a receive pass. A wait to write is not shown by
// the readiness set, which reports data to read: the next pass tries again.
static bool receive_waits(Player* player, int result)
{
    if (wolfSSL_get_error(player->tls, result) == WOLFSSL_ERROR_WANT_WRITE) player->io_again = 1;
    return wants_io(player->tls, result);
}

TlsStep net_tls_handshake(Player* player)
{
    int result = wolfSSL_accept(player->tls);
    if (result == WOLFSSL_SUCCESS) return TLS_DONE;
    return receive_waits(player, result) ? TLS_WAIT : TLS_FAILED;
}

TlsStep net_tls_start(Server* server, Network* network, Player* player)
{
    player->tls = wolfSSL_new(network->tls_context);
    if (!player->tls || wolfSSL_set_fd(player->tls, player->socket) != WOLFSSL_SUCCESS) {
        console_printf(server->console.get(), CONSOLE_WARNING, "{%s} failed to create SSL session",
                       player_display_name(player));
        return TLS_FAILED;
    }
    // A peer that has gone must fail the write, not end the process.
    wolfSSL_SetIOWriteFlags(player->tls, MSG_NOSIGNAL);
    // The server speaks only after the client's hello: every step, the first
    // too, is taken in a receive pass within that pass's handshake budget.
    return TLS_WAIT;
}

bool net_tls_holds_data(const Player* player)
{
    if (!player->tls) return false;
    return wolfSSL_pending(player->tls) > 0 || wolfSSL_has_pending(player->tls);
}

static void free_session(Player* player)
{
    wolfSSL_free(player->tls);
    player->tls = nullptr;
}

void net_tls_close_quietly(Player* player)
{
    if (!player->tls) return;
    if (!(player->flags & PLAYER_TLS_CLOSING)) wolfSSL_shutdown(player->tls);
    free_session(player);
}

int net_player_end_tls(Server* server, Player* player)
{
    // A hello handled before the session started has nothing to close.
    if (!player->tls) {
        player->flags &= ~(PLAYER_TLS_CLOSING | PLAYER_TLS_PENDING);
        net_player_connecting(server, player);
        return 1;
    }
    int result = wolfSSL_shutdown(player->tls);
    if (result == WOLFSSL_SUCCESS) {
        player->flags &= ~PLAYER_TLS_CLOSING;
        free_session(player);
        net_player_connecting(server, player);
        return 1;
    }
    if (result == WOLFSSL_SHUTDOWN_NOT_DONE || receive_waits(player, result)) return 1;
    return 0;
}

long net_tls_read(Player* player, void* buffer, size_t length)
{
    int got = wolfSSL_read(player->tls, buffer, length > INT32_MAX ? INT32_MAX : int(length));
    if (got > 0) return got;
    if (got < 0 && receive_waits(player, got)) return NET_IO_WAIT;
    return NET_IO_FAILED;
}

long net_tls_write(Player* player, const void* buffer, size_t length)
{
    int sent = wolfSSL_write(player->tls, buffer, length > INT32_MAX ? INT32_MAX : int(length));
    if (sent > 0) return sent;
    return wants_io(player->tls, sent) ? NET_IO_WAIT : NET_IO_FAILED;
}

// The TLS session cache of the shared server context. The library's own
// holds 33 sessions in eleven rows of three, fixed when it was built, so the
// 20 places of the sign-up server at once evict one another's sessions and
// returning visitors pay for full handshakes. This one keeps the sessions of
// the last WEB_SESSION_SLOTS full handshakes, the least recently used going
// first. The library calls it from the web thread and the main thread alike.
#include <cstring>
#include <mutex>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "accounts/web_thread.h"

namespace {

constexpr unsigned int ID_SIZE = 32;

struct CachedSession {
    unsigned char id[ID_SIZE] = {};
    unsigned int id_length = 0;
    WOLFSSL_SESSION* session = nullptr;  // one reference, the cache's own
    uint64_t used = 0;
};

struct SessionCache {
    std::mutex lock;
    std::vector<CachedSession> entries;  // empty while detached
    uint64_t clock = 0;
};

SessionCache cache;

CachedSession* find_locked(const unsigned char* id, unsigned int length)
{
    for (CachedSession& entry : cache.entries)
        if (entry.session && entry.id_length == length && memcmp(entry.id, id, length) == 0) return &entry;
    return nullptr;
}

CachedSession* least_recently_used_locked()
{
    CachedSession* oldest = &cache.entries.front();
    for (CachedSession& entry : cache.entries) {
        if (!entry.session) return &entry;
        if (entry.used < oldest->used) oldest = &entry;
    }
    return oldest;
}

// Receives the library's reference to the session of a full handshake;
// keeping it returns 1, else the library drops it.
int store_session(WOLFSSL*, WOLFSSL_SESSION* session)
{
    unsigned int length = 0;
    const unsigned char* id = wolfSSL_SESSION_get_id(session, &length);
    if (!id || length == 0 || length > ID_SIZE) return 0;
    std::lock_guard hold(cache.lock);
    if (cache.entries.empty()) return 0;
    CachedSession* entry = find_locked(id, length);
    if (!entry) entry = least_recently_used_locked();
    if (entry->session) wolfSSL_SESSION_free(entry->session);
    memcpy(entry->id, id, length);
    entry->id_length = length;
    entry->session = session;
    entry->used = ++cache.clock;
    return 1;
}

// Hands the library a reference of its own, which it drops after copying
// (copy 0), so that an entry replaced meanwhile on the other thread is
// never freed under it.
WOLFSSL_SESSION* find_session(WOLFSSL*, const unsigned char* id, int length, int* copy)
{
    *copy = 0;
    if (length <= 0 || static_cast<unsigned int>(length) > ID_SIZE) return nullptr;
    std::lock_guard hold(cache.lock);
    CachedSession* entry = find_locked(id, static_cast<unsigned int>(length));
    if (!entry || wolfSSL_SESSION_up_ref(entry->session) != WOLFSSL_SUCCESS) return nullptr;
    entry->used = ++cache.clock;
    return entry->session;
}

void clear_locked()
{
    for (CachedSession& entry : cache.entries)
        if (entry.session) wolfSSL_SESSION_free(entry.session);
    cache.entries.clear();
    cache.entries.shrink_to_fit();
}

}  // namespace

bool web_sessions_attach(WOLFSSL_CTX* context)
{
    {
        std::lock_guard hold(cache.lock);
        clear_locked();
        try {
            cache.entries.resize(WEB_SESSION_SLOTS);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    wolfSSL_CTX_sess_set_new_cb(context, store_session);
    wolfSSL_CTX_sess_set_get_cb(context, find_session);
    return true;
}

void web_sessions_detach(WOLFSSL_CTX* context)
{
    wolfSSL_CTX_sess_set_new_cb(context, nullptr);
    wolfSSL_CTX_sess_set_get_cb(context, nullptr);
    std::lock_guard hold(cache.lock);
    clear_locked();
}

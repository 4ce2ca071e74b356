// The web server's own pieces: the thread, its log queue, request parsing, the
// response cache and the sign-up endpoint. Private to accounts/ (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/web.h"

// ---- Thread and log queue (web.cpp)

// Starts the thread on a filled record; false when it could not start.
bool web_start(WebServer* web);
// Clears run and joins the thread; false when the join failed.
bool web_stop(WebServer* web);
bool web_running(WebServer* web);
void web_log(WebServer* web, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Empties the log queue, in order, under the lock; when lines found it full
// since the last time, a warning that says how many ends the list.
std::vector<WebLogMessage> web_take_log(WebServer* web);

// ---- Connections and requests (web_thread.cpp)

void web_thread_main(WebServer* web);
// Builds the status pages from "html/responses/"; false when a page cannot
// be had, with the page and the reason in *refused.
bool web_build_pages(WebServer* web, std::string* refused);
// The value of the header name that begins a line of the count bytes; false
// when it is missing or does not fit room (with its NUL).
bool web_header_value(const char* bytes, size_t count, const char* name, char* buffer, size_t room);
// Chooses the response of a complete request: WEB_RESPONSE_SET or a page.
int web_parse_request(WebServer* web, WebClient* client);
// Closes the connection; one whose answer the peer has not taken whole and
// is not taking either is reset, so that the system drops what it still
// holds of it at once.
void web_close_client(WebServer* web, WebClient* client);

// ---- Places (web_places.cpp)

// Looks at how much of the client's answer its socket still holds, noting
// when the peer took some; after every write and once per pass.
void web_note_answer_moved(WebClient* client, uint32_t now);
// Whether the answer, chosen and not yet taken by the peer, has not moved
// for WEB_STALL_MS.
bool web_answer_stalled(const WebClient& client, uint32_t now);
// The slot a new connection from address takes, after closing the
// connection that held it where one had to go; null when it is turned away.
WebClient* web_place_for_newcomer(WebServer* web, const char* address, uint32_t now);
// Milliseconds until a newcomer from an address that holds no place could
// have one: 0 when it could now, else at least 1 and at most limit.
uint32_t web_wait_for_place(WebServer* web, uint32_t now, uint32_t limit);
void web_shutdown(WebServer* web, int listener);

// ---- Static files (web_cache.cpp)

// A request path that may name a file under "html/".
bool web_path_allowed(std::string_view path);
// Reads a regular file below "html/" (no link followed on the way) whole:
// true, or false with *error 4 (missing or refused) or 5 (failed) and, when
// why is given, the reason in words. The file must stay below limit bytes.
bool web_read_file(const std::string& relative, uint64_t limit, std::string* data, int* error,
                   const char** why = nullptr);
// WEB_RESPONSE_SET when the client's response was set (or, without a client,
// the entry is cached), else the page to send (4, 5 or 7).
int web_cache_get(WebServer* web, WebClient* client, std::string_view path, bool whole);
// Empties the cache and forgets what it reported.
void web_cache_clear(WebServer* web);

// ---- Names matched ignoring case (web_names.cpp)

// The entry of folder dir named like part ignoring case: the first such name
// in byte order (capitals before small letters), so that one request path
// always resolves to one file; empty when there is none. With an index the
// folder is read only when it changed since it was last read.
std::string web_name_ignoring_case(WebNameIndex* index, int dir, std::string_view part);

// ---- TLS sessions (web_sessions.cpp)

// Sessions of this many full handshakes are kept for resumption: ten times
// the places, so that visitors who come back while twenty others are served
// still find theirs.
constexpr size_t WEB_SESSION_SLOTS = 10 * WEB_CLIENT_SLOTS;
// Puts the cache on the shared server context (before any thread uses it);
// false when there is no memory for it.
bool web_sessions_attach(WOLFSSL_CTX* context);
// Takes it off again and drops every session, once no thread handshakes.
void web_sessions_detach(WOLFSSL_CTX* context);

// ---- Sign-up endpoint (signup.cpp)

enum WebFormResult { WEB_FORM_MISSING = 0, WEB_FORM_FOUND = 1, WEB_FORM_ZERO_BYTE = 2 };
// Decodes the form field name of body into buffer (room bytes with the NUL).
WebFormResult web_form_value(const char* body, size_t length, const char* name, char* buffer, size_t room);
// The page that answers a complete POST request to path.
int web_signup(WebServer* web, WebClient* client, std::string_view path);

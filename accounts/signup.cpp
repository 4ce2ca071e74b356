// The sign-up endpoint: the form posted to "/signup", the per-address and
// total limits, and the account's creation and saving.
#include <cstdlib>
#include <cstring>
#include <new>

#include "accounts/accounts.h"
#include "accounts/web_thread.h"
#include "core/console.h"
#include "core/util.h"

namespace {

// The rooms include the NUL: 23 characters for a name, as in the account record, and 60 for a
// password.
constexpr size_t NAME_ROOM = 24;
constexpr size_t PASSWORD_ROOM = 61;
// Fits the 33 characters of "application/x-www-form-urlencoded" and a NUL, the one value
// web_signup accepts. The comparison is exact, so a header with a charset parameter is refused.
constexpr size_t FORM_CONTENT_TYPE_ROOM = 34;

// The decoded password fields; wiped however the sign-up ends.
struct SignupForm {
    char username[NAME_ROOM] = {};
    char password[PASSWORD_ROOM] = {};
    char confirm[PASSWORD_ROOM] = {};
    SignupForm() = default;
    // Not copyable, so the passwords stay in the one object whose destructor wipes them.
    SignupForm(const SignupForm&) = delete;
    SignupForm& operator=(const SignupForm&) = delete;
    ~SignupForm()
    {
        mem_wipe(password, sizeof password);
        mem_wipe(confirm, sizeof confirm);
    }
};

// The byte that "%xy" stands for: the two characters read as a hexadecimal
// number, stopping at the first that is not a digit; the low 8 bits count.
char decode_percent(const char* two)
{
    // The copy gives strtoul a terminated string, so it cannot read on into the body. "%41"
    // becomes 'A', "%4g" becomes 4 and "%zz" becomes 0, which web_form_value reports as a zero
    // byte.
    char text[3] = {two[0], two[1], '\0'};
    return static_cast<char>(strtoul(text, nullptr, 16) & 0xFF);
}

// Where the value of name begins in body, or length when it is missing.
size_t find_field(const char* body, size_t length, const char* name)
{
    size_t name_length = strlen(name);
    size_t place = 0;
    while (place < length) {
        size_t equals = place + name_length;
        // The name must start a field and be followed by '=', so "xpassword=" does not match
        // "password". In "username=bob&password=x" the first try fails, the '&' at 12 moves place
        // to 13, and the value is found at 22. An empty value at the very end of the body counts
        // as missing.
        if (equals + 1 < length && memcmp(body + place, name, name_length) == 0 && body[equals] == '=')
            return equals + 1;
        const void* amp = memchr(body + place, '&', length - place);
        if (!amp) break;
        place = static_cast<size_t>(static_cast<const char*>(amp) - body) + 1;
    }
    return length;
}

// Counts the sign-up for address; false when there was no memory for it.
bool count_signup(WebServer* web, const char* address)
{
    // There is one counter per distinct address text, which within_limits relies on when it
    // compares a single entry with the per-address limit.
    for (WebIpCount& counter : web->ip_counts) {
        if (strcmp(counter.address, address) != 0) continue;
        counter.count++;
        return true;
    }
    try {
        WebIpCount counter;
        snprintf(counter.address, sizeof counter.address, "%s", address);
        counter.count = 1;
        web->ip_counts.push_back(counter);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Looks at the counts before the current sign-up is added. With a total limit of 10 and counters
// of 4 and 5, the sum 9 still passes; once that one is counted, 10 is refused.
bool within_limits(const WebServer* web, const char* address)
{
    if (web->ip_counts.empty()) return web->max_account_per_reset != 0;
    uint64_t total = 0;
    for (const WebIpCount& counter : web->ip_counts) {
        if (strcmp(counter.address, address) == 0 && counter.count >= web->max_account_per_ip) return false;
        total += counter.count;
    }
    return total < web->max_account_per_reset;
}

// The page for a sign-up that reached the store, by what the store did.
int created_page(WebServer* web, const char* username, SavedCreateResult result, int save_error)
{
    switch (result) {
    case CREATED_SAVED: web_log(web, CONSOLE_OUTPUT, "created account: \"%s\"", username); return WEB_PAGE_REGISTERED;
    case CREATE_NAME_TAKEN: return WEB_PAGE_USER_TAKEN;
    case CREATE_FAILED: return WEB_PAGE_SERVER_ERROR;
    case CREATE_TEMP_IN_WAY:
        web_log(web, CONSOLE_WARNING,
                "refused account: \"%s\", as accounts/accounts.tmp exists, which means manual recovery is required",
                username);
        return WEB_PAGE_SERVER_ERROR;
    case CREATE_SAVE_FAILED:
        web_log(web, CONSOLE_WARNING, "refused account: \"%s\", as accounts/accounts.bin failed to save: %s", username,
                strerror(save_error));
        return WEB_PAGE_SERVER_ERROR;
    }
    return WEB_PAGE_SERVER_ERROR;
}

}  // namespace

// Copies the field to buffer, decoding '+' and "%xy" on the way. WEB_FORM_MISSING also covers a
// cut-off escape and a value too long for room; buffer may then hold an unterminated part of the
// value and must not be used.
WebFormResult web_form_value(const char* body, size_t length, const char* name, char* buffer, size_t room)
{
    size_t pos = find_field(body, length, name);
    if (pos >= length || room == 0) return WEB_FORM_MISSING;
    size_t written = 0;
    bool zero_byte = false;
    while (pos < length && body[pos] != '&') {
        char c = body[pos];
        if (c == '%') {
            if (length - pos < 3) return WEB_FORM_MISSING;
            c = decode_percent(body + pos + 1);
            pos += 3;
        } else {
            if (c == '+') c = ' ';
            pos++;
        }
        // Keeps one byte for the NUL: with a room of 24, the 24th byte arrives when written is 23
        // and fails the field instead of being cut off.
        if (written + 1 >= room) return WEB_FORM_MISSING;
        buffer[written++] = c;
        zero_byte |= c == '\0';
    }
    buffer[written] = '\0';
    return zero_byte ? WEB_FORM_ZERO_BYTE : WEB_FORM_FOUND;
}

int web_signup(WebServer* web, WebClient* client, std::string_view path)
{
    if (path != "/signup") return WEB_PAGE_NOT_FOUND;
    const char* header = client->request;
    char content_type[FORM_CONTENT_TYPE_ROOM];
    if (!web_header_value(header, client->body, "Content-Type", content_type, sizeof content_type) ||
        strcmp(content_type, "application/x-www-form-urlencoded") != 0)
        return WEB_PAGE_BAD_REQUEST;
    char address[sizeof client->address];
    memcpy(address, client->address, sizeof address);
    // The header replaces the connection's address, so both the limits and the counters go by it;
    // a request without it is refused.
    if (web->use_real_ip && !web_header_value(header, client->body, "X-Real-IP", address, sizeof address))
        return WEB_PAGE_BAD_REQUEST;

    SignupForm form;
    const char* body = client->request + client->body;
    size_t length = client->request_total - client->body;
    // All three fields are decoded before any is judged, and one missing field fails the form.
    WebFormResult fields[] = {
        web_form_value(body, length, "username", form.username, sizeof form.username),
        web_form_value(body, length, "password", form.password, sizeof form.password),
        web_form_value(body, length, "confirm", form.confirm, sizeof form.confirm),
    };
    bool zero_byte = false;
    for (WebFormResult field : fields) {
        if (field == WEB_FORM_MISSING) return WEB_PAGE_SERVER_ERROR;
        zero_byte |= field == WEB_FORM_ZERO_BYTE;
    }
    // A zero byte would cut the name or the password short without a word.
    if (zero_byte || strcmp(form.password, form.confirm) != 0 || !is_identifier(form.username))
        return WEB_PAGE_FORBIDDEN;
    if (!within_limits(web, address)) return WEB_PAGE_FORBIDDEN;
    // Counted before the account is created, so an attempt that ends in a taken name or a failed
    // save still uses up the address's allowance. When counting fails, no account is made.
    if (!count_signup(web, address) || !web->store) return WEB_PAGE_SERVER_ERROR;

    int save_error = 0;
    SavedCreateResult created = account_create_saved_locked(web->store, form.username, form.password, &save_error);
    return created_page(web, form.username, created, save_error);
}

// The text written to "zunconfig.ini" when it is missing, unreadable or outdated.
#include "core/config.h"

// Quotes and single parentheses need no escapes here; only a closing parenthesis followed by zun
// and a quote ends the literal. The text starts right after the opening parenthesis and ends
// without a newline. Its config_version must equal the number load_main_config compares with, 5:
// with 6 here and 5 there, each start would back up the fresh file, write it again and end.
// replace_config parses the file straight after writing it, so an edit must also stay readable to
// config_parse. The server_hz of 30 matches what server_tick_rate falls back to for zero or less.
const char DefaultConfigText[] = R"zun(# quolt's script server: config
config_version 5


[SERVER]

# Basic server options.
server_name: Unconfigured Server
server_info: The owner of this server should probably edit zunconfig.ini.
server_players: 16

# Uncomment to specify an optional 1:1 png for the server icon.
#server_icon: icon.png

# Port number. If not 17017, clients will have to specify it when connecting.
server_port: 17017

# How many times the server should update in a second. Usually shouldn't be changed.
server_hz: 30

# Use c-side sync for entities. It is heavily suggested you pair this with sync mod(s).
use_sync: false


[ACCOUNT_CONFIG]

# Uncomment ssl_chain *or* ssl_cert, *and* ssl_key. Otherwise accounts will be disabled.
#ssl_chain: server-fullchain.pem
#ssl_cert: server-cert.pem
#ssl_key: server-key.pem

# Uncomment to host a web server using the "html" folder and allow account registration.
#signup_port: 443

# Use the X-Real-IP header for IP rate limiting. Only use if you understand what that means.
use_real_ip: false

# Account limitations by IP. Both limits reset when the server is shutdown or restarted.
max_account_per_reset: 200
max_account_per_ip: 2

# If accounts are required to play on this server, otherwise "guests" can join without one.
account_only: false

# If the default username ("player") should be rejected, even as a guest username.
no_default_name: false

# List of possible account roles. Some mods require you add custom ones (each on their own line).
account_role: admin


[STARTUP_BEHAVIOR]

# Mods will start automatically if auto_start is enabled here *and* not disabled by the mod.
auto_start: true

# Uncomment to specify a file with commands to run after ZUN starts. Use multiple lines for more files.
#cmd_file: commands.txt


[CONSOLE_PREFERENCES]

# Only disable if you don't want console output being logged, since each can take up to 2 MB.
console_logging: true

# Disable console input to slightly optimize the server if you won't be typing commands.
console_no_input: false


[BLACKLIST_AND_WHITELIST]

# If the whitelist should be used instead of a blacklist.
whitelist_instead: false

# Uncomment to specify an IP that can't connect. Use multiple lines for more IP addresses.
#blacklist_ip: 0.0.0.0

# Uncomment to specify an IP that can connect. Use multiple lines for more IP addresses.
#whitelist_ip: 0.0.0.0


[ADVANCED_SERVER_SETTINGS]

# Listening address (don't change unless you know what you're doing).
server_ip: 0.0.0.0

# Show warnings about server performance. Usually not recommended.
tick_warnings: false

# If game traffic should be encrypted instead of just the sign-in process.
encrypt_game: false

# Show when a client has been sent listing information.
show_listing: false

# Limit connections from one IP address (or use 0 for no limit).
limit_per_ip: 0


[UNRESTRICTED_SYSTEM_ACCESS]
###########################################################################################
##                                                                                       ##
## ~~~~~ WARNING: THE SETTING BELOW GIVES *ALL* SCRIPTS FULL ACCESS TO YOUR SYSTEM ~~~~~ ##
##       ~~~~~ ONLY TURN IT ON IF YOU TRUST EVERY MOD THAT THIS SERVER RUNS ~~~~~        ##
##                                                                                       ##
###########################################################################################
allow_system_access: false)zun";

// Leaves out the terminating null that sizeof counts: a text of "ab" has sizeof 3 and size 2.
// write_default_config writes until it reaches this count and reports success only on an exact
// match, so the null never lands in the file. This works because DefaultConfigText is an array;
// for a pointer, sizeof would give the pointer's own size. server.cpp uses both constants, so they
// need an extern declaration before this point, as a namespace-scope const is otherwise private to
// its file.
const size_t DefaultConfigTextSize = sizeof(DefaultConfigText) - 1;

/*
 * Runs a server inside the test process: the constructor writes the configuration, start enters
 * the folder and creates the server, and stop undoes both. tick and run need a successful start
 * first.
 */
#include "tests/support/test_server.h"

extern "C" {
#include <lauxlib.h>
}

TestServer::TestServer(const std::string& extra_config)
{
    dir_.write("zunconfig.ini", test_config(free_port(), "console_no_input: true\n" + extra_config));
}

TestServer::~TestServer()
{
    stop();
}

bool TestServer::start()
{
    chdir_ = std::make_unique<ScopedChdir>(dir_.path());
    server_ = server_create();
    if (!server_) return false;
    server_->flags |= SERVER_RUNNING;
    current_server = server_.get();
    return true;
}

void TestServer::tick()
{
    server_tick(server_.get());
}

std::string TestServer::run(const std::string& text)
{
    lua_State* L = lua();
    // The "=" makes Lua show the chunk name as plain "test" in messages.
    if (luaL_loadbuffer(L, text.data(), text.size(), "=test") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        // Copied before the pop, after which Lua may free the text.
        std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error object)";
        lua_pop(L, 1);
        return message;
    }
    return "";
}

void TestServer::stop()
{
    if (server_) {
        // Destroyed while current_server is still set and the working folder is still the test's.
        server_destroy(std::move(server_));
        current_server = nullptr;
    }
    chdir_.reset();
}

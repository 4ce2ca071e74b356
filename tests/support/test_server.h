// A server run built in-process inside a temporary working folder, for tests
// that call the subsystems directly. Write files into dir() before start().
#pragma once

#include <memory>
#include <string>

#include "core/server.h"
#include "tests/support/temp_dir.h"

class TestServer {
public:
    // Writes a zunconfig.ini with a free port, console input off and the
    // extra configuration lines.
    explicit TestServer(const std::string& extra_config = "");
    ~TestServer();

    const TempDir& dir() const { return dir_; }
    // Builds the server in the folder and makes it current; false when
    // server_create failed.
    bool start();
    Server* server() const { return server_.get(); }
    lua_State* lua() const { return server_->lua; }
    // Runs one tick of the script update.
    void tick();
    // Runs text as a chunk in the main state; "" on success, else the error.
    std::string run(const std::string& text);
    void stop();

private:
    TempDir dir_;
    std::unique_ptr<ScopedChdir> chdir_;
    std::unique_ptr<Server> server_;
};

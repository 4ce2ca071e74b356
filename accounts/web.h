// The sign-up web server and its thread.
#pragma once

#include <memory>

struct Server;

struct WebServer {};

std::unique_ptr<WebServer> web_create(Server* server);
// Prints the log lines that the web server thread has queued.
void web_update(Server* server, WebServer* web);

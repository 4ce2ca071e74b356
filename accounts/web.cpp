#include "accounts/web.h"

std::unique_ptr<WebServer> web_create(Server*)
{
    return std::make_unique<WebServer>();
}

void web_update(Server*, WebServer*) {}

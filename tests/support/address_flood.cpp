#include "tests/support/address_flood.h"
#include "tests/support/temp_dir.h"
#include <poll.h>
#include <unistd.h>
#include <vector>

AddressFlood::AddressFlood(const std::string& source, int port, int connections, std::chrono::milliseconds limit)
    : thread_([this, source, port, connections, limit] { run(source, port, connections, limit); })
{
}

AddressFlood::~AddressFlood()
{
    running_ = false;
    thread_.join();
}

void AddressFlood::run(const std::string& source, int port, int connections, std::chrono::milliseconds limit)
{
    std::vector<pollfd> fds;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running_ && std::chrono::steady_clock::now() < deadline) {
        while (fds.size() < size_t(connections)) {
            int fd = connect_from(source, port);
            if (fd < 0) break;
            fds.push_back(pollfd {fd, POLLIN, 0});
            opened_++;
        }
        poll(fds.data(), fds.size(), 20);
        for (pollfd& entry : fds) {
            if (!entry.revents) continue;
            close(entry.fd);
            entry.fd = -1;
        }
        std::erase_if(fds, [](const pollfd& entry) { return entry.fd < 0; });
    }
    for (pollfd& entry : fds) close(entry.fd);
}

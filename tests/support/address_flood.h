// One address that holds plain connections open without sending a byte,
// opening each again as soon as the server closes it: the visitor that would
// keep every place of a server that gives one address no limit.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class AddressFlood {
public:
    // Runs until destroyed or, at the latest, until limit has passed.
    AddressFlood(const std::string& source, int port, int connections, std::chrono::milliseconds limit);
    ~AddressFlood();
    AddressFlood(const AddressFlood&) = delete;
    AddressFlood& operator=(const AddressFlood&) = delete;

    int opened() const { return opened_; }

private:
    void run(const std::string& source, int port, int connections, std::chrono::milliseconds limit);

    std::atomic<bool> running_ {true};
    std::atomic<int> opened_ {0};
    std::thread thread_;
};

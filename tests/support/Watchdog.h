#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Guards a test whose threads could wait for each other forever: when the
// guard still lives after the time given, the process ends with a message
// naming the test, so a lost wake-up fails the suite instead of hanging it.
class TWatchdog final {
public:
    explicit TWatchdog(std::chrono::seconds limit, std::string what = {});
    ~TWatchdog();
    TWatchdog(const TWatchdog&) = delete;
    TWatchdog& operator=(const TWatchdog&) = delete;

private:
    std::mutex FMutex;
    std::condition_variable FDone;
    bool FFinished = false;
    std::thread FThread;
};

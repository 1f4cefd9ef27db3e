// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <string>

// Guards a test whose threads could wait for each other forever: when the
// guard still lives after the time given, the process ends with a message
// naming the test, so a lost wake-up fails the suite instead of hanging it.
// It is a timer signal, not a thread, so the guarded test may still fork.
// One guard at a time.
class TWatchdog final {
public:
    explicit TWatchdog(std::chrono::seconds limit, const std::string& what = {});
    ~TWatchdog();
    TWatchdog(const TWatchdog&) = delete;
    TWatchdog& operator=(const TWatchdog&) = delete;
};

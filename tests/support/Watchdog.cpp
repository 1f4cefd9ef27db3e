// SPDX-License-Identifier: MIT
#include "Watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Written by the guard, read by the signal handler, which may only write and abort.
char gMessage[512];
// The length is stored ahead of time so that the handler needs no strlen.
size_t gMessageLength = 0;

// The handler only writes the prepared text and then aborts. Both calls may be made from a signal
// handler, and the abort ends the process even while a test is blocked.
void OnTimeUp(int) {
    (void)!write(STDERR_FILENO, gMessage, gMessageLength);
    abort();
}

} // namespace

TWatchdog::TWatchdog(std::chrono::seconds limit, const std::string& what) {
    std::string name = what;
    if (name.empty()) {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        name = test ? std::string(test->test_suite_name()) + "." + test->name() : "la prueba";
    }
    const int length = std::snprintf(gMessage, sizeof gMessage,
                                     "\nWATCHDOG: %s no ha terminado en %lld s; se aborta el proceso "
                                     "(un hilo espera para siempre?)\n",
                                     name.c_str(), static_cast<long long>(limit.count()));
    // snprintf returns the length it wanted. That length is capped at the buffer minus its
    // terminator, and a negative result writes nothing.
    gMessageLength = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof gMessage - 1);
    struct sigaction action {};
    action.sa_handler = OnTimeUp;
    sigemptyset(&action.sa_mask);
    // This replaces any earlier SIGALRM handler, and the destructor restores the default one.
    sigaction(SIGALRM, &action, nullptr);
    alarm(static_cast<unsigned>(limit.count()));
}

TWatchdog::~TWatchdog() {
    // The pending alarm is cancelled before the handler is removed.
    alarm(0);
    signal(SIGALRM, SIG_DFL);
}

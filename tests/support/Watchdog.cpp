#include "Watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

TWatchdog::TWatchdog(std::chrono::seconds limit, std::string what) {
    if (what.empty()) {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        what = test ? std::string(test->test_suite_name()) + "." + test->name() : "la prueba";
    }
    FThread = std::thread([this, limit, what = std::move(what)] {
        std::unique_lock lock(FMutex);
        if (!FDone.wait_for(lock, limit, [this] { return FFinished; })) {
            std::fprintf(
                stderr,
                "\nWATCHDOG: %s no ha terminado en %lld s; se aborta el proceso (¿un hilo espera para siempre?)\n",
                what.c_str(), static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
    });
}

TWatchdog::~TWatchdog() {
    {
        const std::lock_guard lock(FMutex);
        FFinished = true;
    }
    FDone.notify_all();
    FThread.join();
}

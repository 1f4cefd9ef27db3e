// SPDX-License-Identifier: MIT
// Linked into a test program whose code runs threads: every test of it gets a
// watchdog, so a lost wake-up anywhere fails that test instead of hanging the suite.
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr std::chrono::seconds kLimit(300);

class TWatchdogListener final : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { FGuard = std::make_unique<TWatchdog>(kLimit); }
    void OnTestEnd(const testing::TestInfo&) override { FGuard.reset(); }

private:
    std::unique_ptr<TWatchdog> FGuard;
};

const bool kRegistered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new TWatchdogListener);
    return true;
}();

} // namespace

// SPDX-License-Identifier: MIT
#pragma once

#include "ActualizarViewNvt.h"

#include <string>
#include <vector>

// A view for the engine's tests that keeps the log lines and shows nothing.
class TQuietView final : public IActualizarView {
public:
    std::vector<std::string> Lines;
    void SetCaption(const std::string&) override {}
    void AddLogLine(const std::string& text, bool, uint32_t) override { Lines.push_back(text); }
    void ClearLog() override { Lines.clear(); }
    void SetState(TUpdaterState) override {}
    void GrowWindow(int) override {}
    void SetProgressPosition(int) override {}
    void RepaintNow() override {}
    void ProcessMessages() override {}
    void ShowErrorDialog(const std::string&) override {}
    void ShowReleaseNotes(const std::string&) override {}
    void RequestTerminate() override {}
};

// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

// Colours of the activity log, as Windows colour values (blue-green-red order).
constexpr uint32_t kLogBlack = 0;
constexpr uint32_t kLogBlue = 16711680;
constexpr uint32_t kLogRed = 255;

// The buttons of the updater: before an update, while it runs, and the final
// state (only closing is possible; the cancel button reads "&Cerrar").
enum class TUpdaterState { Choosing, Running, Final };

// Where an update run puts the keyboard focus: the log when it starts, the
// cancel button when it ends.
enum class TFocusTarget { Log, CancelButton };

// What the engine asks of its front end: the window, or the console. Texts are
// CP1252; a carriage return inside a text starts a new line.
class IActualizarView {
public:
    virtual ~IActualizarView() = default;
    // Application title and window caption.
    virtual void SetCaption(const std::string& caption) = 0;
    // One line (or several, split at carriage returns) at the end of the log, then a repaint.
    virtual void AddLogLine(const std::string& text, bool bold, uint32_t colour) = 0;
    virtual void ClearLog() = 0;
    virtual void SetState(TUpdaterState state) = 0;
    // +26 while packages download, -26 afterwards (the outer height).
    virtual void GrowWindow(int pixels) = 0;
    // The download progress bar, 0 to 100.
    virtual void SetProgressPosition(int percent) = 0;
    // Paints what is invalid at once, without handling input.
    virtual void RepaintNow() = 0;
    virtual void ProcessMessages() = 0;
    // The suite's modal error dialog, no owner.
    virtual void ShowErrorDialog(const std::string& text) = 0;
    // The release notes viewer; returns when it is closed.
    virtual void ShowReleaseNotes(const std::string& fileName) = 0;
    // The program ends as soon as its message loop starts (missing argument).
    virtual void RequestTerminate() = 0;
    // A front end without a keyboard focus (the console) ignores it.
    virtual void GiveFocus(TFocusTarget /*target*/) {}
    // An installation cut short earlier was finished or rolled back at start-up
    // (a Spanish sentence). The window keeps quiet about it; the console says it.
    virtual void NoteRecovery(const std::string& /*text*/) {}
};

// SPDX-License-Identifier: MIT
#pragma once

#include "ActualizarViewNvt.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QTextEdit;
class TnvtButton;

// What the window's events ask of the update engine. The window holds no
// update logic of its own.
class IActualizarEngine {
public:
    virtual ~IActualizarEngine() = default;
    virtual void FormCreate(const std::optional<std::string>& group) = 0;
    virtual void btnActualizarOnClick() = 0;
    virtual void btnVerMejorasOnClick() = 0;
    virtual void FormDestroy() = 0;
};

using TEngineFactory = std::function<std::unique_ptr<IActualizarEngine>(IActualizarView& view)>;

// The updater's main window: the reminder, the activity log, the three buttons
// and the download progress bar, normally hidden below the client area.
class TActualizarForm final : public QWidget, public IActualizarView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TActualizarForm)

public:
    explicit TActualizarForm(const TEngineFactory& engineFactory, QWidget* parent = nullptr);
    ~TActualizarForm() override;

    // Start-up with the group named on the command line (CP1252), if any.
    void FormCreate(const std::optional<std::string>& group);
    // The missing argument asked the program to end before its window shows.
    bool TerminateRequested() const { return FTerminateRequested; }
    // Places the window in the middle of its screen.
    void CenterOnScreen();

    // The log writers: a carriage return in the text starts a new line.
    void LogInfo(const std::string& text, bool bold);
    void LogError(const std::string& text);
    void LogFinalError(const std::string& text);

    // IActualizarView
    void SetProgressPosition(int percent) override;
    void RepaintNow() override;
    void SetCaption(const std::string& caption) override;
    void AddLogLine(const std::string& text, bool bold, uint32_t colour) override;
    void ClearLog() override;
    void SetState(TUpdaterState state) override;
    void GrowWindow(int pixels) override;
    void ProcessMessages() override;
    void ShowErrorDialog(const std::string& text) override;
    void ShowReleaseNotes(const std::string& fileName) override;
    void RequestTerminate() override;
    void GiveFocus(TFocusTarget target) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void btnVerMejorasOnClick();
    void btnActualizarOnClick();
    void btnCancelarOnClick();

    QLabel* lblInfo;
    TnvtButton* btnVerMejoras;
    TnvtButton* btnActualizar;
    QLabel* lblActualizar;
    TnvtButton* btnCancelar;
    QTextEdit* reInfo;
    QProgressBar* pbDownload;

    std::unique_ptr<IActualizarEngine> FEngine;
    bool FTerminateRequested = false;
};

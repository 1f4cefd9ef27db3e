// SPDX-License-Identifier: MIT
#include "ActualizarFrm.h"

#include "ButtonNvt.h"
#include "DialogsSp.h"
#include "HistoriaFrm.h"
#include "QtTextNvt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

namespace {

// The engine keeps the suite's colour values (blue-green-red order).
QColor ColourFromWindows(uint32_t value) {
    return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                  static_cast<int>((value >> 16) & 0xFF));
}

const char* const kTitle = "Actualizar programas Norvanta";

// The application's standard error report: what escapes a user action is shown
// in the suite's error box, and the window stays open.
template <typename TAction> void ReportErrors(TAction action) {
    try {
        action();
    } catch (const std::exception& error) {
        ShowErrorMessage(nullptr, ToQString(error.what()));
    }
}

} // namespace

TActualizarForm::TActualizarForm(const TEngineFactory& engineFactory, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("ActualizarForm"));
    setWindowTitle(QString::fromLatin1(kTitle));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    resize(486, 347);

    lblInfo = new QLabel(QStringLiteral("Recuerde que si opera en una red local con varias estaciones de trabajo, es "
                                        "necesario actualizar los programas Norvanta de todos los equipos antes de "
                                        "entrar al sistema."),
                         this);
    lblInfo->setObjectName(QStringLiteral("lblInfo"));
    lblInfo->setGeometry(8, 8, 367, 39);
    lblInfo->setWordWrap(true);
    lblInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    btnVerMejoras = new TnvtButton(QStringLiteral("Ver &mejoras"), this);
    btnVerMejoras->setObjectName(QStringLiteral("btnVerMejoras"));
    btnVerMejoras->setGeometry(405, 8, 75, 22);

    btnActualizar = new TnvtButton(QStringLiteral("&Actualizar"), this);
    btnActualizar->setObjectName(QStringLiteral("btnActualizar"));
    btnActualizar->setGeometry(405, 36, 75, 22);

    lblActualizar = new QLabel(QStringLiteral("&Programas que tienen mejoras para su equipo:"), this);
    lblActualizar->setObjectName(QStringLiteral("lblActualizar"));
    // Sized to its caption, as the suite's labels are: the suite's 224 pixels were
    // measured in Tahoma, and a stand-in font may need more.
    lblActualizar->move(8, 64);
    lblActualizar->adjustSize();

    btnCancelar = new TnvtButton(QStringLiteral("Cancelar"), this);
    btnCancelar->setObjectName(QStringLiteral("btnCancelar"));
    btnCancelar->setGeometry(405, 64, 75, 22);

    reInfo = new QTextEdit(this);
    reInfo->setObjectName(QStringLiteral("reInfo"));
    reInfo->setGeometry(8, 83, 385, 257);
    reInfo->setFont(QFont(QStringLiteral("Courier New"), 8));
    reInfo->setReadOnly(true);
    reInfo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    reInfo->setUndoRedoEnabled(false);
    reInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    lblActualizar->setBuddy(reInfo);

    pbDownload = new QProgressBar(this);
    pbDownload->setObjectName(QStringLiteral("pbDownload"));
    pbDownload->setGeometry(8, 347, 385, 19);
    pbDownload->setRange(0, 100);
    pbDownload->setValue(0);
    pbDownload->setTextVisible(false);

    setTabOrder(btnVerMejoras, btnActualizar);
    setTabOrder(btnActualizar, btnCancelar);
    setTabOrder(btnCancelar, reInfo);
    btnVerMejoras->setFocus();

    connect(btnVerMejoras, &QPushButton::clicked, this, &TActualizarForm::btnVerMejorasOnClick);
    connect(btnActualizar, &QPushButton::clicked, this, &TActualizarForm::btnActualizarOnClick);
    connect(btnCancelar, &QPushButton::clicked, this, &TActualizarForm::btnCancelarOnClick);
    // Esc presses the cancel button, and like a click it does nothing while the button is disabled.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (btnCancelar->isEnabled()) {
            btnCancelar->click();
        }
    });

    FEngine = engineFactory(*this);
}

TActualizarForm::~TActualizarForm() {
    if (FEngine) {
        try {
            FEngine->FormDestroy();
        } catch (const std::exception&) { // nothing is left to show it on; the program is ending
        }
    }
}

void TActualizarForm::FormCreate(const std::optional<std::string>& group) {
    ReportErrors([&] { FEngine->FormCreate(group); });
}

void TActualizarForm::CenterOnScreen() {
    const QScreen* target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (target == nullptr) {
        return;
    }
    QRect frame = frameGeometry();
    frame.moveCenter(target->availableGeometry().center());
    move(frame.topLeft());
}

void TActualizarForm::LogInfo(const std::string& text, bool bold) {
    AddLogLine(text, bold, kLogBlue);
}

void TActualizarForm::LogError(const std::string& text) {
    AddLogLine(text, true, kLogRed);
}

void TActualizarForm::LogFinalError(const std::string& text) {
    LogError(text);
    SetState(TUpdaterState::Final);
}

void TActualizarForm::AddLogLine(const std::string& text, bool bold, uint32_t colour) {
    // A cursor of our own: where the user clicked or selected in the log does not matter.
    QTextCursor cursor(reInfo->document());
    cursor.movePosition(QTextCursor::End);
    if (!text.empty()) {
        QTextCharFormat format;
        format.setForeground(ColourFromWindows(colour));
        format.setFontWeight(bold ? QFont::Bold : QFont::Normal);
        const QStringList parts = WithLineFeeds(ToQString(text)).split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < parts.size(); ++i) {
            if (i > 0) {
                cursor.insertBlock(QTextBlockFormat(), format);
            }
            cursor.insertText(parts[i], format);
        }
    }
    // The line break carries the log's own attributes, not the line's.
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    reInfo->moveCursor(QTextCursor::End);
    reInfo->ensureCursorVisible();
    RepaintNow();
}

void TActualizarForm::ClearLog() {
    reInfo->clear();
}

void TActualizarForm::SetState(TUpdaterState state) {
    switch (state) {
    case TUpdaterState::Choosing:
        btnVerMejoras->setEnabled(true);
        btnActualizar->setEnabled(true);
        btnCancelar->setEnabled(true);
        btnCancelar->setText(QStringLiteral("Cancelar"));
        break;
    case TUpdaterState::Running:
        btnVerMejoras->setEnabled(false);
        btnActualizar->setEnabled(false);
        btnCancelar->setEnabled(false);
        reInfo->setFocus(); // the disabled button must not keep it
        break;
    case TUpdaterState::Final:
        btnVerMejoras->setEnabled(false);
        btnActualizar->setEnabled(false);
        btnCancelar->setEnabled(true);
        btnCancelar->setText(QStringLiteral("&Cerrar"));
        btnCancelar->setFocus(); // the only thing left to do
        break;
    }
}

void TActualizarForm::GrowWindow(int pixels) {
    resize(width(), height() + pixels);
}

void TActualizarForm::SetProgressPosition(int percent) {
    // QProgressBar repaints at once when its value changes, and only then.
    if (percent != pbDownload->value()) {
        pbDownload->setValue(percent);
    }
}

void TActualizarForm::RepaintNow() {
    // Paints what is invalid now, without handling input: the posted update
    // request of this window is delivered, nothing else.
    QCoreApplication::sendPostedEvents(this, QEvent::UpdateRequest);
}

void TActualizarForm::ProcessMessages() {
    QCoreApplication::processEvents();
}

void TActualizarForm::SetCaption(const std::string& caption) {
    const QString title = ToQString(caption);
    QGuiApplication::setApplicationDisplayName(title);
    setWindowTitle(title);
}

void TActualizarForm::ShowErrorDialog(const std::string& text) {
    ShowErrorMessage(nullptr, ToQString(text));
}

void TActualizarForm::ShowReleaseNotes(const std::string& fileName) {
    THistoriaForm form(this);
    form.LoadNotes(fileName);
    form.exec();
}

void TActualizarForm::RequestTerminate() {
    FTerminateRequested = true;
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void TActualizarForm::GiveFocus(TFocusTarget target) {
    switch (target) {
    case TFocusTarget::Log:
        reInfo->setFocus();
        break;
    case TFocusTarget::CancelButton:
        btnCancelar->setFocus();
        break;
    }
}

void TActualizarForm::closeEvent(QCloseEvent* event) {
    // While an update runs the cancel button is disabled, and the window stays.
    if (!btnCancelar->isEnabled()) {
        event->ignore();
        return;
    }
    event->accept();
}

void TActualizarForm::btnVerMejorasOnClick() {
    ReportErrors([this] { FEngine->btnVerMejorasOnClick(); });
}

void TActualizarForm::btnActualizarOnClick() {
    ReportErrors([this] { FEngine->btnActualizarOnClick(); });
}

void TActualizarForm::btnCancelarOnClick() {
    close();
}

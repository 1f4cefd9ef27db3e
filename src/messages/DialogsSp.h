// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>

class QPoint;

// The suite's Spanish message dialog and the message functions built on it.

enum class MessageKind : uint8_t { Warning, Error, Information, Confirmation, Custom };

// The index is the bit in a button set and the left-to-right order on the dialog.
enum class MessageButton : uint8_t { Yes, No, OK, Abort, Retry, Ignore, Cancel, All, NoToAll, YesToAll, Help, Details };

// What a dialog answers: the result of the button that closed it; None when no
// button did (and nothing was shown).
enum class MessageResult : int {
    None = 0,
    OK = 1,
    Cancel = 2,
    Abort = 3,
    Retry = 4,
    Ignore = 5,
    Yes = 6,
    No = 7,
    All = 8,
    NoToAll = 9,
    YesToAll = 10,
};

// A set of buttons, bit i being button i.
class MessageButtons final {
public:
    constexpr MessageButtons() = default;
    constexpr MessageButtons(std::initializer_list<MessageButton> buttons) {
        for (MessageButton button : buttons) {
            FBits = static_cast<uint16_t>(FBits | Bit(button));
        }
    }
    constexpr bool Contains(MessageButton button) const { return (FBits & Bit(button)) != 0; }
    constexpr uint16_t Bits() const { return FBits; }

private:
    static constexpr uint16_t Bit(MessageButton button) {
        return static_cast<uint16_t>(1u << static_cast<unsigned>(button));
    }
    uint16_t FBits = 0;
};

// The dialog itself, built by BuildMessageDialog: the icon "Image", the label
// "Message" and one button per requested button, named "Yes", "No", "OK"...
class TMessageForm final : public QDialog {
    Q_OBJECT
    Q_PROPERTY(int HelpContext READ HelpContext WRITE SetHelpContext)
    Q_DISABLE_COPY_MOVE(TMessageForm)

public:
    explicit TMessageForm(QWidget* parent);

    int HelpContext() const { return FHelpContext; }
    void SetHelpContext(int helpContext) { FHelpContext = helpContext; }
    QString HelpFile() const { return FHelpFile; }
    void SetHelpFile(const QString& helpFile) { FHelpFile = helpFile; }

    // Closing without a button (close box, Alt+F4) answers Cancel.
    void reject() override;

    void HelpClick();
    void DetailsClick();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int FHelpContext = 0;
    QString FHelpFile;
};

// A new dialog, not shown. A widget owner becomes its parent; another owner
// (the application object among them) deletes it when it goes; with none the
// caller alone deletes it. A default or cancel index outside the set marks no button.
TMessageForm* BuildMessageDialog(QObject* owner, const QString& text, MessageKind kind, const QString& caption,
                                 MessageButtons buttons, MessageButton defaultButton, MessageButton cancelButton);

// Shows a dialog modally and answers the result of the button that closed it,
// Cancel when it was closed without a button, None when nothing was shown because
// the owner chain reached the application object without meeting a window.
// Negative x and y are not given; a "\r" in the text starts a new line.
MessageResult ShowMessageDialogAt(QObject* owner, const QString& text, MessageKind kind, const QString& caption,
                                  MessageButtons buttons, MessageButton defaultButton, MessageButton cancelButton,
                                  int helpContext, int x, int y, const QString& helpFile);
MessageResult ShowMessageDialog(QObject* owner, const QString& text, MessageKind kind, const QString& caption,
                                MessageButtons buttons, MessageButton defaultButton, MessageButton cancelButton,
                                int helpContext);

// Yes or No under the application's title: Yes, No, or Cancel when closed without a button.
MessageResult AskYesNo(QObject* owner, const QString& text, bool defaultNo);
// The error box with its single "Aceptar" under the application's title.
void ShowErrorMessage(QObject* owner, const QString& text);

// The Details button's action, which the programs set at start-up to the details windows
// (DetailsClick of DetallesFrm, a layer above this one). Without one Details does nothing.
using TMessageDetailsHandler = std::function<void(QWidget* messageDialog)>;
void SetMessageDetailsHandler(TMessageDetailsHandler handler);

// The application's help: the text of a help context's topic in a help file
// (empty for the application's own); an empty answer means there is no topic.
using TApplicationHelpSource = std::function<QString(int helpContext, const QString& helpFile)>;
void SetApplicationHelpSource(TApplicationHelpSource source);
// Shows the topic as a popup at a screen position; false when no source is set
// or it has no text for the context, and then nothing is shown.
bool ShowApplicationHelp(int helpContext, const QString& helpFile, const QPoint& globalPos, QWidget* over);

// Test hook (no test may hang on a modal dialog): the next showing function answers
// `result` without showing anything, and remembers its text for LastMessageText().
void SetNextMessageAnswer(MessageResult result);
QString LastMessageText();

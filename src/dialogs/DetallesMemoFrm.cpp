// SPDX-License-Identifier: MIT
#include "DetallesMemoFrm.h"

#include "ButtonNvt.h"
#include "DialogsSp.h"
#include "EnterAsTabNvt.h"
#include "MemoNvt.h"
#include "PopupMenuNvt.h"
#include "QtTextNvt.h"

#include <memory>

TDetallesMemoForm::TDetallesMemoForm(QWidget* owner) : QDialog(owner) {
    setWindowTitle(QString::fromUtf8("Detalles técnicos"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    QFont tahoma("Tahoma");
    tahoma.setPixelSize(11);
    setFont(tahoma);
    // Fixed client size: the memo (8 + 454 = 462) and the Aceptar button (387 + 75 = 462) end on
    // the same right edge, 7 pixels in from the border.
    setFixedSize(469, 115);

    nvtEnterAsTab = new TnvtEnterAsTab(this);
    nvtEnterAsTab->setObjectName("nvtEnterAsTab");
    nvtEnterAsTab->setGeometry(358, 87, 23, 22);

    btnAceptar = new TnvtButton("&Aceptar", this);
    btnAceptar->setObjectName("btnAceptar");
    btnAceptar->setGeometry(387, 87, 75, 22);
    // Aceptar closes the dialog with MessageResult::OK as its result code.
    connect(btnAceptar, &QPushButton::clicked, this, [this] { done(static_cast<int>(MessageResult::OK)); });

    mmTexto = new TnvtMemo(this);
    mmTexto->setObjectName("mmTexto");
    mmTexto->setGeometry(8, 8, 454, 73);
    mmTexto->setReadOnly(true);
    mmTexto->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    nvtEditPopupMenu = new TnvtEditPopupMenu(this);
    nvtEditPopupMenu->setObjectName("nvtEditPopupMenu");
    nvtEditPopupMenu->UseFor(mmTexto);

    // Tab goes from Aceptar to the memo.
    setTabOrder(btnAceptar, mmTexto);

    AttachPopupMenus(this);

    btnAceptar->setProperty("HelpContext", 1001);
    mmTexto->setProperty("HelpContext", 1000);
}

TDetallesMemoForm::~TDetallesMemoForm() = default;

void ShowTechnicalDetails(QObject* owner, const std::string& caption, const std::string& text) {
    // The unique_ptr destroys the form when this function returns; an owner that is not a widget
    // gives a null parent and a top-level dialog.
    auto form = std::make_unique<TDetallesMemoForm>(qobject_cast<QWidget*>(owner));
    if (!caption.empty()) {
        // An empty caption keeps "Detalles técnicos" from the constructor.
        form->setWindowTitle(ToQString(caption));
    }
    // Carriage returns in the text become the memo's line breaks.
    form->mmTexto->setPlainText(WithLineFeeds(ToQString(text)));
    form->exec();
}

// SPDX-License-Identifier: MIT
#include "ImgLstNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "QtTextNvt.h"

#include <QFile>
#include <QLibrary>
#include <QPixmap>

#include <memory>

namespace {

// The process's one handle on the icon library, unloaded when the process ends.
class TIconLibrary final {
public:
    // Runs at process exit, because the instance lives in a function-local static; it unloads only
    // a library that did load.
    ~TIconLibrary() {
        if (FLibrary != nullptr) {
            FLibrary->unload();
        }
    }

    void EnsureLoaded() {
        if (FLibrary != nullptr) {
            return;
        }
        // The count rises before the load is tried, so failures count too: two failed calls and
        // then one success leave Attempts at 3.
        ++FAttempts;
        auto library = std::make_unique<QLibrary>(QStringLiteral("NvtIconos"));
        if (!library->load()) {
            throw ENvtError(Cp("Error al cargar la librería NvtIconos.dll"));
        }
        // Stored only after a successful load. On a throw, the unique_ptr frees the QLibrary and
        // FLibrary stays null, so the next call tries again.
        FLibrary = std::move(library);
    }

    int Attempts() const { return FAttempts; }

private:
    std::unique_ptr<QLibrary> FLibrary;
    int FAttempts = 0;
};

TIconLibrary& IconLibrary() {
    static TIconLibrary library;
    return library;
}

} // namespace

int IconPixels(TSizeKind sizeKind) {
    switch (sizeKind) {
    case TSizeKind::Size16:
        return 16;
    case TSizeKind::Size32:
        return 32;
    case TSizeKind::Size72:
        return 72;
    }
    // Reached only by a value outside the three enumerators, which falls back to 16 pixels.
    return 16;
}

QIcon LoadIconByName(const QString& name, TSizeKind sizeKind) {
    IconLibrary().EnsureLoaded();
    const int pixels = IconPixels(sizeKind);
    // The library's resources are registered while it is loaded.
    const QString resource = QStringLiteral(":/NvtIconos/NVT_%1_%2.png").arg(name).arg(pixels);
    QPixmap pixmap;
    // A missing resource, an unreadable one or one of the wrong size each gives a null icon: name
    // "Copiar" at Size16 needs ":/NvtIconos/NVT_Copiar_16.png" of exactly 16 by 16.
    if (!QFile::exists(resource) || !pixmap.load(resource) || pixmap.size() != QSize(pixels, pixels)) {
        return {};
    }
    return QIcon(pixmap);
}

int IconLibraryLoadAttempts() {
    return IconLibrary().Attempts();
}

TnvtImgLst::TnvtImgLst(QObject* owner) : QObject(owner) {}

TnvtImgLst::~TnvtImgLst() = default;

void TnvtImgLst::AddImageByName(const QString& name) {
    QIcon icon;
    try {
        icon = LoadIconByName(name, FSizeKind);
    } catch (const std::exception&) {
        // The library's own reason gives way to the image's, as the suite reports it.
    }
    if (icon.isNull()) {
        throw ENvtError("Error al cargar la imagen: \"" + FromQString(name) + "\"");
    }
    // Icons and names grow together, so entry i of Names belongs to Icon(i).
    FImages.append(icon);
    FNames.append(name);
}

TnvtEdtImgLst16::TnvtEdtImgLst16(QObject* owner) : TnvtImgLst(owner) {
    LoadImages();
}

void TnvtEdtImgLst16::LoadImages() {
    // The order here gives the indexes of TEdtImage, imgDeshacer 0 through imgQueEs 6.
    for (const char* name : {"Deshacer", "Cortar", "Copiar", "Pegar", "Borrar", "Calc", "QueEs"}) {
        AddImageByName(QString::fromLatin1(name));
    }
}

// SPDX-License-Identifier: MIT
#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QStringList>

#include <cstdint>

// Pixel size of the icons an image list asks the icon library for.
enum class TSizeKind : std::uint8_t { Size16 = 0, Size32 = 1, Size72 = 2 };

// 16, 32 or 72.
int IconPixels(TSizeKind sizeKind);

// The icon "NVT_<name>" of the suite's icon library at the size kind's pixels, or a
// null icon when the library holds no such icon. The library (libNvtIconos.so,
// found by the system's library search) is loaded on the first request and stays
// loaded until the process ends; when it cannot be loaded this raises ENvtError
// "Error al cargar la librería NvtIconos.dll" and the next request tries again.
QIcon LoadIconByName(const QString& name, TSizeKind sizeKind);

// How many times this process has tried to load the icon library.
int IconLibraryLoadAttempts();

// An image list that fills itself from the icon library by name. The images
// live in the icon library, never in a form: of the list itself only its
// design position (Left, Top) is kept with the form.
class TnvtImgLst : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtImgLst)
    Q_PROPERTY(int Left READ Left WRITE SetLeft)
    Q_PROPERTY(int Top READ Top WRITE SetTop)

public:
    explicit TnvtImgLst(QObject* owner = nullptr);
    ~TnvtImgLst() override;

    TSizeKind SizeKind() const { return FSizeKind; }
    void SetSizeKind(TSizeKind sizeKind) { FSizeKind = sizeKind; }
    // Names of the images, in the order of their indexes.
    const QStringList& Names() const { return FNames; }

    int Count() const { return static_cast<int>(FImages.size()); }
    QIcon Icon(int index) const { return FImages.value(index); }

    // Appends the library's icon of that name at SizeKind. Raises ENvtError
    // "Error al cargar la imagen: "<name>"" for any failure, the library's included.
    void AddImageByName(const QString& name);

    int Left() const { return FLeft; }
    void SetLeft(int left) { FLeft = left; }
    int Top() const { return FTop; }
    void SetTop(int top) { FTop = top; }

protected:
    // Adds the list's images; called by the constructor of each kind of list.
    virtual void LoadImages() = 0;

private:
    TSizeKind FSizeKind = TSizeKind::Size16;
    QStringList FNames;
    QList<QIcon> FImages;
    int FLeft = 0;
    int FTop = 0;
};

// The 16-pixel images of the edit menus, at these indexes.
enum TEdtImage : int {
    imgDeshacer = 0,
    imgCortar = 1,
    imgCopiar = 2,
    imgPegar = 3,
    imgBorrar = 4,
    imgCalc = 5,
    imgQueEs = 6,
};

class TnvtEdtImgLst16 final : public TnvtImgLst {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtEdtImgLst16)

public:
    // Raises ENvtError when an image cannot be loaded; nothing is created then.
    explicit TnvtEdtImgLst16(QObject* owner = nullptr);

protected:
    void LoadImages() override;
};

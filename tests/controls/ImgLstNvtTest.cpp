// SPDX-License-Identifier: MIT
#include "ImgLstNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "IconLibraryPath.h"
#include "TempDir.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Set in the child of the missing-library test: the folder its library search looks in.
constexpr const char* kChildFolderVariable = "NVT_ICONOS_CHILD_FOLDER";

// The seven edit image names in index order. The list tests compare Names() with this and use each
// position as the image index.
const QStringList kEditNames = {"Deshacer", "Cortar", "Copiar", "Pegar", "Borrar", "Calc", "QueEs"};

// Renders the icon as a square of the given size in ARGB32, so two renders compare pixel by pixel
// with QImage's == and the alpha channel can be read.
QImage ImageOf(const QIcon& icon, int pixels) {
    return icon.pixmap(pixels, pixels).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Returns true at the first pixel with any alpha, so a fully transparent render counts as no
// image.
bool HasVisiblePixels(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0) {
                return true;
            }
        }
    }
    return false;
}

// Returns the ENvtError text, or "(no error)" when the action completes, so a test compares one
// string either way. Exceptions of other types are not caught.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ENvtError& error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace

// At each of the three sizes, every name must load a non-null icon that offers only that square
// size, draws something and differs from every other name at that size. An unknown name yields a
// null icon instead of throwing.
TEST(ImgLstNvt, LibraryAnswersEveryEditImageAtTheThreeSizes) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    for (const TSizeKind kind : {TSizeKind::Size16, TSizeKind::Size32, TSizeKind::Size72}) {
        const int pixels = IconPixels(kind);
        QList<QImage> seen;
        for (const QString& name : kEditNames) {
            SCOPED_TRACE(name.toStdString() + " at " + std::to_string(pixels));
            const QIcon icon = LoadIconByName(name, kind);
            ASSERT_FALSE(icon.isNull());
            EXPECT_EQ(icon.availableSizes(), QList<QSize>{QSize(pixels, pixels)});
            const QImage image = ImageOf(icon, pixels);
            EXPECT_TRUE(HasVisiblePixels(image));
            EXPECT_FALSE(seen.contains(image)) << "the same picture as another name";
            seen.append(image);
        }
    }
    EXPECT_EQ(IconPixels(TSizeKind::Size72), 72);
    EXPECT_TRUE(LoadIconByName("NoExiste", TSizeKind::Size16).isNull());
}

// Two lists built one after the other must both hold the seven images in kEditNames order, and
// imgQueEs must index the "QueEs" image. The load-attempt count is expected to still be 1 after
// both lists and all the direct lookups.
TEST(ImgLstNvt, EditListsHoldTheSevenImagesInIndexOrderAndShareOneLoad) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    TnvtEdtImgLst16 first;
    TnvtEdtImgLst16 second;
    for (const TnvtEdtImgLst16* list : {&first, &second}) {
        EXPECT_EQ(list->Names(), kEditNames);
        ASSERT_EQ(list->Count(), 7);
        EXPECT_EQ(list->SizeKind(), TSizeKind::Size16);
        for (int index = 0; index < 7; ++index) {
            EXPECT_EQ(ImageOf(list->Icon(index), 16), ImageOf(LoadIconByName(kEditNames[index], TSizeKind::Size16), 16))
                << "index " << index;
        }
    }
    EXPECT_EQ(ImageOf(first.Icon(imgQueEs), 16), ImageOf(LoadIconByName("QueEs", TSizeKind::Size16), 16));
    EXPECT_EQ(IconLibraryLoadAttempts(), 1);
}

// A failed AddImageByName throws with the name in double quotes and leaves the seven entries
// unchanged. After SetSizeKind(Size32), the next add lands at index 7 and is 32 pixels square.
TEST(ImgLstNvt, UnknownImageFailsWithItsQuotedNameAndLeavesTheListAlone) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    TnvtEdtImgLst16 list;
    EXPECT_EQ(MessageOf([&] { list.AddImageByName("NoExiste"); }), "Error al cargar la imagen: \"NoExiste\"");
    EXPECT_EQ(list.Count(), 7);
    EXPECT_EQ(list.Names(), kEditNames);

    list.SetSizeKind(TSizeKind::Size32);
    list.AddImageByName("Calc");
    EXPECT_EQ(list.Names().last(), "Calc");
    EXPECT_EQ(list.Icon(7).availableSizes(), QList<QSize>{QSize(32, 32)});
}

// The library is hidden from the search of a child process, which then makes it appear.
TEST(ImgLstNvt, MissingLibraryFailsTheListAndIsTriedAgainOnTheNextRequest) {
    // The test runs twice. The parent starts this same binary, filtered to this test, with
    // LD_LIBRARY_PATH pointing at an empty temporary folder. The child sees the variable and runs
    // this branch instead.
    if (const char* childFolder = std::getenv(kChildFolderVariable); childFolder != nullptr) {
        // Runs after the library's holder has gone, which is made after this is registered.
        std::atexit([] {
            // /proc/self/maps lists the files mapped into the process, so finding the library's
            // name there at exit means it is still loaded. _Exit(3) ends the child at once with a
            // distinct code.
            if (ReadWholeFile("/proc/self/maps").find("libNvtIconos.so") != std::string::npos) {
                std::fputs("the icon library is still loaded at exit\n", stderr);
                std::_Exit(3);
            }
        });
        // With no library found, building a list fails on its first name, Deshacer, and a direct
        // lookup reports the library itself. Each of the two requests tries the load again, so the
        // count is 2.
        EXPECT_EQ(MessageOf([] { TnvtEdtImgLst16 list; }), "Error al cargar la imagen: \"Deshacer\"");
        EXPECT_EQ(MessageOf([] { LoadIconByName("Calc", TSizeKind::Size16); }),
                  Cp("Error al cargar la librería NvtIconos.dll"));
        EXPECT_EQ(IconLibraryLoadAttempts(), 2);

        // Copying the library into the searched folder makes it available, so the next list loads
        // it on a third attempt and gets all seven images.
        fs::copy_file(IconLibraryFolder() / "libNvtIconos.so", fs::path(childFolder) / "libNvtIconos.so");
        TnvtEdtImgLst16 list;
        EXPECT_EQ(list.Count(), 7);
        EXPECT_EQ(IconLibraryLoadAttempts(), 3);
        return;
    }

    TTempDir folder;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_LIBRARY_PATH", QString::fromStdString(folder.Path().string()));
    environment.insert(kChildFolderVariable, QString::fromStdString(folder.Path().string()));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("/proc/self/exe",
                {"--gtest_filter=ImgLstNvt.MissingLibraryFailsTheListAndIsTriedAgainOnTheNextRequest"});
    // Waits up to 120 seconds. The child passes only if it exits normally with code 0 and gtest
    // reports one passed test, so the atexit check's exit code 3 also fails the parent.
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
}

// SPDX-License-Identifier: MIT
#include "NameResolverNvt.h"

#include "Cp1252.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(NameResolverNvt, ComponentsTakeTheNamesOnDiskWithoutRegardToCase) {
    TTempDir temp;
    const std::string root = temp.Path().string();
    for (const char* folder : {"Lib", "Datos", "dup"}) {
        fs::create_directories(temp.Path() / folder);
    }
    for (const char* file : {"Actualizar", "Lib/Comun.dat",
                             "\xC3\x91"
                             "and\xC3\xBA.txt",
                             "dup/AB", "dup/ab", "dup/Cd", "dup/cD", "sb\xCE\x94"}) {
        WriteWholeFile(temp.Path() / file, "x");
    }
    struct TCase {
        const char* Relative; // CP1252
        const char* Expected; // CP1252, below the root
    };
    const TCase cases[] = {
        {"ACTUALIZAR", "Actualizar"},
        {"actualizar", "Actualizar"},
        {"LIB\\COMUN.DAT", "Lib/Comun.dat"},
        {"lib/comun.dat", "Lib/Comun.dat"},
        {"\xF1"
         "AND\xDA.TXT",
         "\xD1"
         "and\xFA.txt"},                       // accented letters fold as the suite folds them
        {"Nuevo\\Otro.dll", "Nuevo/Otro.dll"}, // nothing matches: the name as given
        {"\\Actualizar", "Actualizar"},        // a leading separator joins like any name
        {".\\Lib\\.\\Comun.dat", "Lib/Comun.dat"},
        {"dup\\ab", "dup/ab"}, // the exact match wins
        {"dup\\Ab", "dup/AB"}, // otherwise the first in name order
        {"dup\\CD", "dup/Cd"},
        {"SB?", "SB?"}, // a name CP1252 cannot hold never matches by folding
    };
    TNameResolver resolver;
    for (const TCase& c : cases) {
        EXPECT_EQ(resolver.Resolve(root, c.Relative), root + "/" + c.Expected) << c.Relative;
    }
}

TEST(NameResolverNvt, NamesStillToBeCreatedAnswerForLaterNamesInAnotherCase) {
    TTempDir temp;
    const std::string root = temp.Path().string() + "/";
    TNameResolver resolver;
    EXPECT_EQ(resolver.Resolve(root, "Nuevo\\Uno.dll"), root + "Nuevo/Uno.dll");
    fs::create_directories(temp.Path() / "Nuevo");
    EXPECT_EQ(resolver.Resolve(root, "NUEVO\\DOS.DLL"), root + "Nuevo/DOS.DLL");
    EXPECT_EQ(resolver.Resolve(root, "nuevo\\uno.DLL"), root + "Nuevo/Uno.dll");

    // Each folder is read once: an entry made behind the resolver's back is not seen...
    WriteWholeFile(temp.Path() / "Tarde.txt", "x");
    EXPECT_EQ(resolver.Resolve(root, "TARDE.TXT"), root + "TARDE.TXT");
    // ...and a new resolver reads the folder again.
    EXPECT_EQ(TNameResolver().Resolve(root, "TARDE.TXT"), root + "Tarde.txt");
}

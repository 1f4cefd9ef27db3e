// SPDX-License-Identifier: MIT
#include "ManifestNvt.h"

#include "Cp1252.h"

#include <gtest/gtest.h>

// Checks the manifest helpers through their expected outputs. Versions are ordered as plain
// unsigned byte strings, and an offered version is pending only when it sorts after a non-empty
// installed one. A module value splits at its first comma, and URL segments become percent-encoded
// UTF-8. File names or module codes that would lead out of the programs folder are refused.
TEST(ManifestNvt, VersionsCompareByteByByte) {
    struct TCase {
        std::string Installed;
        std::string Offered;
        bool Pending;
    };
    const TCase cases[] = {
        {"2013.9", "2013.10", false}, // "1" < "9": not newer
        {"2013.10", "2013.9", true},
        {"1.0", "1.0.1", true}, // a prefix is the smaller
        {"1.0.1", "1.0", false},
        {"1.0", "1.0", false},
        {"2.0", "1.9", false},
        {"1.0", " 1.1", false}, // a leading blank sorts before every digit
        {"", "9.9", false},     // not installed: never offered
        {"a", "\xE9", true},    // bytes compare unsigned: é (0xE9) is above every ASCII byte
        {"A", "a", true},       // no case folding
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(IsPending(c.Installed, c.Offered), c.Pending) << c.Installed << " -> " << c.Offered;
    }
    // 0x7F against 0x80: a signed char comparison would put 0x80 first, so this pins the unsigned
    // order.
    EXPECT_LT(CompareVersions("\x7F", "\x80"), 0);
    EXPECT_EQ(CompareVersions("x", "x"), 0);
}

TEST(ManifestNvt, ModuleValueSplitsAtTheFirstComma) {
    struct TCase {
        std::string Value;
        std::string Descripcion;
        std::string Version;
    };
    // Only the first comma splits: blanks are kept, later commas stay in the version, and a value
    // with no comma is all version.
    const TCase cases[] = {
        {"Contabilidad,2013.10", "Contabilidad", "2013.10"},
        {"Contabilidad, 2013.10", "Contabilidad", " 2013.10"},
        {"Bancos,1.0,beta", "Bancos", "1.0,beta"},
        {"2013.10", "", "2013.10"},
        {",1.0", "", "1.0"},
        {"", "", ""},
    };
    for (const TCase& c : cases) {
        const TModuleValue split = SplitModuleValue(c.Value);
        EXPECT_EQ(split.Descripcion, c.Descripcion) << c.Value;
        EXPECT_EQ(split.Version, c.Version) << c.Value;
    }
    // LineValue keeps everything after the first '=', so an '=' inside the path survives; a line
    // without '=' comes back whole.
    EXPECT_EQ(LineValue("1=bin/Conta=1.dll"), "bin/Conta=1.dll");
    EXPECT_EQ(LineValue("sinigual"), "sinigual");
}

TEST(ManifestNvt, UrlSegmentsArePercentEncodedUtf8) {
    EXPECT_EQ(EncodeUrlSegment("ABC_1-2.ini"), "ABC_1-2.ini");
    // Cp gives the CP1252 bytes, and the ó is re-encoded as the UTF-8 pair C3 B3 before escaping;
    // the blank becomes %20.
    EXPECT_EQ(EncodeUrlSegment(Cp("Gestión Norte")), "Gesti%C3%B3n%20Norte");
    // Every URL delimiter, '%' included, is escaped, so a name cannot add path, query or fragment
    // parts.
    EXPECT_EQ(EncodeUrlSegment("a/b?c#d%e&f+g"), "a%2Fb%3Fc%23d%25e%26f%2Bg");
}

TEST(ManifestNvt, EntriesThatLeaveTheirFolderAreRefused) {
    struct TCase {
        std::string FileName;
        bool Safe;
    };
    // '..' is refused only as a whole path step, and one leading separator is joined under the
    // folder; a double separator or a drive prefix is refused.
    const TCase files[] = {
        {"Conta.exe", true},
        {"bin\\Conta.dll", true},
        {"Reportes/..Conta..rpt", true},
        {"...", true},
        {"..", false},
        {"../Conta.exe", false},
        {"bin\\..\\..\\Conta.exe", false},
        {"bin/..", false},
        {"/etc/passwd", true}, // joined to the programs folder like any name
        {"\\Conta.exe", true},
        {"\\\\servidor\\recurso\\Conta.exe", false},
        {"//servidor/recurso/Conta.exe", false},
        {"\\..\\Conta.exe", false},
        {"\\C:\\Conta.exe", false},
        {"C:Conta.exe", false},
        {"c:\\Conta.exe", false},
    };
    for (const TCase& c : files) {
        // The module code is passed so the refusal message can name it, as the expected text
        // shows.
        const auto reason = UnsafeFileName("CONT", c.FileName);
        EXPECT_EQ(!reason.has_value(), c.Safe) << c.FileName;
        if (reason) {
            EXPECT_EQ(*reason, Cp("La información de instalación nombra el archivo \"") + c.FileName +
                                   Cp("\" del módulo \"CONT\", que queda fuera de la carpeta de programas."));
        }
    }
    // Dots inside a code are allowed; a code is refused when it is '..' or holds a slash or
    // backslash.
    for (const std::string code : {"LIB", "MD", "X.V", "..a"}) {
        EXPECT_FALSE(UnsafeModuleCode(code)) << code;
    }
    for (const std::string code : {"..", "../LIB", "a\\b", "/"}) {
        EXPECT_TRUE(UnsafeModuleCode(code)) << code;
    }
}

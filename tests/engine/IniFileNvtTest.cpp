// SPDX-License-Identifier: MIT
#include "IniFileNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "StringsNvt.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using TPairs = std::vector<std::pair<std::string, std::string>>;

// Each call writes the content as "m.ini" in its own temporary folder, so no two cases share a
// file, and returns the named section's name/value pairs.
TPairs SectionOf(const std::string& content, const std::string& section) {
    TTempDir dir;
    WriteWholeFile(dir.Path() / "m.ini", content);
    return TIniFile(FromPath(dir.Path() / "m.ini")).ReadSectionValues(section);
}

} // namespace

// Each case runs one file's text and one section name through SectionOf and compares the whole
// list, so the order and count of pairs matter as much as their contents.
TEST(IniFileNvt, FollowsTheProfileRules) {
    struct TCase {
        const char* Name;
        std::string Content;
        std::string Section;
        TPairs Expected;
    };
    // For example, "k=\"\"x\"\"" loses only its outer pair of quotes and gives "\"x\"", while
    // "h=\"z" has no closing quote and is kept as written.
    const TCase cases[] = {
        {"section and key names ignore case, values keep it",
         "[MODULOS]\r\nAbc=Contab,1.0\r\n",
         "Modulos",
         {{"Abc", "Contab,1.0"}}},
        {"value after the first equals sign", "[s]\nk=a=b\n", "s", {{"k", "a=b"}}},
        {"blanks around name and value removed, inner ones kept", "[s]\n  k  =  a b  \n", "s", {{"k", "a b"}}},
        {"one pair of enclosing quotes removed",
         "[s]\nk=\"\"x\"\"\nj='y'\nh=\"z\n",
         "s",
         {{"k", "\"x\""}, {"j", "y"}, {"h", "\"z"}}},
        {"comments, blank lines and lines without equals skipped", "[s]\n; k=1\n\nnada\nk=2\n", "s", {{"k", "2"}}},
        {"file order kept, other sections apart", "[a]\nx=1\n[s]\nb=2\na=3\n[c]\ny=4\n", "s", {{"b", "2"}, {"a", "3"}}},
        {"a repeated section is read where it first appears", "[s]\na=1\n[S]\nb=2\n", "s", {{"a", "1"}}},
        {"absent section", "[a]\nx=1\n", "s", {}},
        {"lines before any section belong to none", "k=1\n[s]\n", "s", {}},
        {"CP1252 bytes pass unchanged",
         "[s]\nk=Contabilidad y n\xF3mina,2\n",
         "s",
         {{"k", "Contabilidad y n\xF3mina,2"}}},
    };
    // The case name goes into the failure message, so a failure shows which rule broke.
    for (const TCase& c : cases) {
        EXPECT_EQ(SectionOf(c.Content, c.Section), c.Expected) << c.Name;
    }
}

// A missing file reads as an empty section, but a path that exists and cannot be read must throw.
TEST(IniFileNvt, MissingFileReadsEmptyButUnreadableFileFails) {
    TTempDir dir;
    EXPECT_TRUE(TIniFile(FromPath(dir.Path() / "missing.ini")).ReadSectionValues("Modulos").empty());

    // A folder in place of the file cannot be read: that is an error, not an empty manifest.
    std::filesystem::create_directory(dir.Path() / "folder.ini");
    // The constructor itself must throw, before any section is read; reaching FAIL means the
    // folder was accepted.
    try {
        TIniFile ini(FromPath(dir.Path() / "folder.ini"));
        FAIL() << "a folder was read as a manifest";
    } catch (const ENvtError& e) {
        // Only two things are checked here: that the error is an ENvtError and that its text names
        // the path.
        EXPECT_NE(std::string(e.what()).find("folder.ini"), std::string::npos) << e.what();
    }
}

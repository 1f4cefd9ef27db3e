// SPDX-License-Identifier: MIT
#include "XmlRegistryNvt.h"

#include "Cp1252.h"
#include "PlatformNvt.h"
#include "TempDir.h"
#include "Watchdog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>

namespace {

// Exercises TxmlRegistry, a registry-style key and value store kept in one XML file, by opening
// short-lived store objects and comparing the bytes they leave on disk with files built by
// SuiteFile. Each test gets its own temporary folder through the fixture. Use constructs the
// store, runs a body and destroys the store, and the destructor saves, so every byte check on the
// file comes after a Use call returns. The tests cover how names and paths are mapped, how text is
// encoded, what content from other programs survives, which files are refused, when a save
// happens, how concurrent savers merge, and where the default file lives.
const std::string kBom = "\xEF\xBB\xBF";
// The declaration a save writes when the loaded file has none or has only a version, as
// NormalisesTheDeclaration shows.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>";

// The bytes of a file of the suite: the byte-order mark, then CR LF lines.
std::string SuiteFile(std::initializer_list<std::string> lines) {
    // Every file the store saves starts with the byte-order mark, so expected files start with it
    // too.
    std::string bytes = kBom;
    for (const std::string& line : lines) {
        // The last line also ends in CR LF, so an expected file always ends with those two bytes.
        bytes += line + "\r\n";
    }
    return bytes;
}

// Its accented segment is saved as the element Instalaci_n, as the first test's expected file
// shows.
const std::string kInstalacion = Cp("\\Software\\Norvanta\\Instalación\\");

// Each test gets a fresh TTempDir, so the same file name ProgramData.xml never carries over from
// one test to another.
class XmlRegistryNvt : public ::testing::Test {
protected:
    // The store's file in the test's folder, which need not exist yet.
    std::string FileName() const { return FDir.File("ProgramData.xml"); }
    // Raw bytes, read without going through the store.
    std::string Saved() const { return ReadWholeFile(FileName()); }
    // Writes raw bytes past the store, standing for what another program left in the file.
    void Store(const std::string& bytes) const { WriteWholeFile(FileName(), bytes); }

    // One short use of the store, as every caller of the suite makes it.
    void Use(const std::function<void(TxmlRegistry&)>& body) const {
        // The second argument names the root element. Construction loads the file and can throw
        // EXmlRegistryError. Leaving the scope after body saves if a creating OpenKey was made.
        TxmlRegistry registry(FileName(), "ProgramData");
        body(registry);
    }

    TTempDir FDir;
};

} // namespace

TEST_F(XmlRegistryNvt, WritesTheInstallationRecordByteForByte) {
    Use([](TxmlRegistry& r) {
        // Local machine is also the default root, as ChoosesTheRootOfEachHive checks.
        r.SetRootKey(HKEY_LOCAL_MACHINE);
        // A creating open builds every missing element on the mapped path.
        EXPECT_TRUE(r.OpenKey(kInstalacion + "Ejemplo", true));
        r.WriteString("Grupo", "Ejemplo");
        r.WriteString("Url", "http://actualizaciones.example/norvanta/");
        r.WriteString("Red", "N");
        // An empty value is saved as a self-closing element.
        r.WriteString("DirRed", "");
        r.WriteString("Programas", "C:\\Archivos de programa\\Norvanta");
        r.WriteString("Datos", "C:\\Norvanta\\Datos");
        r.WriteString("VersionLIB", "1.0");
        r.WriteString("Metadatos", "1.0");
    });
    // Each nesting level indents by two more spaces.
    EXPECT_EQ(Saved(), SuiteFile({
                           kDeclaration,
                           "<ProgramData>",
                           "  <LocalMachine>",
                           "    <Software>",
                           "      <Norvanta>",
                           "        <Instalaci_n>",
                           "          <Ejemplo>",
                           "            <Grupo>Ejemplo</Grupo>",
                           "            <Url>http://actualizaciones.example/norvanta/</Url>",
                           "            <Red>N</Red>",
                           "            <DirRed/>",
                           "            <Programas>C:\\Archivos de programa\\Norvanta</Programas>",
                           "            <Datos>C:\\Norvanta\\Datos</Datos>",
                           "            <VersionLIB>1.0</VersionLIB>",
                           "            <Metadatos>1.0</Metadatos>",
                           "          </Ejemplo>",
                           "        </Instalaci_n>",
                           "      </Norvanta>",
                           "    </Software>",
                           "  </LocalMachine>",
                           "</ProgramData>",
                       }));
    // A second store reloads from disk, so these reads check the round trip and not the first
    // object's memory.
    Use([](TxmlRegistry& r) {
        ASSERT_TRUE(r.OpenKey(kInstalacion + "Ejemplo", false));
        EXPECT_EQ(r.ReadString("Programas"), "C:\\Archivos de programa\\Norvanta");
        // An empty value and a missing value both read as "", and only ValueExists tells them
        // apart.
        EXPECT_EQ(r.ReadString("DirRed"), "");
        EXPECT_TRUE(r.ValueExists("DirRed"));
        EXPECT_FALSE(r.ValueExists("Version"));
        EXPECT_EQ(r.ReadString("Version"), "");
    });
}

TEST_F(XmlRegistryNvt, MapsKeyPathsToStoragePaths) {
    struct Case {
        std::string key, storage;
    };
    // Runs of backslashes collapse to one, a leading backslash is added, a trailing one is
    // dropped, and each segment passes the naming rule. For example, Software followed by four
    // backslashes, Norvanta and one backslash gives \Software\Norvanta, and a digits-only segment
    // such as 2013 becomes _2013_.
    const Case cases[] = {
        {"\\Software\\Norvanta\\DetalleRechazos", "\\Software\\Norvanta\\DetalleRechazos"},
        {"\\Software\\Norvanta\\\\DetalleRechazos", "\\Software\\Norvanta\\DetalleRechazos"},
        {"Software\\\\\\\\Norvanta\\", "\\Software\\Norvanta"},
        {"\\LocalMachine\\\\Software", "\\LocalMachine\\Software"},
        {"\\Ejercicio\\2013\\2013a", "\\Ejercicio\\_2013_\\2013a"},
        {"\\\\", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyPathToStoragePath(c.key), c.storage) << c.key;
        // The mapping must be idempotent: _2013_ no longer counts as digits only, so it is not
        // wrapped a second time.
        EXPECT_EQ(KeyPathToStoragePath(c.storage), c.storage) << "applied twice: " << c.key;
    }
}

// Names become element names by the naming rule, and the file the store
// writes reads back, including names that start with a digit.
TEST_F(XmlRegistryNvt, NamesElementsByTheNamingRule) {
    struct Case {
        std::string name, element;
    };
    // From these cases: each byte other than a letter, a digit, '-', '.', ':' or '_' becomes one
    // '_'. The accented CP1252 byte is one byte, so it becomes one underscore. A name of digits
    // only is wrapped in underscores, while 2013a is kept as it is.
    const Case cases[] = {
        {Cp("Instalación"), "Instalaci_n"},
        {Cp("Almacén Norte"), "Almac_n_Norte"},
        {"Mis datos", "Mis_datos"},
        {"2013", "_2013_"},
        {"2013a", "2013a"},
        {"a\tb<c>", "a_b_c_"},
        {"-x.y:z", "-x.y:z"},
    };
    Use([&](TxmlRegistry& r) {
        r.OpenKey("\\Nombres", true);
        for (const Case& c : cases) {
            // Each value names its element, so the search below can tell which write produced
            // which element.
            r.WriteString(c.name, "valor de " + c.element);
        }
    });
    const std::string saved = Saved();
    for (const Case& c : cases) {
        // Values of \Nombres sit six spaces deep, and four spaces are enough to anchor the match
        // at the start of a line.
        EXPECT_NE(saved.find("    <" + c.element + ">valor de "), std::string::npos) << c.element << "\n" << saved;
    }
    Use([&](TxmlRegistry& r) {
        ASSERT_TRUE(r.OpenKey("\\Nombres", false));
        for (const Case& c : cases) {
            // Reading by the original name goes through the same rule, so it reaches the element
            // the write produced.
            EXPECT_EQ(r.ReadString(c.name), "valor de " + c.element) << c.element;
        }
    });
}

TEST_F(XmlRegistryNvt, LooksNamesUpIgnoringCaseAndKeepsTheFilesCase) {
    // Upper-case element names, as another program might write them.
    Store(SuiteFile({kDeclaration, "<ProgramData>", "  <LOCALMACHINE>", "    <Clave>", "      <GRUPO>ABC</GRUPO>",
                     "    </Clave>", "  </LOCALMACHINE>", "</ProgramData>"}));
    Use([](TxmlRegistry& r) {
        // "\clave" matches <Clave>, because lookups ignore case.
        ASSERT_TRUE(r.OpenKey("\\clave", true));
        EXPECT_EQ(r.ReadString("Grupo"), "ABC");
        // The write updates the existing <GRUPO> instead of adding a lower-case sibling.
        r.WriteString("grupo", "XYZ");
    });
    // The spellings from the file, LOCALMACHINE and GRUPO, are kept on save.
    EXPECT_EQ(Saved(), SuiteFile({kDeclaration, "<ProgramData>", "  <LOCALMACHINE>", "    <Clave>",
                                  "      <GRUPO>XYZ</GRUPO>", "    </Clave>", "  </LOCALMACHINE>", "</ProgramData>"}));
}

TEST_F(XmlRegistryNvt, EncodesTextAsReferencesAndReadsItBack) {
    struct Case {
        std::string text, encoded;
    };
    std::string everyByte;
    for (int b = 0; b < 256; ++b) {
        everyByte += static_cast<char>(b);
    }
    // Bytes outside ASCII are written as hex character references. So are control bytes below 0x20
    // other than tab, CR and LF, and that includes NUL. The five markup characters become named
    // entities, and 0x7F is left as it is. Bytes 0x80 and 0x81 are written as references with
    // their own byte values.
    const Case cases[] = {
        {Cp("Año & Cía"), "A&#xF1;o &amp; C&#xED;a"},
        {"C:\\Archivos de programa\\Norvanta", "C:\\Archivos de programa\\Norvanta"},
        {"<\"'>", "&lt;&quot;&apos;&gt;"},
        {"\x80 5\x81", "&#x80; 5&#x81;"},
        {"a\tb\r\nc\x01\x1F\x7F", "a\tb\r\nc&#x01;&#x1F;\x7F"},
        {"   ", "   "}, // blanks alone are a value, not layout
        {std::string("a\0b\0", 4), "a&#x00;b&#x00;"},
        {everyByte, ""},
    };
    Use([&](TxmlRegistry& r) {
        r.OpenKey("\\Textos", true);
        for (size_t i = 0; i < std::size(cases); ++i) {
            r.WriteString("T" + std::to_string(i), cases[i].text);
        }
    });
    const std::string saved = Saved();
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Cases with an empty expectation skip the search.
        if (!cases[i].encoded.empty()) {
            const std::string name = "T" + std::to_string(i);
            EXPECT_NE(saved.find("<" + name + ">" + cases[i].encoded + "</" + name + ">"), std::string::npos)
                << cases[i].encoded;
        }
    }
    // Starting at begin() + 3 skips the byte-order mark, the only bytes allowed at or above 0x80.
    EXPECT_TRUE(std::all_of(saved.begin() + 3, saved.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    })) << "everything after the byte-order mark is ASCII";
    // Every text reads back exactly, including NUL bytes, CR LF pairs and blanks alone.
    Use([&](TxmlRegistry& r) {
        r.OpenKey("\\Textos", false);
        for (size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(r.ReadString("T" + std::to_string(i)), cases[i].text) << "T" << i;
        }
    });
}

// What another program wrote survives a save: real UTF-8, characters CP1252
// lacks, attributes, comments, processing instructions and CDATA.
TEST_F(XmlRegistryNvt, KeepsWhatAnotherProgramWrote) {
    // A foreign file: its declaration claims ISO-8859-1 while its bytes are UTF-8. It has a
    // comment and a processing instruction before the root, an attribute holding references,
    // CDATA, element names outside ASCII, a character CP1252 cannot hold, and a comment after the
    // root.
    Store("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
          "<!-- instalador 3.2 <1> -->\n<?instalador paso=\"4\" <2a>?>\n"
          "<ProgramData origen=\"instalador &amp; c&#xED;a\">\n"
          "\t<LocalMachine><Notas><![CDATA[a < b && c]]></Notas>"
          "<A\xC3\xB1o>Espa\xC3\xB1"
          "a \xE6\x97\xA5</A\xC3\xB1o>"
          "<Vac\xC3\xADo tipo='x'></Vac\xC3\xADo><Nombre>Compa\xC3\xB1\xC3\xAD"
          "a</Nombre><!--fin--></LocalMachine>\n"
          "</ProgramData>\n<!-- despu\xC3\xA9s -->\n");
    Use([](TxmlRegistry& r) {
        // With an empty path, a creating open lands on the hive element itself, LocalMachine.
        ASSERT_TRUE(r.OpenKey("", true));
        EXPECT_EQ(r.ReadString("Notas"), "a < b && c");
        EXPECT_EQ(r.ReadString("A\xF1o"), ""); // the name rule makes A_o of it
        EXPECT_TRUE(r.ValueExists("Notas"));
        // Text stored as UTF-8 reads back as CP1252 bytes.
        EXPECT_EQ(r.ReadString("Nombre"), Cp("Compañía"));
    });
    // On save the declaration is replaced, and the comments and instruction outside the root keep
    // their places. Attributes are rewritten with double quotes, CDATA stays CDATA, and text is
    // re-encoded as references, including the character CP1252 lacks. Element names keep their
    // UTF-8 bytes, an empty element becomes self-closing, and layout between elements is redone
    // with CR LF lines.
    EXPECT_EQ(Saved(), SuiteFile({
                           "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>",
                           "<!-- instalador 3.2 <1> -->",
                           "<?instalador paso=\"4\" <2a>?>",
                           "<ProgramData origen=\"instalador &amp; c&#xED;a\">",
                           "  <LocalMachine>",
                           "    <Notas><![CDATA[a < b && c]]></Notas>",
                           "    <A\xC3\xB1o>Espa&#xF1;a &#x65E5;</A\xC3\xB1o>",
                           "    <Vac\xC3\xADo tipo=\"x\"/>",
                           "    <Nombre>Compa&#xF1;&#xED;a</Nombre>",
                           "    <!--fin-->",
                           "  </LocalMachine>",
                           "</ProgramData>",
                           "<!-- despu\xC3\xA9s -->",
                       }));
}

// Text another program mixed between a key's elements keeps its place but
// loses the layout around it; a value's text beside a comment stays as it is.
// Either way a second save writes the very bytes of the first.
TEST_F(XmlRegistryNvt, MixedTextReachesAFixedPointAtTheFirstSave) {
    struct Case {
        std::string body, line;
    };
    // Case 1: the stray 0 is trimmed onto a line of its own. Case 2: only a b, trimmed, is
    // checked. Case 3: the text of V next to a comment keeps its blanks and stays on one line with
    // it.
    const Case cases[] = {
        {"<K>\r\n  0\r\n    <V>1</V>\r\n</K>", "      0"},
        {"<K>\n\t a b \n<V>1</V>c<![CDATA[ d ]]></K>", "      a b"},
        {"<K><V>  1 <!--n--></V></K>", "      <V>  1 <!--n--></V>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Store("<ProgramData><LocalMachine>" + c.body + "</LocalMachine></ProgramData>");
        // A creating OpenKey alone is enough to make the store save when it is destroyed.
        Use([](TxmlRegistry& r) { r.OpenKey("\\K", true); });
        const std::string first = Saved();
        // Surrounding the line with CR LF makes the search match a whole line.
        EXPECT_NE(first.find("\r\n" + c.line + "\r\n"), std::string::npos) << first;
        Use([](TxmlRegistry& r) { r.OpenKey("\\K", true); });
        // The second save must not change the first save's bytes, so the first save reaches a
        // fixed point.
        EXPECT_EQ(Saved(), first);
    }
    // The file now holds the last case. The comment is not part of the value, but the blanks
    // around 1 are.
    Use([](TxmlRegistry& r) {
        r.OpenKey("\\K", false);
        EXPECT_EQ(r.ReadString("V"), "  1 ");
    });
}

// Every input the fuzzer ever broke the store with: it loads or is refused
// with a message, and what loads saves to bytes that a further save keeps.
TEST_F(XmlRegistryNvt, FuzzFindingsLoadOrFailCleanlyAndSaveToAFixedPoint) {
    size_t files = 0;
    // Each entry of the folder named by NVT_STORE_REGRESSIONS is loaded as the whole file.
    for (const auto& entry : std::filesystem::directory_iterator(NVT_STORE_REGRESSIONS)) {
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        Store(ReadWholeFile(entry.path()));
        // A bad file may be refused by the constructor, the creating open or the write. Any of
        // them must name the file in its message.
        try {
            Use([](TxmlRegistry& r) {
                r.OpenKey(kInstalacion + "ABC", true);
                r.WriteString("VersionLIB", "2026.1");
            });
        } catch (const EXmlRegistryError& e) {
            EXPECT_NE(std::string(e.what()).find("ProgramData.xml"), std::string::npos) << e.what();
            // A refused file has no save to check.
            continue;
        }
        const std::string first = Saved();
        Use([](TxmlRegistry& r) {
            r.OpenKey("\\Software", true);
            // A value name may hold backslashes and reach sub-keys. The already mapped Instalaci_n
            // maps to itself, so it finds the element.
            EXPECT_EQ(r.ReadString("Norvanta\\Instalaci_n\\ABC\\VersionLIB"), "2026.1");
        });
        // The creating open above saves again, and the bytes must be unchanged.
        EXPECT_EQ(Saved(), first);
    }
    // Keeps an empty folder from passing the test with nothing checked.
    EXPECT_GT(files, 0u);
}

TEST_F(XmlRegistryNvt, NormalisesTheDeclaration) {
    struct Case {
        std::string loaded, saved;
    };
    // From these cases: encoding is set to utf-8 and added if absent. standalone becomes "no"
    // unless it is "yes", and is added after encoding if absent. Attributes keep their order and
    // are written with double quotes.
    const Case cases[] = {
        {"", kDeclaration},
        {"<?xml version=\"1.0\"?>", kDeclaration},
        {"<?xml version=\"1.1\" standalone=\"yes\"?>", "<?xml version=\"1.1\" standalone=\"yes\" encoding=\"utf-8\"?>"},
        {"<?xml encoding=\"windows-1252\" version=\"1.0\" standalone='maybe'?>",
         "<?xml encoding=\"utf-8\" version=\"1.0\" standalone=\"no\"?>"},
    };
    for (const Case& c : cases) {
        Store(c.loaded + "<ProgramData/>");
        // A creating open without writes adds no element, so the root stays self-closing.
        Use([](TxmlRegistry& r) { r.OpenKey("\\x", true); });
        EXPECT_EQ(Saved(), SuiteFile({c.saved, "<ProgramData/>"})) << c.loaded;
    }
}

TEST_F(XmlRegistryNvt, SavesOnReleaseOnlyAfterACreatingOpenKey) {
    // A missing file and a creating OpenKey without writes: the bare document.
    Use([](TxmlRegistry& r) { EXPECT_TRUE(r.OpenKey("\\Software\\Norvanta", true)); });
    // A missing file gets the bare document, with no empty elements along the opened path.
    EXPECT_EQ(Saved(), SuiteFile({kDeclaration, "<ProgramData/>"}));

    const std::string messy = "<ProgramData>\n<LocalMachine><K><V>1</V></K></LocalMachine></ProgramData>";
    Store(messy);
    Use([](TxmlRegistry& r) {
        // The open finds the key, but it does not create, so the store will not save.
        EXPECT_TRUE(r.OpenKey("\\K", false));
        r.WriteString("V", "2");
        r.WriteString("Nuevo", "3");
        // Writes still change the loaded copy in memory.
        EXPECT_EQ(r.ReadString("V"), "2");
    });
    EXPECT_EQ(Saved(), messy) << "nothing is saved without a creating OpenKey";

    Use([](TxmlRegistry& r) {
        EXPECT_TRUE(r.OpenKey("\\K", true));
        // The flag set by the creating open stays set, so this store still saves on release.
        EXPECT_FALSE(r.OpenKey("\\Otra", false)); // the flag, once set, stays set
        EXPECT_FALSE(r.ValueExists("V"));         // and the current path moved anyway
    });
    // The file is re-laid out but keeps V=1, because the writes of the earlier store were never
    // saved.
    EXPECT_EQ(Saved(), SuiteFile({kDeclaration, "<ProgramData>", "  <LocalMachine>", "    <K>", "      <V>1</V>",
                                  "    </K>", "  </LocalMachine>", "</ProgramData>"}));
}

TEST_F(XmlRegistryNvt, ChoosesTheRootOfEachHive) {
    Use([](TxmlRegistry& r) {
        EXPECT_EQ(r.RootKey(), HKEY_LOCAL_MACHINE);
        r.SetRootKey(HKEY_CURRENT_USER);
        EXPECT_EQ(r.RootKey(), HKEY_CURRENT_USER);
        // The doubled backslash collapses, as in MapsKeyPathsToStoragePaths.
        r.OpenKey("\\Software\\Norvanta\\\\DetalleRechazos", true);
        r.WriteString("FileName", "/home/rechazos.txt");
        // A root value the store has no name for is filed under Unknown, with no user level below
        // it.
        r.SetRootKey(0x80000003u);
        // Otra lands directly under Unknown, as the expected text below shows.
        r.OpenKey("Otra", true);
        r.WriteString("V", "u");
    });
    // The user level is the login name with bytes outside letters, digits, '-', '.' and '_'
    // replaced by '_', mirroring the store's rule for these cases.
    std::string user = GetCurrentUserName();
    for (char& c : user) {
        c = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ? c : '_';
    }
    ASSERT_FALSE(user.empty());
    const std::string saved = Saved();
    EXPECT_NE(saved.find("  <CurrentUser>\r\n    <" + user +
                         ">\r\n      <Software>\r\n        <Norvanta>\r\n"
                         "          <DetalleRechazos>\r\n            <FileName>/home/rechazos.txt</FileName>"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("  <Unknown>\r\n    <Otra>\r\n      <V>u</V>"), std::string::npos) << saved;
}

TEST_F(XmlRegistryNvt, AddressesSubKeysThroughValueNames) {
    Use([](TxmlRegistry& r) {
        r.OpenKey("\\Software", true);
        // The backslash in the value name creates the sub-key Norvanta and puts Version inside it.
        r.WriteString("Norvanta\\Version", "7");
        EXPECT_TRUE(r.ValueExists("Norvanta"));  // a sub-key counts
        EXPECT_EQ(r.ReadString("Norvanta"), ""); // and has no text
        std::vector<std::string> keys, values;
        r.WriteString("Suelto", "s");
        r.GetKeyNames(keys);
        r.GetValueNames(values);
        // Norvanta is listed as a key because it holds elements, and Suelto is listed as a value
        // because it holds text.
        EXPECT_EQ(keys, std::vector<std::string>{"Norvanta"});
        EXPECT_EQ(values, std::vector<std::string>{"Suelto"});
        // An absolute path reaches the sub-key the write created.
        EXPECT_TRUE(r.OpenKey("\\Software\\Norvanta", false));
        EXPECT_EQ(r.ReadString("Version"), "7");
    });
}

TEST_F(XmlRegistryNvt, LooksUpUnderAChildWhenTheRootHasAnotherName) {
    // A file whose root is not named ProgramData.
    Store("<Configuracion><LocalMachine><K><V>raiz</V></K></LocalMachine></Configuracion>");
    Use([](TxmlRegistry& r) {
        // Lookups go to a ProgramData child of the foreign root, and there is none, so this open
        // fails.
        EXPECT_FALSE(r.OpenKey("\\K", false));
        // A creating open adds ProgramData as the last child and leaves the root's own
        // LocalMachine untouched.
        r.OpenKey("\\K", true);
        r.WriteString("V", "hijo");
    });
    EXPECT_EQ(Saved(), SuiteFile({kDeclaration, "<Configuracion>", "  <LocalMachine>", "    <K>", "      <V>raiz</V>",
                                  "    </K>", "  </LocalMachine>", "  <ProgramData>", "    <LocalMachine>", "      <K>",
                                  "        <V>hijo</V>", "      </K>", "    </LocalMachine>", "  </ProgramData>",
                                  "</Configuracion>"}));
}

TEST_F(XmlRegistryNvt, AnswersEmptyForAMissingFile) {
    Use([](TxmlRegistry& r) {
        // A missing file loads as an empty document instead of throwing.
        EXPECT_FALSE(r.OpenKey(kInstalacion + "ABC", false));
        EXPECT_EQ(r.ReadString("Grupo"), "");
        EXPECT_FALSE(r.ValueExists("Grupo"));
    });
    // Without a creating open nothing is saved, so no file is created.
    EXPECT_FALSE(FileExists(FileName()));
}

TEST_F(XmlRegistryNvt, LeavesAReadOnlyFileAlone) {
    const std::string original = "<ProgramData><LocalMachine><K><V>1</V></K></LocalMachine></ProgramData>";
    Store(original);
    ASSERT_TRUE(SetReadOnly(FileName(), true));
    Use([](TxmlRegistry& r) {
        // A creating open still succeeds on a read-only file.
        ASSERT_TRUE(r.OpenKey("\\K", true));
        EXPECT_EQ(r.ReadString("V"), "1");
        r.WriteString("V", "2");
        r.WriteString("W", "3");
        // On a read-only file, writes are dropped even from memory: V keeps 1 and W never appears.
        EXPECT_EQ(r.ReadString("V"), "1");
        EXPECT_FALSE(r.ValueExists("W"));
    });
    // The file is not saved, so the original bytes remain.
    EXPECT_EQ(Saved(), original);
}

TEST_F(XmlRegistryNvt, RefusesBadFilesAndLeavesThemUntouched) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* expected; // part of the message, CP1252
    };
    const Case cases[] = {
        {"truncated", "<ProgramData><LocalMachine><K>1</K>", "no es un XML v\xE1lido"},
        {"mismatched", "<ProgramData><a></b></ProgramData>", "no coinciden"},
        {"empty", "", "no tiene elemento ra\xEDz"},
        {"two roots", "<ProgramData/><ProgramData/>", "m\xE1s de un elemento ra\xEDz"},
        {"text after the root", "<ProgramData/>basura", "texto fuera"},
        {"latin-1",
         "<ProgramData>\n<A>Espa\xF1"
         "a</A></ProgramData>",
         "UTF-8 v\xE1lido (l\xEDnea 2)"},
        {"overlong", "<ProgramData>\xC0\xBC</ProgramData>", "UTF-8"},
        {"entity", "<!DOCTYPE p [<!ENTITY e SYSTEM \"/etc/passwd\">]><ProgramData>&e;</ProgramData>", "DOCTYPE"},
        // Not well-formed, though the parser alone would take them.
        {"undefined entity", "<ProgramData>\n<A>a&nbsp;b</A></ProgramData>",
         "entidad que no est\xE1 definida (l\xEDnea 2)"},
        {"bare ampersand", "<ProgramData><A>Ca & Cía</A></ProgramData>", "\xAB&\xBB"},
        {"ampersand without semicolon", "<ProgramData><A>&amp</A></ProgramData>", "\xAB&\xBB"},
        {"repeated attribute", "<ProgramData><A b=\"1\" b=\"2\"/></ProgramData>", "repite un atributo"},
        {"less-than in an attribute", "<ProgramData><A b=\"1<2\"/></ProgramData>", "\xAB<\xBB dentro del valor"},
        {"reference in an attribute", "<ProgramData><A b='&x;'/></ProgramData>", "no est\xE1 definida"},
        {"late declaration", "<!-- c --><?xml version=\"1.0\"?><ProgramData/>", "no est\xE1 al principio"},
        {"declaration after the root", "<ProgramData/><?xml version=\"1.0\"?>", "no est\xE1 al principio"},
        {"reference to the character 0", "<ProgramData><A>&#0;</A></ProgramData>",
         "car\xE1"
         "cter que XML no admite"},
        {"surrogate reference", "<ProgramData><A>&#xD800;</A></ProgramData>",
         "car\xE1"
         "cter que XML no admite"},
        {"noncharacter", "<ProgramData><A>\xEF\xBF\xBE</A></ProgramData>",
         "car\xE1"
         "cter que XML no admite"},
        {"nested",
         [] {
             // 100000 open tags: the message expected is about depth, so nesting beyond 512 levels
             // is refused before the missing end tags are reported.
             std::string s;
             for (int i = 0; i < 100000; ++i) {
                 s += "<a>";
             }
             return s;
         }(),
         "m\xE1s de 512 niveles"},
    };
    // Construction alone must throw, before any OpenKey.
    for (const Case& c : cases) {
        Store(c.bytes);
        try {
            TxmlRegistry registry(FileName(), "ProgramData");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const EXmlRegistryError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
            // The message also holds the file name as FromPath renders it.
            EXPECT_NE(message.find(FromPath(FileName())), std::string::npos) << c.what << ": " << message;
        }
        // A refused file is never rewritten.
        EXPECT_EQ(Saved(), c.bytes) << c.what;
    }
    std::filesystem::create_directory(FDir.Path() / "carpeta");
    // A folder where the file should be is refused at construction.
    EXPECT_THROW(TxmlRegistry((FDir.Path() / "carpeta").string(), "ProgramData"), EXmlRegistryError);
}

// Only a regular file of a sensible size is read: a pipe would hold every
// program of the suite up, a link to a device would fill the memory.
TEST_F(XmlRegistryNvt, ReadsOnlyARegularFileOfASensibleSize) {
    // Held for the whole test, since opening the fifo is the case that could otherwise block.
    const TWatchdog watchdog(std::chrono::seconds(60));
    const std::string fifo = FDir.File("fifo.xml");
    // A fifo with no writer: opening it for reading would block.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string zero = FDir.File("zero.xml");
    // Following this link leads to a device that yields bytes without end.
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string large = FDir.File("large.xml");
    WriteWholeFile(large, "<ProgramData>");
    // One byte over 64 MiB. The file is not well-formed, so the size check has to run before
    // parsing for the message to name the limit.
    std::filesystem::resize_file(large, 64 * 1024 * 1024 + 1);
    const struct {
        std::string file;
        const char* expected;
    } cases[] = {{fifo, "no es un archivo normal"}, {zero, "no es un archivo normal"}, {large, "64 MiB"}};
    for (const auto& c : cases) {
        try {
            TxmlRegistry registry(c.file, "ProgramData");
            // The refusal may come from the constructor or from this creating open, and the try
            // covers both.
            registry.OpenKey("\\K", true);
            ADD_FAILURE() << c.file << ": no error";
        } catch (const EXmlRegistryError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            // The message begins with the file name in quotes after a fixed prefix.
            EXPECT_NE(message.find("El archivo de configuraci\xF3n \"" + FromPath(c.file) + "\""), std::string::npos)
                << message;
        }
    }
    // The oversized file is neither truncated nor replaced.
    EXPECT_EQ(std::filesystem::file_size(large), 64u * 1024 * 1024 + 1);
    // The fifo is still a fifo, not replaced by a saved regular file.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// Two programs that save the same file one after the other keep each
// other's values: a save writes this object's values into the file as it is then.
TEST_F(XmlRegistryNvt, ASaveKeepsWhatOthersSavedMeanwhile) {
    Store(SuiteFile({kDeclaration, "<ProgramData>", "  <K>", "    <Old>0</Old>", "  </K>", "</ProgramData>"}));
    {
        // updater stays alive while another store saves, then saves at the closing brace.
        TxmlRegistry updater(FileName(), "ProgramData");
        updater.OpenKey("\\K", true);
        updater.WriteString("Version", "2");
        // This store saves Tool and Old=1 before updater saves.
        Use([](TxmlRegistry& r) {
            r.OpenKey("\\K", true);
            r.WriteString("Tool", "x");
            r.WriteString("Old", "1");
        });
        updater.WriteString("Version", "3"); // its later write wins over its earlier one
    }
    Use([](TxmlRegistry& r) {
        ASSERT_TRUE(r.OpenKey("\\K", false));
        EXPECT_EQ(r.ReadString("Tool"), "x");
        EXPECT_EQ(r.ReadString("Old"), "1");
        // updater never wrote Old, so the value the other store saved is kept. Its own last write
        // to Version wins.
        EXPECT_EQ(r.ReadString("Version"), "3");
    });

    // A program that rewrites the file in place, without the lock, is seen too.
    {
        TxmlRegistry updater(FileName(), "ProgramData");
        updater.OpenKey("\\K", true);
        // Replaces the file without taking the savers' lock, so K and its values vanish.
        std::ofstream(FileName(), std::ios::binary | std::ios::trunc)
            << "<ProgramData><LocalMachine><Otro>y</Otro></LocalMachine></ProgramData>";
        // The save at the brace below merges into the file as rewritten here, not into the copy
        // loaded at construction.
        updater.WriteString("Version", "4");
    }
    Use([](TxmlRegistry& r) {
        EXPECT_TRUE(r.OpenKey("\\Otro", false));
        ASSERT_TRUE(r.OpenKey("\\K", false));
        EXPECT_EQ(r.ReadString("Version"), "4");
        // Tool came from the other store, not from updater, so it is not restored.
        EXPECT_FALSE(r.ValueExists("Tool")); // gone with the rewrite: this object never wrote it
    });
}

TEST_F(XmlRegistryNvt, ConcurrentWritersLoseNoWrite) {
    const TWatchdog watchdog(std::chrono::seconds(300));
    constexpr int kWrites = 150;
    std::vector<pid_t> writers;
    // Two child processes write A0 to A149 and B0 to B149 into the same key at the same time.
    for (const char* prefix : {"A", "B"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            for (int i = 0; i < kWrites; ++i) {
                // Each write loads, changes and saves with a fresh store, so the two processes
                // keep overlapping their load and save steps.
                TxmlRegistry registry(FileName(), "ProgramData");
                registry.OpenKey("\\Software\\Carrera", true);
                registry.WriteString(prefix + std::to_string(i), std::to_string(i * 7));
                std::string error;
                // Save reports failure through its return value, with the reason in error.
                failures += registry.Save(error) ? 0 : 1;
            }
            // _exit leaves the child without running the test framework's exit code, and the
            // test's temporary folder is not removed by the child.
            _exit(failures == 0 ? 0 : 1);
        }
        writers.push_back(child);
    }
    for (const pid_t child : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
    }
    Use([](TxmlRegistry& r) {
        ASSERT_TRUE(r.OpenKey("\\Software\\Carrera", false));
        std::vector<std::string> names;
        r.GetValueNames(names);
        // All 300 names are present, so no save overwrote another's write.
        EXPECT_EQ(names.size(), 2u * kWrites);
        for (const char* prefix : {"A", "B"}) {
            for (int i = 0; i < kWrites; ++i) {
                EXPECT_EQ(r.ReadString(prefix + std::to_string(i)), std::to_string(i * 7)) << prefix << i;
            }
        }
    });
}

TEST_F(XmlRegistryNvt, SavesInPlaceOfTheOldFileKeepingItsMode) {
    Store("<ProgramData/>");
    // A mode the save must keep when it replaces the file.
    ASSERT_EQ(chmod(FileName().c_str(), 0640), 0);
    Use([](TxmlRegistry& r) {
        r.OpenKey("\\K", true);
        r.WriteString("V", "1");
    });
    struct stat st {};
    ASSERT_EQ(stat(FileName().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(Saved().find("<V>1</V>"), std::string::npos);
    // No temporary file is left beside it, not even one a save killed midway
    // left; the savers' lock file stays for the next save, and files of the
    // user's that only look alike stay too.
    WriteWholeFile(FDir.Path() / ".ProgramData.xml.x7Qz2a", "<ProgramData><a"); // a save cut short
    // A user's file whose name only resembles the store's temporary names must survive.
    WriteWholeFile(FDir.Path() / ".ProgramData.xml.copia", "del usuario");
    // This save clears the leftover partial file written above.
    Use([](TxmlRegistry& r) {
        r.OpenKey("\\K", true);
        r.WriteString("V", "2");
    });
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(FDir.Path())) {
        beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    // Only the user's file, the lock file and the store's file remain.
    EXPECT_EQ(beside, (std::vector<std::string>{".ProgramData.xml.copia", ".ProgramData.xml.lock", "ProgramData.xml"}));

    // The folder of the suite's file is created as needed.
    const std::string nested = (FDir.Path() / "a" / "b" / "ProgramData.xml").string();
    {
        // The folders a and b do not exist yet, and the save creates them.
        TxmlRegistry registry(nested, "ProgramData");
        registry.OpenKey("\\K", true);
    }
    EXPECT_EQ(ReadWholeFile(nested), SuiteFile({kDeclaration, "<ProgramData/>"}));
}

// A save that fails leaves the old file whole and says so on the error output;
// a reader meanwhile holding the file open does not make it fail.
TEST_F(XmlRegistryNvt, AFailedSaveLeavesTheOldFileWhole) {
    const std::string original = "<ProgramData><LocalMachine><K><V>1</V></K></LocalMachine></ProgramData>";
    Store(original);
    // Held in a unique_ptr so the saving destructor runs exactly between the two stderr capture
    // calls.
    auto registry = std::make_unique<TxmlRegistry>(FileName(), "ProgramData");
    registry->OpenKey("\\K", true);
    registry->WriteString("V", "2");
    ASSERT_TRUE(SetReadOnly(FileName(), true)); // another program marks it read-only meanwhile
    testing::internal::CaptureStderr();
    // The destructor's save fails. The failure shows up on stderr instead of as an exception.
    registry.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No se pudo guardar el archivo de configuración"), std::string::npos) << err;
    EXPECT_NE(err.find("solo lectura"), std::string::npos) << err;
    // The failed save left the old bytes whole.
    EXPECT_EQ(Saved(), original);

    ASSERT_TRUE(SetReadOnly(FileName(), false));
    std::string error;
    // A reader keeps the file open during the next save, and the save must still succeed.
    TFileHandle reader = OpenFileRead(FileName(), TShareMode::ReadOnly, error);
    ASSERT_TRUE(reader.IsOpen()) << error;
    Use([](TxmlRegistry& r) {
        r.OpenKey("\\K", true);
        r.WriteString("V", "3");
    });
    EXPECT_NE(Saved().find("<V>3</V>"), std::string::npos);
}

// A folder the user may not write to: the temporary file cannot be made. Root
// ignores permission bits, so the store runs in a child that becomes nobody.
TEST_F(XmlRegistryNvt, AFailedSaveInAnUnwritableFolderLeavesTheOldFileWhole) {
    const std::filesystem::path folder = FDir.Path() / "compartida";
    std::filesystem::create_directory(folder);
    const std::string file = (folder / "ProgramData.xml").string();
    const std::string original = "<ProgramData><LocalMachine><K><V>1</V></K></LocalMachine></ProgramData>";
    WriteWholeFile(file, original);
    // The parent folder must be searchable for the unprivileged child to reach the file.
    ASSERT_EQ(chmod(FDir.Path().c_str(), 0755), 0);
    // The file itself is writable by anyone, so only the folder blocks the save.
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    // Read and search only: no file, temporary or otherwise, can be created in it.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);

    // The child's stderr goes into this pipe so the parent can check the message.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        // The group ids are changed before the user ids, because once the user ids are no longer
        // root the group ids cannot be changed. Exit code 10 marks a failed switch.
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
            _exit(10);
        }
        try {
            TxmlRegistry registry(file, "ProgramData");
            registry.OpenKey("\\K", true);
            registry.WriteString("V", "2");
        } catch (...) {
            // Code 11 marks an exception, and a failed save must not throw.
            _exit(11);
        }
        _exit(0);
    }
    // Closing the write end in the parent lets read return 0 once the child exits.
    close(pipeFds[1]);
    std::string err;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        err.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_NE(err.find("No se pudo guardar"), std::string::npos) << err;
    EXPECT_EQ(ReadWholeFile(file), original);
    // Only the original file is in the folder, so no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(XmlRegistryNvt, TheSuitesStoreLivesInTheCommonApplicationDataFolder) {
    // The previous value is kept so the end of the test can restore or unset it.
    const char* saved = std::getenv("NORVANTA_COMMON_APPDATA");
    const std::string previous = saved ? saved : "";
    // The value is padded with blanks, and the expected path has none, so the store trims them.
    setenv("NORVANTA_COMMON_APPDATA", (" " + FDir.Path().string() + " ").c_str(), 1);
    EXPECT_EQ(SuiteSettingsFileName(), FromPath(FDir.Path()) + "/Norvanta/ProgramData.xml");
    {
        // The default constructor uses the suite's file under that folder.
        TxmlRegistry registry;
        registry.OpenKey("\\K", true);
        registry.WriteString("V", "1");
    }
    EXPECT_NE(ReadWholeFile(FDir.Path() / "Norvanta" / "ProgramData.xml").find("<V>1</V>"), std::string::npos);

    // The folder is the file system's bytes, whatever CP1252 can hold.
    const std::filesystem::path greek = FDir.Path() / "sb\xCE\x94";
    // A folder name with bytes outside CP1252.
    setenv("NORVANTA_COMMON_APPDATA", greek.c_str(), 1);
    // SuiteSettingsPath keeps the file system's bytes unchanged.
    EXPECT_EQ(SuiteSettingsPath(), greek / "Norvanta" / "ProgramData.xml");
    {
        TxmlRegistry registry;
        registry.OpenKey("\\K", true);
        registry.WriteString("V", "2");
    }
    EXPECT_NE(ReadWholeFile(greek / "Norvanta" / "ProgramData.xml").find("<V>2</V>"), std::string::npos);
    // No folder was made from a name with '?' substituted for the bytes CP1252 cannot hold.
    EXPECT_FALSE(std::filesystem::exists(FDir.Path() / "sb?"));
    // Restores the environment so later tests see what they would have seen.
    if (saved) {
        setenv("NORVANTA_COMMON_APPDATA", previous.c_str(), 1);
    } else {
        unsetenv("NORVANTA_COMMON_APPDATA");
    }
}

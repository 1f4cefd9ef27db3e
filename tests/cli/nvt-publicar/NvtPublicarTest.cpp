// SPDX-License-Identifier: MIT
#include "Cp1252.h"
#include "FileZipperNvt.h"
#include "IniFileNvt.h"
#include "PublicationNvt.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDescription = "; Publicación de prueba\r\n"
                                 "[Publicacion]\r\n"
                                 "Grupo=ABC\r\n"
                                 "Origen=programas\r\n"
                                 "OrigenMD=datos\r\n"
                                 "Notas=notas.rtf\r\n"
                                 "\r\n"
                                 "[Modulos]\r\n"
                                 "LIB=Librerías comunes,2024.05\r\n"
                                 "REP=Informes,2024.05.2\r\n"
                                 "MD=Metadatos,2024.05\r\n"
                                 "\r\n"
                                 "[LIB]\r\n"
                                 "1=Actualizar\r\n"
                                 "2=Ayuda\\*\r\n"
                                 "[REP]\r\n"
                                 "a=Informes\\*.rpt\r\n"
                                 "b=Informes\\Año.dat\r\n"
                                 "[MD]\r\n"
                                 "1=*\r\n";

// Every regular file below a folder, by its relative path, with its bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(folder).string()] = ReadWholeFile(entry.path());
        }
    }
    return files;
}

class NvtPublicar : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path& root = FDir.Path();
        fs::create_directories(root / "programas/Ayuda/es");
        fs::create_directories(root / "programas/Informes");
        fs::create_directories(root / "datos/System");
        WriteWholeFile(root / "programas/Actualizar", std::string(200000, 'u') + "fin");
        fs::permissions(root / "programas/Actualizar", fs::perms::owner_exec, fs::perm_options::add);
        WriteWholeFile(root / "programas/Ayuda/indice.hlp", "índice");
        WriteWholeFile(root / "programas/Ayuda/es/tema.hlp", "tema");
        WriteWholeFile(root / "programas/Informes/ventas.rpt", "ventas");
        WriteWholeFile(root / "programas/Informes/compras.rpt", "compras");
        WriteWholeFile(root / "programas/Informes/otro.txt", "no se publica");
        WriteWholeFile(root / "programas/Informes/Año.dat", "año");
        WriteWholeFile(root / "datos/dic.dat", "diccionario");
        WriteWholeFile(root / "datos/System/tablas.dat", "tablas");
        WriteWholeFile(root / "notas.rtf", "{\\rtf1 Mejoras}");
        WriteWholeFile(Description(), Cp(kDescription));
        const TProgramRun key = Run({"clave", Key()});
        ASSERT_EQ(key.Status, 0) << key.Err;
        FPublicKey = key.Out.substr(0, key.Out.find('\n'));
    }

    std::string Description() const { return FDir.File("publicacion.ini"); }
    std::string Key() const { return FDir.File("editor.pem"); }
    TProgramRun Run(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) const {
        return RunProgram(NVT_PUBLICAR, args, FDir, env);
    }
    TProgramRun Publish(const std::string& order, const std::string& destination,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) const {
        return Run({order, Description(), FDir.File(destination), "--clave", Key(), "--numero", "42"}, env);
    }

    TTempDir FDir;
    std::string FPublicKey;
};

} // namespace

TEST_F(NvtPublicar, PublishesASiteWhosePackagesUnpackToTheListedFiles) {
    EXPECT_EQ(FPublicKey.rfind("ed25519:", 0), 0u);
    EXPECT_EQ(fs::status(Key()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const TProgramRun run = Publish("sitio", "sitio");
    ASSERT_EQ(run.Status, 0) << run.Err;
    const fs::path site = FDir.Path() / "sitio/ABC";
    EXPECT_EQ(ReadWholeFile(site / "ABC.rtf"), "{\\rtf1 Mejoras}");

    // The manifest as the updater reads it: CP1252, CR LF, wildcards expanded in name order.
    const std::string manifestBytes = ReadWholeFile(site / "ABC.ini");
    EXPECT_EQ(manifestBytes.find("Publicacion"), std::string::npos);
    EXPECT_NE(manifestBytes.find(Cp("LIB=Librerías comunes,2024.05\r\n")), std::string::npos);
    const TIniFile manifest((site / "ABC.ini").string());
    const auto names = [&](const std::string& section) {
        std::vector<std::string> values;
        for (const auto& [key, value] : manifest.ReadSectionValues(section)) {
            values.push_back(Cp1252ToUtf8(value));
        }
        return values;
    };
    EXPECT_EQ(manifest.ReadSectionValues("Modulos").size(), 3u);
    EXPECT_EQ(names("LIB"), (std::vector<std::string>{"Actualizar", "Ayuda\\es\\tema.hlp", "Ayuda\\indice.hlp"}));
    EXPECT_EQ(names("REP"),
              (std::vector<std::string>{"Informes\\compras.rpt", "Informes\\ventas.rpt", "Informes\\Año.dat"}));
    EXPECT_EQ(names("MD"), (std::vector<std::string>{"System\\tablas.dat", "dic.dat"}));

    // Each package unpacks with the updater's own extractor to exactly its module's files.
    struct Case {
        const char* package;
        std::map<std::string, std::string> files;
    };
    const Case cases[] = {
        {"LIB_ABC.zip",
         {{"Actualizar", std::string(200000, 'u') + "fin"},
          {"Ayuda/es/tema.hlp", "tema"},
          {"Ayuda/indice.hlp", "índice"}}},
        {"REP_ABC.zip",
         {{"Informes/compras.rpt", "compras"}, {"Informes/ventas.rpt", "ventas"}, {"Informes/Año.dat", "año"}}},
        {"MD_ABC.zip", {{"System/tablas.dat", "tablas"}, {"dic.dat", "diccionario"}}},
    };
    for (const Case& c : cases) {
        const fs::path target = FDir.Path() / (std::string("destino-") + c.package);
        fs::create_directories(target);
        TnvtFileZipper zipper;
        std::string error;
        ASSERT_TRUE(zipper.ExtractArchive(FromPath(site / c.package), "", FromPath(target), error)) << error;
        EXPECT_EQ(FilesBelow(target), c.files) << c.package;
    }
    EXPECT_NE(fs::status(FDir.Path() / "destino-LIB_ABC.zip/Actualizar").permissions() & fs::perms::owner_exec,
              fs::perms::none);

    // The signature vouches for this publication with the publisher's key.
    const TPublication publication = ReadSignedPublication(ReadWholeFile(site / "ABC.firma"), {FPublicKey});
    EXPECT_EQ(publication.Grupo, "ABC");
    EXPECT_EQ(publication.Numero, 42u);
    EXPECT_EQ(publication.Archivos.size(), 5u);
    EXPECT_EQ(publication.EntriesOf("LIB_ABC.zip").size(), 3u);
    const TProgramRun verify = Run({"verificar", site.string(), "--clave-publica", FPublicKey});
    EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
    EXPECT_NE(verify.Out.find("La publicación es correcta."), std::string::npos) << verify.Out;
}

TEST_F(NvtPublicar, SameInputGivesTheSamePackagesInAnyTimeZone) {
    ASSERT_EQ(Publish("sitio", "uno").Status, 0);
    // Other file times, another time zone: the packages must not change.
    fs::last_write_time(FDir.Path() / "programas/Actualizar",
                        fs::file_time_type::clock::now() - std::chrono::hours(1000));
    ASSERT_EQ(Publish("sitio", "dos", {{"TZ", "America/New_York"}}).Status, 0);
    for (const char* package : {"LIB_ABC.zip", "REP_ABC.zip", "MD_ABC.zip", "ABC.ini", "ABC.firma"}) {
        const std::string first = ReadWholeFile(FDir.Path() / "uno/ABC" / package);
        ASSERT_FALSE(first.empty()) << package;
        EXPECT_EQ(first, ReadWholeFile(FDir.Path() / "dos/ABC" / package)) << package;
    }
}

TEST_F(NvtPublicar, VerificationFindsEveryChangedFileAndAnotherKey) {
    ASSERT_EQ(Publish("sitio", "sitio").Status, 0);
    ASSERT_EQ(Publish("red", "red").Status, 0);
    const TProgramRun otherKey = Run({"clave", FDir.File("otra.pem")});
    ASSERT_EQ(otherKey.Status, 0);
    struct Case {
        const char* folder;
        const char* file; // one byte of it is changed; nullptr: none
        std::string publicKey;
        const char* reason;
    };
    const Case cases[] = {
        {"sitio/ABC", "LIB_ABC.zip", FPublicKey, "\"LIB_ABC.zip\" no es el que se firmó"},
        {"sitio/ABC", "ABC.ini", FPublicKey, "\"ABC.ini\" no es el que se firmó"},
        {"sitio/ABC", "ABC.firma", FPublicKey, "ABC.firma:"},
        {"sitio/ABC", nullptr, otherKey.Out.substr(0, otherKey.Out.find('\n')), "firmada con otra clave"},
        {"red", "Ayuda/es/tema.hlp", FPublicKey, "\"Ayuda\\es\\tema.hlp\" no es el que se firmó"},
        {"red", "ABC.rtf", "", "\"ABC.rtf\" no es el que se firmó"},
    };
    for (const char* folder : {"sitio/ABC", "red"}) {
        const TProgramRun run = Run({"verificar", (FDir.Path() / folder).string()});
        ASSERT_EQ(run.Status, 0) << run.Out;
    }
    for (const Case& c : cases) {
        const fs::path folder = FDir.Path() / c.folder;
        std::string original;
        if (c.file != nullptr) {
            original = ReadWholeFile(folder / c.file);
            std::string changed = original;
            changed[changed.size() / 2] ^= 0x20;
            WriteWholeFile(folder / c.file, changed);
        }
        std::vector<std::string> args{"verificar", folder.string()};
        if (!c.publicKey.empty()) {
            args.insert(args.end(), {"--clave-publica", c.publicKey});
        }
        const TProgramRun run = Run(args);
        EXPECT_EQ(run.Status, 1) << c.folder << " " << (c.file ? c.file : "") << "\n" << run.Out;
        EXPECT_NE(run.Out.find(c.reason), std::string::npos) << run.Out;
        if (c.file != nullptr) {
            WriteWholeFile(folder / c.file, original);
        }
        EXPECT_EQ(Run({"verificar", folder.string(), "--clave-publica", FPublicKey}).Status, 0) << c.folder;
    }
}

TEST_F(NvtPublicar, PublishesALanFolderWithTheFilesAtTheirPlaces) {
    fs::create_directories(FDir.Path() / "red");
    WriteWholeFile(FDir.Path() / "red/viejo.txt", "");
    WriteWholeFile(FDir.Path() / "red/ABC.ini", "[Modulos]\r\n");
    const TProgramRun run = Publish("red", "red");
    ASSERT_EQ(run.Status, 0) << run.Err;
    const auto files = FilesBelow(FDir.Path() / "red");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) {
        names.push_back(name);
    }
    // The LAN update copies no file of "MD", so none is published; the old publication is gone.
    EXPECT_EQ(names, (std::vector<std::string>{"ABC.firma", "ABC.ini", "ABC.rtf", "Actualizar", "Ayuda/es/tema.hlp",
                                               "Ayuda/indice.hlp", "Informes/Año.dat", "Informes/compras.rpt",
                                               "Informes/ventas.rpt"}));
    EXPECT_EQ(files.at("Informes/Año.dat"), "año");
    EXPECT_NE(fs::status(FDir.Path() / "red/Actualizar").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(ReadSignedPublication(files.at("ABC.firma"), {FPublicKey}).Archivos.size(), 8u);
}

TEST_F(NvtPublicar, BadInputIsNamedAndLeavesNoDestination) {
    WriteWholeFile(FDir.Path() / "no-es-clave.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
    struct Case {
        std::string description; // replaces the fixture's; empty: kept
        std::vector<std::string> extra;
        const char* message;
    };
    const auto replaced = [](const std::string& from, const std::string& to) {
        std::string text = kDescription;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {replaced("1=Actualizar", "1=Falta.exe"), {}, "línea 14: no existe el archivo"},
        {replaced("[REP]\r\n", "[OTRO]\r\n"), {}, "línea 10: el módulo \"REP\" no tiene archivos"},
        {replaced("a=Informes\\*.rpt", "Informes\\*.rpt"), {}, "línea 17: se esperaba NOMBRE=VALOR"},
        {replaced("a=Informes\\*.rpt", "a=Informes\\*.doc"), {}, "línea 17: \"Informes\\*.doc\" no corresponde"},
        {replaced("1=Actualizar", "1=..\\fuera.exe"), {}, "fuera de la carpeta de programas"},
        {replaced("[Publicacion]", "[Publicar]"), {}, "falta la sección [Publicacion]"},
        {replaced("Notas=notas.rtf", "Notas=otras.rtf"), {}, "no existe el archivo de notas"},
        {replaced("Origen=programas", "Fuente=programas"), {}, "línea 4: [Publicacion] no admite \"Fuente\""},
        {"", {"--clave", "no-es-clave.pem"}, "no tiene una clave privada Ed25519"},
        {"", {"--clave", "no-existe.pem"}, "no-existe.pem"},
    };
    for (const Case& c : cases) {
        WriteWholeFile(Description(), Cp(c.description.empty() ? kDescription : c.description));
        std::vector<std::string> args{"sitio", Description(), FDir.File("destino")};
        for (const std::string& arg : c.extra) {
            args.push_back(arg == "--clave" ? arg : FDir.File(arg));
        }
        const TProgramRun run = Run(args);
        EXPECT_EQ(run.Status, 3) << c.message << ": " << run.Err;
        EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
        EXPECT_EQ(c.extra.empty(), run.Err.find("publicacion.ini") != std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
        EXPECT_FALSE(fs::exists(FDir.Path() / "destino/ABC")) << c.message;
    }
}

TEST_F(NvtPublicar, NeverReplacesAFolderThatIsNoPublication) {
    fs::create_directories(FDir.Path() / "casa");
    WriteWholeFile(FDir.Path() / "casa/documento.txt", "mío");
    const TProgramRun run = Publish("red", "casa");
    EXPECT_EQ(run.Status, 4) << run.Err;
    EXPECT_NE(run.Err.find("no es una publicación"), std::string::npos) << run.Err;
    EXPECT_EQ(FilesBelow(FDir.Path() / "casa"), (std::map<std::string, std::string>{{"documento.txt", "mío"}}));
    EXPECT_EQ(Run({"clave", Key()}).Status, 4);

    // Whatever happened, nothing of a half-built folder is left beside the destinations.
    for (const auto& entry : fs::directory_iterator(FDir.Path())) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

TEST_F(NvtPublicar, AnswersUsageMistakesWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"publicar"},
        {"clave"},
        {"sitio", Description()},
        {"sitio", Description(), "x", "--numero", "-1", "--clave", Key()},
        {"sitio", Description(), "x", "--vence", "0", "--clave", Key()},
        {"sitio", Description(), "x", "--numero", "7"},
        {"verificar", "x", "--clave-publica", "ed25519:AAAA"},
        {"verificar", "x", "--opcion"},
    };
    for (const auto& args : cases) {
        const TProgramRun run = Run(args);
        EXPECT_EQ(run.Status, 2) << (args.empty() ? "" : args[0]) << " " << run.Err;
        EXPECT_NE(run.Err.find("nvt-publicar"), std::string::npos);
    }
    const TProgramRun help = Run({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("Códigos de salida"), std::string::npos);
    EXPECT_EQ(Run({"--version"}).Out, std::string("nvt-publicar ") + NVT_PROJECT_VERSION + "\n");
}

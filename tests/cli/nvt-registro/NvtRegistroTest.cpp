// SPDX-License-Identifier: MIT
#include "NvtVersion.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs nvt-registro as the suite's scripts do, with no standard input.
TProgramRun RunTool(const std::vector<std::string>& args, const TTempDir& dir,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return RunProgram(NVT_REGISTRO, args, dir, env);
}

class NvtRegistro : public ::testing::Test {
protected:
    std::string FileName() const { return FDir.File("ProgramData.xml"); }
    TProgramRun Run(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--archivo", FileName()});
        return RunTool(args, FDir);
    }

    TTempDir FDir;
};

const std::string kKey = "\\Software\\Norvanta\\Instalación\\ABC";

} // namespace

TEST_F(NvtRegistro, WritesReadsAndListsTheInstallationRecord) {
    EXPECT_EQ(Run({"escribir", kKey, "Grupo", "ABC"}).Status, 0);
    const TProgramRun written = Run({"escribir", kKey, "Datos", "C:\\Norvanta\\Año & Cía"});
    EXPECT_EQ(written.Status, 0) << written.Err;
    EXPECT_EQ(Run({"escribir", kKey + "\\Sub", "X", ""}).Status, 0);

    const std::string file = ReadWholeFile(FileName());
    EXPECT_NE(file.find("<Instalaci_n>\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("<Datos>C:\\Norvanta\\A&#xF1;o &amp; C&#xED;a</Datos>"), std::string::npos) << file;

    const TProgramRun read = Run({"leer", kKey, "Datos"});
    EXPECT_EQ(read.Status, 0) << read.Err;
    EXPECT_EQ(read.Out, "C:\\Norvanta\\Año & Cía\n");

    const TProgramRun list = Run({"listar", kKey});
    EXPECT_EQ(list.Status, 0) << list.Err;
    EXPECT_EQ(list.Out, "Sub\\\nGrupo=ABC\nDatos=C:\\Norvanta\\Año & Cía\n");
}

TEST_F(NvtRegistro, AnswersWhatExistsThroughTheExitStatus) {
    ASSERT_EQ(Run({"escribir", kKey, "Grupo", "ABC"}).Status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // part of the error output; empty: none at all
    };
    const Case cases[] = {
        {{"existe", kKey}, 0, ""},
        {{"existe", kKey, "Grupo"}, 0, ""},
        {{"existe", kKey, "grupo"}, 0, ""},
        {{"existe", kKey, "Url"}, 1, ""},
        {{"existe", "\\Software\\Otra"}, 1, ""},
        {{"leer", kKey, "Url"}, 1, "no existe el valor \"Url\""},
        {{"leer", "\\Software\\Otra", "Grupo"}, 1, "no existe la clave \"\\Software\\Otra\""},
        {{"listar", "\\Software\\Otra"}, 1, "no existe la clave"},
    };
    for (const Case& c : cases) {
        const TProgramRun run = Run(c.args);
        EXPECT_EQ(run.Status, c.status) << c.args[0] << " " << c.args.back();
        if (c.err.empty()) {
            EXPECT_EQ(run.Err, "") << c.args[0];
        } else {
            EXPECT_NE(run.Err.find(c.err), std::string::npos) << run.Err;
        }
        EXPECT_EQ(run.Out, "");
    }
}

TEST_F(NvtRegistro, RefusesWrongUsage) {
    struct TCase {
        std::vector<std::string> Args;
        std::string Message; // between "nvt-registro: " and the hint
    };
    const TCase cases[] = {
        {{}, "falta la orden (leer, escribir, existe o listar)."},
        {{"borrar", kKey}, "orden desconocida: «borrar»."},
        {{"leer", kKey}, "faltan argumentos para «leer»."},
        {{"escribir", kKey, "Grupo"}, "faltan argumentos para «escribir»."},
        {{"existe", kKey, "a", "b"}, "sobra el argumento «b»."},
        {{"listar", kKey, "--", "--usuario"}, "sobra el argumento «--usuario»."},
        {{"listar"}, "faltan argumentos para «listar»."},
        {{"--archivo"}, "falta el valor tras «--archivo»."},
        {{"listar", kKey, "--archivo"}, "falta el valor tras «--archivo»."},
        {{"--registro", "leer", kKey, "Grupo"}, "opción desconocida: «--registro»."},
        {{"leer", kKey, "Grupo", "-x"}, "opción desconocida: «-x»."},
        {{"--archivo", "", "leer", kKey, "Grupo"}, "la ruta de --archivo no es válida: «»."},
        {{"--archivo", FDir.File("x.xml"), "escribir", kKey, "Grupo", "日本"},
         "el texto «日本» tiene caracteres que los programas Norvanta no pueden guardar (Windows-1252)."},
    };
    for (const TCase& c : cases) {
        const TProgramRun run = RunTool(c.Args, FDir);
        EXPECT_EQ(run.Status, 2) << c.Message;
        EXPECT_EQ(run.Err, "nvt-registro: " + c.Message + "\nPruebe «nvt-registro --help» para más información.\n");
        EXPECT_EQ(run.Out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(FDir.File("x.xml")));

    const TProgramRun help = RunTool({"leer", "--help"}, FDir);
    EXPECT_EQ(help.Status, 0);
    EXPECT_EQ(help.Out.rfind("Uso: nvt-registro", 0), 0u) << help.Out;
    const TProgramRun version = RunTool({"--version"}, FDir);
    EXPECT_EQ(version.Status, 0);
    EXPECT_EQ(version.Out, std::string("nvt-registro ") + NVT_VERSION + "\n");
}

TEST_F(NvtRegistro, TakesOptionsBeforeOrAfterTheCommandAndOperandsAfterDoubleDash) {
    const std::string file = FileName();
    ASSERT_EQ(RunTool({"escribir", kKey, "Grupo", "ABC", "--archivo", file}, FDir).Status, 0);
    ASSERT_EQ(RunTool({"escribir", "--archivo=" + file, kKey, "Saldo", "--", "-5"}, FDir).Status, 0);
    const std::vector<std::vector<std::string>> reads = {
        {"--archivo", file, "leer", kKey, "Grupo"},
        {"leer", kKey, "Grupo", "--archivo", file},
        {"leer", "--archivo", file, kKey, "Grupo"},
    };
    for (const auto& args : reads) {
        const TProgramRun run = RunTool(args, FDir);
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(run.Out, "ABC\n");
    }
    const TProgramRun saldo = RunTool({"leer", kKey, "Saldo", "--archivo", file}, FDir);
    EXPECT_EQ(saldo.Out, "-5\n") << saldo.Err;
}

TEST_F(NvtRegistro, LeavesAnUnreadableFileUntouched) {
    const std::string bad = "<ProgramData><LocalMachine>";
    WriteWholeFile(FileName(), bad);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"leer", kKey, "Grupo"}, std::vector<std::string>{"escribir", kKey, "Grupo", "X"}}) {
        const TProgramRun run = Run(args);
        EXPECT_EQ(run.Status, 3) << args[0];
        EXPECT_NE(run.Err.find("no es un XML válido"), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find(FileName()), std::string::npos) << run.Err;
    }
    EXPECT_EQ(ReadWholeFile(FileName()), bad);
}

// A write that cannot be saved is a failure, not a silent success.
TEST_F(NvtRegistro, ReportsAWriteThatCannotBeSaved) {
    const std::string original = "<ProgramData/>";
    WriteWholeFile(FileName(), original);
    ASSERT_EQ(chmod(FileName().c_str(), 0444), 0);
    const TProgramRun run = Run({"escribir", kKey, "Grupo", "X"});
    EXPECT_EQ(run.Status, 4);
    EXPECT_NE(run.Err.find("solo lectura"), std::string::npos) << run.Err;
    EXPECT_EQ(ReadWholeFile(FileName()), original);
}

TEST_F(NvtRegistro, UsesTheSuitesFileAndTheUsersHive) {
    const std::vector<std::pair<std::string, std::string>> env = {{"NORVANTA_COMMON_APPDATA", FDir.Path().string()}};
    EXPECT_EQ(
        RunTool({"--usuario", "escribir", "\\Software\\Norvanta\\DetalleRechazos", "FileName", "r.txt"}, FDir, env)
            .Status,
        0);
    const std::string file = ReadWholeFile(FDir.Path() / "Norvanta" / "ProgramData.xml");
    EXPECT_NE(file.find("<CurrentUser>"), std::string::npos) << file;
    EXPECT_EQ(file.find("<LocalMachine>"), std::string::npos) << file;
    EXPECT_EQ(RunTool({"leer", "\\Software\\Norvanta\\DetalleRechazos", "FileName"}, FDir, env).Status, 1);
    EXPECT_EQ(RunTool({"--usuario", "leer", "\\Software\\Norvanta\\DetalleRechazos", "FileName"}, FDir, env).Out,
              "r.txt\n");
}

// A path typed on the command line is the user's: a folder of it that does
// not exist is reported and never made. The suite's own file's folder is made.
TEST_F(NvtRegistro, RefusesAFileInAFolderThatDoesNotExist) {
    const std::string folder = FDir.File("no/existe");
    const TProgramRun run = RunTool({"--archivo", folder + "/ProgramData.xml", "escribir", kKey, "Grupo", "X"}, FDir);
    EXPECT_EQ(run.Status, 3);
    EXPECT_NE(run.Err.find("no existe la carpeta \"" + folder + "\""), std::string::npos) << run.Err;
    EXPECT_FALSE(std::filesystem::exists(FDir.File("no")));
}

// The shared folder from the environment is the file system's bytes, also
// where CP1252 has no letter for them.
TEST_F(NvtRegistro, KeepsTheSharedFolderAsTheEnvironmentNamesIt) {
    const std::string greek = FDir.File("sb\xCE\x94");
    const TProgramRun run = RunTool({"escribir", kKey, "Grupo", "X"}, FDir, {{"NORVANTA_COMMON_APPDATA", greek}});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(ReadWholeFile(greek + "/Norvanta/ProgramData.xml").find("<Grupo>X</Grupo>"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(FDir.File("sb?")));
}

// SPDX-License-Identifier: MIT
// nvt-registro: reads and writes the suite's settings store from the command
// line, always through TxmlRegistry. Arguments and output are UTF-8.

#include "CommandLineNvt.h"
#include "Cp1252.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"
#include "XmlRegistryNvt.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Exit statuses, the same numbers the usage text lists. kMissing is also how "existe" answers, and
// in that case no message is printed.
enum TExitCode {
    kOk = 0,
    kMissing = 1,
    kUsage = 2,
    kUnreadable = 3,
    kUnwritable = 4,
};

const char* const kUsageText =
    "Uso: nvt-registro [OPCIÓN]... ORDEN CLAVE [VALOR [TEXTO]]\n"
    "\n"
    "Lee y escribe los datos de instalación de los programas Norvanta en su\n"
    "archivo de configuración (ProgramData.xml).\n"
    "\n"
    "Órdenes:\n"
    "  leer CLAVE VALOR             muestra el texto del valor\n"
    "  escribir CLAVE VALOR TEXTO   guarda el texto en el valor (crea la clave si falta)\n"
    "  existe CLAVE [VALOR]         dice con el código de salida si la clave o el valor existen\n"
    "  listar CLAVE                 muestra las subclaves (NOMBRE\\) y los valores (NOMBRE=TEXTO)\n"
    "\n"
    "Opciones:\n"
    "  --archivo RUTA   usa ese archivo en lugar del de la suite\n"
    "  --usuario        usa HKEY_CURRENT_USER en lugar de HKEY_LOCAL_MACHINE\n"
    "  --help, -h       muestra esta ayuda y termina\n"
    "  --version        muestra la versión y termina\n"
    "  --               fin de las opciones: lo que sigue son argumentos aunque empiece por «-»\n"
    "\n"
    "Las opciones pueden ir antes o después de la orden.\n"
    "Las claves se escriben como en el registro: \\Software\\Norvanta\\Instalación\\ABC\n"
    "\n"
    "Códigos de salida: 0 correcto; 1 la clave o el valor no existen; 2 uso incorrecto;\n"
    "3 el archivo no se puede leer o no es válido (no se modifica), o la carpeta de --archivo no existe;\n"
    "4 no se pudo guardar.\n";

const char* const kProgram = "nvt-registro";

// Passes this program's name to the shared usage-error helper; main and Run return whatever it
// answers as the exit status.
int UsageError(const std::string& message) {
    return ::UsageError(kProgram, message);
}

// Messages are built in CP1252, like the suite's texts, and are converted to UTF-8 only at output.
// The code is handed back so callers can write "return Failure(...)".
int Failure(int code, const std::string& cp1252Message) {
    std::cerr << "nvt-registro: " << Cp1252ToUtf8(cp1252Message) << "\n";
    return code;
}

// An argument as CP1252; false when it holds a character the suite's text cannot.
bool ToSuiteText(const std::string& utf8, std::string& cp1252) {
    // A round trip: the argument is accepted only when it is valid UTF-8 and converting the CP1252
    // result back gives the same bytes. Any text whose conversion drops or changes a character
    // fails the comparison.
    cp1252 = Utf8ToCp1252(utf8);
    return IsValidUtf8(utf8) && Cp1252ToUtf8(cp1252) == utf8;
}

// The parsed command line. Args holds the operands after the verb, already in CP1252, so Args[0]
// is always the key.
struct TCommand {
    std::filesystem::path File; // as typed: the file system's bytes
    bool HasFile = false;
    bool User = false;
    std::string Verb;
    std::vector<std::string> Args; // CP1252
};

// main has already checked the verb and its operand count, so each branch's Args indexes are in
// range.
int Run(const TCommand& command) {
    if (command.HasFile) {
        // The user's own path: a mistyped folder is reported, never created (the suite's file's folder is).
        const std::filesystem::path folder = command.File.has_parent_path() ? command.File.parent_path() : ".";
        if (!DirectoryExists(folder)) {
            return Failure(kUnreadable, "no existe la carpeta " + Quoted(FromPath(folder)) +
                                            Cp(" del archivo de configuración; no se crea."));
        }
    }
    std::unique_ptr<TxmlRegistry> registry;
    try {
        // An unreadable or invalid file makes the constructor throw, which ends with exit 3 before
        // anything is opened or written.
        registry = command.HasFile ? std::make_unique<TxmlRegistry>(command.File) : std::make_unique<TxmlRegistry>();
    } catch (const EXmlRegistryError& e) {
        return Failure(kUnreadable, e.what());
    }
    // The root is switched before any OpenKey call, so the key path resolves under the user's
    // root.
    if (command.User) {
        registry->SetRootKey(HKEY_CURRENT_USER);
    }
    const std::string& key = command.Args[0];
    const std::string missingKey = "no existe la clave " + Quoted(key) + ".";

    // Only "escribir" opens with creation and calls Save. The other verbs read and never write the
    // file back.
    if (command.Verb == "escribir") {
        registry->OpenKey(key, true);
        registry->WriteString(command.Args[1], command.Args[2]);
        std::string error;
        if (!registry->Save(error)) {
            return Failure(kUnwritable, Cp("no se pudo guardar el archivo de configuración: ") + error);
        }
        return kOk;
    }
    // "existe" answers a missing key silently through its exit code. "leer" and "listar" also
    // print why.
    if (!registry->OpenKey(key, false)) {
        return command.Verb == "existe" ? kMissing : Failure(kMissing, missingKey);
    }
    if (command.Verb == "existe") {
        // || binds tighter than ?:. With only a key, an existing key is enough. With a value name,
        // that value must exist as well.
        return command.Args.size() == 1 || registry->ValueExists(command.Args[1]) ? kOk : kMissing;
    }
    if (command.Verb == "leer") {
        const std::string& name = command.Args[1];
        if (!registry->ValueExists(name)) {
            return Failure(kMissing, "no existe el valor " + Quoted(name) + " en la clave " + Quoted(key) + ".");
        }
        std::cout << Cp1252ToUtf8(registry->ReadString(name)) << "\n";
        return kOk;
    }
    // Only "listar" reaches here, since every other verb has returned. Subkeys are printed first,
    // each followed by a backslash, then the values as NAME=TEXT.
    std::vector<std::string> names;
    registry->GetKeyNames(names);
    for (const std::string& name : names) {
        std::cout << Cp1252ToUtf8(name) << "\\\n";
    }
    registry->GetValueNames(names);
    for (const std::string& name : names) {
        std::cout << Cp1252ToUtf8(name + "=" + registry->ReadString(name)) << "\n";
    }
    return kOk;
}

} // namespace

int main(int argc, char** argv) {
    // "--archivo" is named here as the option that takes a value; every other option is a plain
    // switch.
    const TArgumentsNvt arguments = SplitArguments(argc, argv, {"--archivo"});
    if (!arguments.Error.empty()) {
        return UsageError(arguments.Error);
    }
    TCommand command;
    // Help and version are looked for before anything else is checked. An unknown option elsewhere
    // on the line still gets the help text or the version.
    for (const TOptionNvt& option : arguments.Options) {
        if (option.Name == "--help" || option.Name == "-h" || option.Name == "--ayuda") {
            std::cout << kUsageText;
            return kOk;
        }
        if (option.Name == "--version") {
            return PrintVersion(kProgram);
        }
    }
    // Second pass over the options. If --archivo appears more than once, the last path wins.
    for (const TOptionNvt& option : arguments.Options) {
        if (option.Name == "--usuario") {
            command.User = true;
        } else if (option.Name == "--archivo") {
            if (option.Value.empty()) {
                return UsageError("la ruta de --archivo no es válida: «».");
            }
            command.File = option.Value;
            command.HasFile = true;
        } else {
            return UsageError("opción desconocida: «" + option.Name + "».");
        }
    }
    const std::vector<std::string>& operands = arguments.Operands;
    if (operands.empty()) {
        return UsageError("falta la orden (leer, escribir, existe o listar).");
    }
    command.Verb = operands[0];
    struct TArity {
        const char* Verb;
        size_t Min, Max;
    };
    // The minimum and maximum number of operands after the verb for each order.
    const TArity arities[] = {{"leer", 2, 2}, {"escribir", 3, 3}, {"existe", 1, 2}, {"listar", 1, 1}};
    const TArity* arity = nullptr;
    for (const TArity& a : arities) {
        if (command.Verb == a.Verb) {
            arity = &a;
        }
    }
    if (arity == nullptr) {
        return UsageError("orden desconocida: «" + command.Verb + "».");
    }
    // count leaves out the verb. For "leer K", count is 1, below Min 2, so arguments are missing.
    // For "listar K X", count is 2, above Max 1, and operands[2] is named as the first surplus
    // argument.
    const size_t count = operands.size() - 1;
    if (count > arity->Max) {
        return UsageError("sobra el argumento «" + operands[1 + arity->Max] + "».");
    }
    if (count < arity->Min) {
        return UsageError("faltan argumentos para «" + command.Verb + "».");
    }
    // The loop starts at 1, so the verb is compared as typed. The key, the value name and the text
    // are all converted and all must fit CP1252.
    for (size_t i = 1; i < operands.size(); ++i) {
        std::string text;
        if (!ToSuiteText(operands[i], text)) {
            return UsageError("el texto «" + operands[i] +
                              "» tiene caracteres que los programas Norvanta no pueden guardar (Windows-1252).");
        }
        command.Args.push_back(text);
    }
    return Run(command);
}

// nvt-registro: reads and writes the suite's settings store from the command
// line, always through TxmlRegistry. Arguments and output are UTF-8.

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

enum TExitCode {
    kOk = 0,
    kMissing = 1,
    kUsage = 2,
    kUnreadable = 3,
    kUnwritable = 4,
};

const char* const kUsageText =
    "Uso: nvt-registro [--archivo RUTA] [--usuario] ORDEN ...\n"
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
    "  --help, -h       muestra esta ayuda\n"
    "\n"
    "Las claves se escriben como en el registro: \\Software\\Norvanta\\Instalación\\ABC\n"
    "\n"
    "Códigos de salida: 0 correcto; 1 la clave o el valor no existen; 2 uso incorrecto;\n"
    "3 el archivo no se puede leer o no es válido (no se modifica), o la carpeta de --archivo no existe;\n"
    "4 no se pudo guardar.\n";

int UsageError(const std::string& message) {
    std::cerr << "nvt-registro: " << message << "\n"
              << "Pruebe «nvt-registro --help» para más información.\n";
    return kUsage;
}

int Failure(int code, const std::string& cp1252Message) {
    std::cerr << "nvt-registro: " << Cp1252ToUtf8(cp1252Message) << "\n";
    return code;
}

// An argument as CP1252; false when it holds a character the suite's text cannot.
bool ToSuiteText(const std::string& utf8, std::string& cp1252) {
    cp1252 = Utf8ToCp1252(utf8);
    return IsValidUtf8(utf8) && Cp1252ToUtf8(cp1252) == utf8;
}

struct TCommand {
    std::filesystem::path File; // as typed: the file system's bytes
    bool HasFile = false;
    bool User = false;
    std::string Verb;
    std::vector<std::string> Args; // CP1252
};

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
        registry = command.HasFile ? std::make_unique<TxmlRegistry>(command.File) : std::make_unique<TxmlRegistry>();
    } catch (const EXmlRegistryError& e) {
        return Failure(kUnreadable, e.what());
    }
    if (command.User) {
        registry->SetRootKey(HKEY_CURRENT_USER);
    }
    const std::string& key = command.Args[0];
    const std::string missingKey = "no existe la clave " + Quoted(key) + ".";

    if (command.Verb == "escribir") {
        registry->OpenKey(key, true);
        registry->WriteString(command.Args[1], command.Args[2]);
        std::string error;
        if (!registry->Save(error)) {
            return Failure(kUnwritable, Cp("no se pudo guardar el archivo de configuración: ") + error);
        }
        return kOk;
    }
    if (!registry->OpenKey(key, false)) {
        return command.Verb == "existe" ? kMissing : Failure(kMissing, missingKey);
    }
    if (command.Verb == "existe") {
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
    TCommand command;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "--ayuda") {
            std::cout << kUsageText;
            return kOk;
        }
        if (arg == "--usuario") {
            command.User = true;
        } else if (arg == "--archivo" || arg.rfind("--archivo=", 0) == 0) {
            std::string path;
            if (arg == "--archivo") {
                if (++i >= argc) {
                    return UsageError("falta la ruta tras --archivo.");
                }
                path = argv[i];
            } else {
                path = arg.substr(10);
            }
            if (path.empty()) {
                return UsageError("la ruta de --archivo no es válida: «" + path + "».");
            }
            command.File = path;
            command.HasFile = true;
        } else if (arg.rfind('-', 0) == 0 && arg.size() > 1) {
            return UsageError("opción desconocida: «" + arg + "».");
        } else {
            break;
        }
    }
    if (i >= argc) {
        return UsageError("falta la orden (leer, escribir, existe o listar).");
    }
    command.Verb = argv[i++];
    struct TArity {
        const char* Verb;
        int Min, Max;
    };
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
    const int count = argc - i;
    if (count < arity->Min || count > arity->Max) {
        return UsageError("número de argumentos incorrecto para «" + command.Verb + "».");
    }
    for (; i < argc; ++i) {
        std::string text;
        if (!ToSuiteText(argv[i], text)) {
            return UsageError(std::string("el texto «") + argv[i] +
                              "» tiene caracteres que los programas Norvanta no pueden guardar (Windows-1252).");
        }
        command.Args.push_back(text);
    }
    return Run(command);
}

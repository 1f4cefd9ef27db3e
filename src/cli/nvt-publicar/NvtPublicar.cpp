// SPDX-License-Identifier: MIT
// nvt-publicar: the publisher's side of the suite's update sites. Makes the
// signing key, publishes a group as an update site folder or as a LAN program
// server folder, and checks a published folder. Arguments and output are UTF-8.

#include "CommandLineNvt.h"
#include "Cp1252.h"
#include "KeyNvt.h"
#include "PublicarNvt.h"
#include "StringsNvt.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The statuses kUsageText lists. ExitCodeOf sorts a publishing error into 3 or 4.
enum TExitCode {
    kOk = 0,
    kProblems = 1,
    kUsage = kExitUsageNvt,
    kBadInput = 3,
    kUnwritable = 4,
};

const char* const kUsageText =
    "Uso: nvt-publicar ORDEN ...\n"
    "\n"
    "Publica las actualizaciones de un grupo de programas Norvanta, firmadas.\n"
    "\n"
    "Órdenes:\n"
    "  clave ARCHIVO                      crea un par de claves: la privada en ARCHIVO\n"
    "                                     (solo la lee su dueño) y la pública, en una\n"
    "                                     línea, por la salida\n"
    "  sitio DESCRIPCION DESTINO [OPC]    escribe el sitio de actualización DESTINO/GRUPO:\n"
    "                                     GRUPO.ini, GRUPO.rtf, un paquete CODIGO_GRUPO.zip\n"
    "                                     por módulo y, con --clave, GRUPO.firma\n"
    "  red DESCRIPCION DESTINO [OPC]      escribe la carpeta del servidor de programas de la\n"
    "                                     red local DESTINO: GRUPO.ini, GRUPO.rtf, los\n"
    "                                     archivos en sus rutas y, con --clave, GRUPO.firma\n"
    "  verificar CARPETA [--clave-publica TEXTO]\n"
    "                                     comprueba una carpeta publicada con su firma y\n"
    "                                     lista lo que no está bien\n"
    "\n"
    "Opciones de sitio y red:\n"
    "  --clave ARCHIVO   firma la publicación con esa clave privada\n"
    "  --numero N        número de publicación (por omisión la fecha y hora UTC,\n"
    "                    AAAAMMDDHHMMSS); cada publicación debe llevar uno mayor\n"
    "  --vence DIAS      la publicación caduca a los DIAS días\n"
    "\n"
    "  --clave-publica TEXTO  la clave pública, o dos separadas por una coma; sin ella\n"
    "                         se comprueba con la clave que nombra la propia firma\n"
    "  --help, -h        muestra esta ayuda      --version   muestra la versión\n"
    "\n"
    "Códigos de salida: 0 correcto; 1 la verificación encontró problemas; 2 uso\n"
    "incorrecto; 3 la entrada no es válida o no se puede leer (descripción, archivos,\n"
    "clave); 4 no se pudo escribir el destino.\n";

// Fills in the program name for the shared UsageError, which the :: reaches past this overload.
int UsageError(const std::string& message) {
    return ::UsageError("nvt-publicar", message);
}

// Messages from the publishing code are CP1252 and are turned into UTF-8 for the console.
int Failure(int code, const std::string& cp1252Message) {
    std::cerr << "nvt-publicar: " << Cp1252ToUtf8(cp1252Message) << "\n";
    return code;
}

// Only a Destination error counts as unwritable; every other kind is bad input.
int ExitCodeOf(const TPublishError& e) {
    return e.Kind() == TPublishError::Destination ? kUnwritable : kBadInput;
}

// The command line after the order: positional arguments and the options given.
struct TArguments {
    std::vector<std::string> Positional;
    std::string Key, Number, Days, PublicKeys;
    // The Has flags tell an option given with an empty value from one not given at all; each order
    // refuses, through them, the options it does not take.
    bool HasKey = false, HasNumber = false, HasDays = false, HasPublicKeys = false;
};

// The options of every order, wherever they stand until "--"; the order is the first operand.
bool ParseArguments(const TArgumentsNvt& split, TArguments& args, std::string& error) {
    // Binds each option to its value and its flag, so one table serves every order; an option
    // given twice keeps its last value.
    struct TOption {
        const char* Name;
        std::string* Value;
        bool* Given;
    };
    const TOption options[] = {{"--clave", &args.Key, &args.HasKey},
                               {"--numero", &args.Number, &args.HasNumber},
                               {"--vence", &args.Days, &args.HasDays},
                               {"--clave-publica", &args.PublicKeys, &args.HasPublicKeys}};
    for (const TOptionNvt& given : split.Options) {
        const auto option = std::find_if(std::begin(options), std::end(options),
                                         [&](const TOption& o) { return given.Name == o.Name; });
        // Unknown to every order is an error here. --help and --version never reach this point,
        // because main answers them first.
        if (option == std::end(options)) {
            error = "opción desconocida: «" + given.Name + "».";
            return false;
        }
        *option->Value = given.Value;
        *option->Given = true;
    }
    // Drops the order itself; main has already checked that at least one operand exists.
    args.Positional.assign(split.Operands.begin() + 1, split.Operands.end());
    return true;
}

// The argument's bytes become the path unchanged.
std::filesystem::path PathArgument(const std::string& utf8) {
    return std::filesystem::path(utf8);
}

// clave takes exactly its file and no option. The public key is printed only after the private key
// was saved, so a failed save prints no key and gives status 4.
int MakeKey(const TArguments& args) {
    if (args.Positional.size() != 1 || args.HasNumber || args.HasDays || args.HasKey || args.HasPublicKeys) {
        return UsageError("uso: nvt-publicar clave ARCHIVO");
    }
    try {
        const TPrivateKey key = TPrivateKey::Generate();
        key.Save(PathArgument(args.Positional[0]));
        std::cout << key.PublicKeyText() << "\n";
        return kOk;
    } catch (const ENvtError& e) {
        return Failure(kUnwritable, e.what());
    }
}

// sitio and red take the same two operands and options and differ only in the writer that is
// called.
int Publish(const std::string& order, const TArguments& args) {
    if (args.Positional.size() != 2 || args.HasPublicKeys) {
        return UsageError("uso: nvt-publicar " + order +
                          " DESCRIPCION DESTINO [--clave ARCHIVO] [--numero N] [--vence DIAS]");
    }
    TPublishOptions options;
    const auto now = std::chrono::system_clock::now();
    // Defaults to a number made from the current time, so a later run normally gets a larger one;
    // --numero replaces it and must be a positive decimal.
    options.Numero = PublicationNumberOf(now);
    if (args.HasNumber && (!ParseDecimal(args.Number, options.Numero) || options.Numero == 0)) {
        return UsageError("--numero debe ser un número entero positivo: «" + args.Number + "».");
    }
    uint64_t days = 0;
    if (args.HasDays) {
        // DIAS runs from now, truncated to whole seconds, in 24-hour days: 30 expires exactly
        // thirty days after this second.
        if (!ParseDecimal(args.Days, days) || days == 0 || days > 36500) {
            return UsageError("--vence debe ser un número de días entre 1 y 36500: «" + args.Days + "».");
        }
        options.Vence = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::days(days);
    }
    // Both values are checked before this, so a malformed --numero is reported even when --clave
    // is missing; then both are refused when there is no signature to carry them.
    if (!args.HasKey && (args.HasNumber || args.HasDays)) {
        return UsageError("--numero y --vence van en la firma: hace falta --clave.");
    }
    try {
        // The key is loaded before the description is read, so an unreadable key fails first, as
        // bad input.
        if (args.HasKey) {
            options.Key = TPrivateKey::Load(PathArgument(args.Key));
        }
        const TDescription description = ReadDescription(PathArgument(args.Positional[0]));
        const std::filesystem::path destination = PathArgument(args.Positional[1]);
        const std::filesystem::path written = order == "sitio" ? PublishSite(description, destination, options)
                                                               : PublishLan(description, destination, options);
        // Counts the files of every module for the summary line; the count comes from the
        // description, not from the folder that was written.
        size_t files = 0;
        for (const TPublishedModule& module : description.Modulos) {
            files += module.Archivos.size();
        }
        std::cout << "Publicado el grupo " << Cp1252ToUtf8(description.Grupo) << " en " << written.string() << ": "
                  << description.Modulos.size() << " módulos, " << files << " archivos";
        if (options.Key) {
            std::cout << ", número " << options.Numero << ", firmado con " << options.Key->PublicKeyText();
        } else {
            std::cout << ", sin firma (no se dio --clave)";
        }
        std::cout << ".\n";
        return kOk;
    } catch (const TPublishError& e) {
        // A publishing error is caught before the general one, so its kind chooses between status
        // 3 and 4.
        return Failure(ExitCodeOf(e), e.what());
    } catch (const ENvtError& e) {
        // The key and the reading of the description are input.
        return Failure(kBadInput, e.what());
    }
}

// verificar takes one folder and no option but --clave-publica. The list is turned from UTF-8 into
// CP1252 before it is parsed, and a malformed list gives the usage status 2, not bad input.
int Verify(const TArguments& args) {
    if (args.Positional.size() != 1 || args.HasKey || args.HasNumber || args.HasDays) {
        return UsageError("uso: nvt-publicar verificar CARPETA [--clave-publica TEXTO]");
    }
    std::vector<std::string> keys;
    try {
        if (args.HasPublicKeys) {
            keys = ParsePublicKeyList(Utf8ToCp1252(args.PublicKeys));
        }
    } catch (const ENvtError& e) {
        return UsageError(Cp1252ToUtf8(e.what()));
    }
    try {
        std::string summary;
        // VerifyPublication fills summary; it is printed only when not empty, before the problems,
        // each of them indented two spaces.
        const std::vector<std::string> problems = VerifyPublication(PathArgument(args.Positional[0]), keys, summary);
        if (!summary.empty()) {
            std::cout << Cp1252ToUtf8(summary) << "\n";
        }
        for (const std::string& problem : problems) {
            std::cout << "  " << Cp1252ToUtf8(problem) << "\n";
        }
        // Any problem gives status 1; for example, two problems print "La publicación tiene 2
        // problemas.", with the singular for exactly one.
        if (!problems.empty()) {
            std::cout << "La publicación tiene " << problems.size()
                      << (problems.size() == 1 ? " problema.\n" : " problemas.\n");
            return kProblems;
        }
        std::cout << "La publicación es correcta.\n";
        return kOk;
    } catch (const ENvtError& e) {
        return Failure(kBadInput, e.what());
    }
}

} // namespace

// Help and version are looked for among all the options before anything else, so they answer even
// beside a missing value, an unknown option or a missing order; --ayuda also shows the help.
int main(int argc, char** argv) {
    const TArgumentsNvt split = SplitArguments(argc, argv, {"--clave", "--numero", "--vence", "--clave-publica"});
    for (const TOptionNvt& option : split.Options) {
        if (option.Name == "--help" || option.Name == "-h" || option.Name == "--ayuda") {
            std::cout << kUsageText;
            return kOk;
        }
        if (option.Name == "--version") {
            return PrintVersion("nvt-publicar");
        }
    }
    // A value option with nothing after it is reported only once help and version have had their
    // chance.
    if (!split.Error.empty()) {
        return UsageError(split.Error);
    }
    if (split.Operands.empty()) {
        return UsageError("falta la orden (clave, sitio, red o verificar).");
    }
    const std::string& order = split.Operands.front();
    TArguments args;
    std::string error;
    if (!ParseArguments(split, args, error)) {
        return UsageError(error);
    }
    // The order is compared as typed; ParseArguments has already refused any option that no order
    // knows.
    if (order == "clave") {
        return MakeKey(args);
    }
    if (order == "sitio" || order == "red") {
        return Publish(order, args);
    }
    if (order == "verificar") {
        return Verify(args);
    }
    return UsageError("orden desconocida: «" + order + "».");
}

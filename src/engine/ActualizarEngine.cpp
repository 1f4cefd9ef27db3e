#include "ActualizarEngine.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "FileZipperNvt.h"
#include "HttpNvt.h"
#include "IniFileNvt.h"
#include "ManifestNvt.h"
#include "PlatformNvt.h"
#include "TextNvt.h"
#include "XmlRegistryNvt.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace {

const char* const kNoRecord = "Su equipo no tiene instalados programas Norvanta para actualizar.";
const char* const kManifestFailureLan = "No fue posible actualizar los programas Norvanta.\r"
                                        "No se pudo leer la información de instalación del servidor de programas "
                                        "Norvanta de su red local.\r";
const char* const kManifestFailureSite = "No fue posible actualizar los programas Norvanta.\r"
                                         "No se pudo leer la información de instalación del sitio Norvanta.\r";
const char* const kInstallFailure = "No se pudieron instalar uno o más programas.\r";

// Runs the action when the scope is left, also by an exception.
template <typename TAction> class TFinally final {
public:
    explicit TFinally(TAction action) : FAction(std::move(action)) {}
    ~TFinally() { FAction(); }
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;

private:
    TAction FAction;
};

void DeleteIgnoringErrors(const std::string& fileName) {
    DeleteFileNvt(ToPath(fileName));
}

} // namespace

std::optional<std::string> GroupFromArguments(const std::vector<std::string>& utf8Arguments) {
    for (const std::string& argument : utf8Arguments) {
        if (!argument.empty()) {
            return Utf8ToCp1252(argument);
        }
    }
    return std::nullopt;
}

struct TActualizarEngine::TImpl {
    TImpl(IActualizarView& view, THttpOptions httpOptions) : FView(view), FHttpOptions(httpOptions) {}

    IActualizarView& FView;
    THttpOptions FHttpOptions;
    std::unique_ptr<THttpTransfer> FHttp;
    std::unique_ptr<TnvtFileZipper> FZipper;
    std::string FKeyPath;
    std::string FGrupo, FUrl, FRed, FDirRed, FProgramas, FDatos;
    std::vector<TModulo> FPending;
    bool FLastLineRed = false;
    // The running updater sits in the temporary folder and no new one has been written yet.
    bool FUpdaterMovedAside = false;

    void AddLogLine(const std::string& text, bool bold, uint32_t colour) {
        FLastLineRed = colour == kLogRed;
        FView.AddLogLine(text, bold, colour);
    }
    void LogInfo(const std::string& text, bool bold) { AddLogLine(text, bold, kLogBlue); }
    void LogError(const std::string& text) { AddLogLine(text, true, kLogRed); }
    void LogFinalError(const std::string& text) {
        LogError(text);
        FView.SetState(TUpdaterState::Final);
    }

    bool IsLanMode() const { return FRed == "S"; }
    bool HasPending(const std::string& code) const {
        for (const TModulo& modulo : FPending) {
            if (SameTextAscii(modulo.Codigo, code)) {
                return true;
            }
        }
        return false;
    }
    static std::string VersionValueName(const std::string& code) {
        return code == "MD" ? std::string("Metadatos") : "Version" + code;
    }
    static bool IsUpdaterFile(const std::string& code, const std::string& name) {
        return code == "LIB" && LowerAscii(name) == LowerAscii(kUpdaterFileName);
    }
    std::string UrlOf(const std::string& fileName) const {
        return FUrl + "/" + EncodeUrlSegment(FGrupo) + "/" + EncodeUrlSegment(fileName);
    }

    bool ReadInstallationRecord(const std::string& group);
    void ReadManifest();
    bool DownloadStartupFile(const std::string& localName, const std::string& remoteName);

    void MoveUpdaterAside(const std::string& tempFolder, const std::string& programsFolder);
    void RestoreUpdater(const std::string& tempFolder, const std::string& programsFolder);
    bool InstallFromSite();
    bool InstallFromNetwork();
    bool SaveVersions(TxmlRegistry& store);
    void ShowCompletionNotes();
};

bool TActualizarEngine::TImpl::ReadInstallationRecord(const std::string& group) {
    TxmlRegistry store;
    store.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!store.OpenKey(FKeyPath, false)) {
        LogFinalError(kNoRecord);
        return false;
    }
    FGrupo = store.ReadString("Grupo");
    FUrl = store.ReadString("Url");
    FRed = store.ReadString("Red");
    FDirRed = store.ReadString("DirRed");
    FProgramas = store.ReadString("Programas");
    FDatos = store.ReadString("Datos");
    const bool invalid = FGrupo != group || (FRed == "S" && FDirRed.empty()) || (FRed == "N" && FUrl.empty()) ||
                         (FProgramas.empty() && FDatos.empty());
    if (invalid) {
        LogFinalError(kNoRecord);
        return false;
    }
    return true;
}

bool TActualizarEngine::TImpl::DownloadStartupFile(const std::string& localName, const std::string& remoteName) {
    ClearReadOnly(localName);
    DeleteIgnoringErrors(localName);
    std::string explanation;
    std::string errorText;
    if (!FHttp->DownloadFile(UrlOf(remoteName), localName, explanation, errorText)) {
        LogFinalError(explanation + "\r\r" + errorText);
        return false;
    }
    return true;
}

void TActualizarEngine::TImpl::ReadManifest() {
    FPending.clear();
    const std::string tempFolder = IncludeTrailingPathDelimiter(GetTempFolder());
    if (FRed == "N") {
        if (!DownloadStartupFile(tempFolder + FGrupo + ".ini", FGrupo + ".ini") ||
            !DownloadStartupFile(tempFolder + FGrupo + ".rtf", FGrupo + ".rtf")) {
            return;
        }
    }
    std::string manifestName = FGrupo + ".ini";
    if (FRed == "N") {
        manifestName = tempFolder + manifestName;
    } else if (FRed == "S") {
        manifestName = IncludeTrailingPathDelimiter(FDirRed) + manifestName;
    }
    const std::string failure = Cp(IsLanMode() ? kManifestFailureLan : kManifestFailureSite);
    std::optional<TIniFile> manifest;
    std::vector<std::pair<std::string, std::string>> modulos;
    try {
        manifest.emplace(manifestName);
        modulos = manifest->ReadSectionValues("Modulos");
    } catch (const std::exception& e) {
        LogFinalError(failure + e.what());
        return;
    }
    {
        TxmlRegistry store;
        store.SetRootKey(HKEY_LOCAL_MACHINE);
        if (store.OpenKey(FKeyPath, false)) {
            for (const auto& [code, value] : modulos) {
                const std::string installed = store.ReadString(VersionValueName(code));
                if (installed.empty()) {
                    continue;
                }
                const TModuleValue offered = SplitModuleValue(value);
                if (!IsPending(installed, offered.Version)) {
                    continue;
                }
                TModulo modulo{code, offered.Descripcion, offered.Version, {}};
                for (const auto& [key, fileName] : manifest->ReadSectionValues(code)) {
                    modulo.Archivos.push_back(key + "=" + fileName);
                }
                FPending.push_back(std::move(modulo));
            }
        }
    }
    // The manifest comes from outside: none of its names may lead out of the
    // programs, data or temporary folder.
    for (const TModulo& modulo : FPending) {
        std::optional<std::string> reason = UnsafeModuleCode(modulo.Codigo);
        for (size_t i = 0; !reason && modulo.Codigo != "MD" && i < modulo.Archivos.size(); ++i) {
            reason = UnsafeFileName(modulo.Codigo, LineValue(modulo.Archivos[i]));
        }
        if (reason) {
            FPending.clear();
            LogFinalError(failure + *reason);
            return;
        }
    }
    FView.ClearLog();
    for (const TModulo& modulo : FPending) {
        AddLogLine(PadText(modulo.Descripcion, ' ', 35) + "(" + modulo.NuevaVersion + ")", false, kLogBlack);
    }
    if (FPending.empty()) {
        LogInfo(Cp("Los programas Norvanta en su equipo ya están actualizados."), true);
        FView.SetState(TUpdaterState::Final);
    }
}

void TActualizarEngine::TImpl::MoveUpdaterAside(const std::string& tempFolder, const std::string& programsFolder) {
    const std::string movedAside = tempFolder + kUpdaterFileName;
    DeleteIgnoringErrors(movedAside);
    if (RenameFileNvt(ToPath(programsFolder + kUpdaterFileName), ToPath(movedAside))) {
        FUpdaterMovedAside = true;
    }
}

// Puts the moved-aside updater back when the module that carries it failed
// before a whole new updater was written, so the programs folder never lacks
// a working one; whatever the failed step left in its place is replaced.
void TActualizarEngine::TImpl::RestoreUpdater(const std::string& tempFolder, const std::string& programsFolder) {
    if (!FUpdaterMovedAside) {
        return;
    }
    FUpdaterMovedAside = false;
    RenameFileNvt(ToPath(tempFolder + kUpdaterFileName), ToPath(programsFolder + kUpdaterFileName));
}

bool TActualizarEngine::TImpl::InstallFromSite() {
    bool result = false;
    const std::string tempFolder = IncludeTrailingPathDelimiter(GetTempFolder());
    const std::string programsFolder = IncludeTrailingPathDelimiter(FProgramas);
    auto localPackage = [&](const TModulo& modulo) { return tempFolder + modulo.Codigo + "_" + FGrupo + ".zip"; };

    LogInfo("", true);
    LogInfo("", true);
    LogInfo("Descargando programas...", true);
    FView.RepaintNow();
    FView.ProcessMessages();
    {
        FView.GrowWindow(26);
        FView.RepaintNow();
        TFinally shrink([this] {
            FView.GrowWindow(-26);
            FView.RepaintNow();
            FView.ProcessMessages();
        });
        for (const TModulo& modulo : FPending) {
            LogInfo(modulo.Descripcion + "...", false);
            FView.RepaintNow();
            FView.ProcessMessages();
            std::string explanation;
            std::string errorText;
            if (!FHttp->DownloadFile(UrlOf(modulo.Codigo + "_" + FGrupo + ".zip"), localPackage(modulo), explanation,
                                     errorText)) {
                LogError(explanation + "\r\r" + errorText);
                return false;
            }
        }
    }
    LogInfo("", true);
    LogInfo("Instalando programas...", true);

    std::optional<TxmlRegistry> store;
    try {
        store.emplace();
        store->SetRootKey(HKEY_LOCAL_MACHINE);
        store->OpenKey(FKeyPath, true);
        for (const TModulo& modulo : FPending) {
            LogInfo(modulo.Descripcion + "...", false);
            if (modulo.Codigo != "MD") {
                for (const std::string& line : modulo.Archivos) {
                    const std::string name = LineValue(line);
                    ClearReadOnly(programsFolder + name);
                    if (IsUpdaterFile(modulo.Codigo, name)) {
                        MoveUpdaterAside(tempFolder, programsFolder);
                    }
                }
            }
            const std::string target =
                modulo.Codigo == "MD" ? IncludeTrailingPathDelimiter(FDatos) + "System" : FProgramas;
            std::string errorText;
            if (!FZipper->ExtractArchive(localPackage(modulo), "", target, errorText)) {
                RestoreUpdater(tempFolder, programsFolder);
                LogError(Cp(kInstallFailure) + errorText);
                SaveVersions(*store);
                return false;
            }
            FUpdaterMovedAside = false;
            store->WriteString(VersionValueName(modulo.Codigo), modulo.NuevaVersion);
            DeleteIgnoringErrors(localPackage(modulo));
            if (modulo.Codigo == "LIB") {
                DeleteIgnoringErrors(tempFolder + kUpdaterFileName);
            }
        }
        for (const char* extension : {".ini", ".rtf"}) {
            CopyFileOver(tempFolder + FGrupo + extension, programsFolder + FGrupo + extension, true);
        }
        DeleteIgnoringErrors(tempFolder + FGrupo + ".ini");
        DeleteIgnoringErrors(tempFolder + FGrupo + ".rtf");
        if (!SaveVersions(*store)) {
            return false;
        }
        ShowCompletionNotes();
        result = true;
    } catch (const std::exception& e) {
        RestoreUpdater(tempFolder, programsFolder);
        LogError(Cp(kInstallFailure) + e.what());
        if (store) {
            SaveVersions(*store);
        }
    }
    return result;
}

bool TActualizarEngine::TImpl::InstallFromNetwork() {
    bool result = false;
    const std::string serverFolder = IncludeTrailingPathDelimiter(FDirRed);
    const std::string programsFolder = IncludeTrailingPathDelimiter(FProgramas);
    const std::string tempFolder = IncludeTrailingPathDelimiter(GetTempFolder());
    std::optional<TxmlRegistry> store;
    try {
        store.emplace();
        store->SetRootKey(HKEY_LOCAL_MACHINE);
        store->OpenKey(FKeyPath, true);
        LogInfo("", true);
        LogInfo("Instalando programas...", true);
        for (const TModulo& modulo : FPending) {
            LogInfo(modulo.Descripcion + "...", false);
            if (modulo.Codigo != "MD") {
                for (const std::string& line : modulo.Archivos) {
                    const std::string name = LineValue(line);
                    LogInfo(name + "...", false);
                    ClearReadOnly(programsFolder + name);
                    if (IsUpdaterFile(modulo.Codigo, name)) {
                        MoveUpdaterAside(tempFolder, programsFolder);
                    }
                    CopyFileOver(serverFolder + name, programsFolder + name, true);
                    if (IsUpdaterFile(modulo.Codigo, name)) {
                        FUpdaterMovedAside = false;
                    }
                }
            }
            store->WriteString(VersionValueName(modulo.Codigo), modulo.NuevaVersion);
            if (modulo.Codigo == "LIB") {
                DeleteIgnoringErrors(tempFolder + kUpdaterFileName);
            }
        }
        for (const char* extension : {".ini", ".rtf"}) {
            CopyFileOver(serverFolder + FGrupo + extension, programsFolder + FGrupo + extension, true);
        }
        if (!SaveVersions(*store)) {
            return false;
        }
        ShowCompletionNotes();
        result = true;
    } catch (const std::exception& e) {
        RestoreUpdater(tempFolder, programsFolder);
        LogError(Cp(kInstallFailure) + e.what());
        if (store) {
            SaveVersions(*store);
        }
    }
    return result;
}

// The new versions reach the settings file only when it is saved. A save that
// fails (a full disk, a folder the user may not write to) would leave them
// unrecorded behind the success notes, so the user is told. A file marked
// read-only is left as the suite leaves it, without a word.
bool TActualizarEngine::TImpl::SaveVersions(TxmlRegistry& store) {
    std::string error;
    if (store.Save(error) || IsReadOnly(ToPath(SuiteSettingsFileName()))) {
        return true;
    }
    LogError(Cp(kInstallFailure) + Cp("No se pudo guardar el archivo de configuración \"") + SuiteSettingsFileName() +
             "\": " + error);
    return false;
}

void TActualizarEngine::TImpl::ShowCompletionNotes() {
    LogInfo("", true);
    LogInfo("Los programas Norvanta " + FGrupo + " se instalaron satisfactoriamente.", true);
    const bool kelvo = HasPending("KLV");
    const bool enRuta = HasPending("XV") || HasPending("XVS");
    const char* note = nullptr;
    if (kelvo && enRuta) {
        note = "Para completar la instalación de \"Kelvo móvil\" y de \"Norvanta en ruta\", es necesario instalar "
               "la aplicación Web correspondiente.\rEl instalador se ubica en la carpeta de programas Norvanta de "
               "su equipo.";
    } else if (kelvo) {
        note = "Para completar la instalación de \"Kelvo móvil\", es necesario instalar la aplicación Web.\rEl "
               "instalador se ubica en la carpeta de programas Norvanta de su equipo.";
    } else if (enRuta) {
        note = "Para completar la instalación de \"Norvanta en ruta\", es necesario instalar la aplicación Web.\rEl "
               "instalador se ubica en la carpeta de programas Norvanta de su equipo.";
    }
    if (note != nullptr) {
        LogInfo("", true);
        LogInfo(Cp(note), true);
    }
}

TActualizarEngine::TActualizarEngine(IActualizarView& view, THttpOptions httpOptions)
    : FImpl(std::make_unique<TImpl>(view, httpOptions)) {}

TActualizarEngine::~TActualizarEngine() = default;

void TActualizarEngine::FormCreate(const std::optional<std::string>& group) {
    TImpl& d = *FImpl;
    if (!group) {
        d.FView.ShowErrorDialog(Cp("No se especificó el parámetro del grupo de programas."));
        d.FView.RequestTerminate();
        return;
    }
    d.FView.SetCaption("Actualizar programas Norvanta " + *group);
    d.FZipper = std::make_unique<TnvtFileZipper>();
    d.FHttp = std::make_unique<THttpTransfer>(&d.FView, d.FHttpOptions);
    d.FHttp->CreateHttpClient();
    d.FKeyPath = Cp("\\Software\\Norvanta\\Instalación\\") + *group;
    if (d.ReadInstallationRecord(*group)) {
        d.ReadManifest();
    }
}

void TActualizarEngine::btnActualizarOnClick() {
    TImpl& d = *FImpl;
    d.FView.SetState(TUpdaterState::Running);
    d.FView.GiveFocus(TFocusTarget::Log);
    d.FView.RepaintNow();
    d.FView.ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TFinally closeOnly([&d] {
        d.FView.SetState(TUpdaterState::Final);
        d.FView.GiveFocus(TFocusTarget::CancelButton);
    });
    if (d.FRed == "S") {
        d.InstallFromNetwork();
    } else {
        d.InstallFromSite();
    }
}

void TActualizarEngine::btnVerMejorasOnClick() {
    TImpl& d = *FImpl;
    const std::string folder =
        d.FRed == "N" ? IncludeTrailingPathDelimiter(GetTempFolder()) : IncludeTrailingPathDelimiter(d.FDirRed);
    const std::string fileName = folder + d.FGrupo + ".rtf";
    if (FileExists(ToPath(fileName))) {
        d.FView.ShowReleaseNotes(fileName);
        return;
    }
    d.LogError(Cp("No fue posible presentar las mejoras de los programas Norvanta.\r") +
               Cp(d.FRed == "N" ? "No se pudo leer la información de instalación del sitio Norvanta."
                                : "No se pudo leer la información de instalación del servidor de programas "
                                  "Norvanta de su red local."));
}

void TActualizarEngine::FormDestroy() {
    FImpl->FPending.clear();
    FImpl->FZipper.reset();
}

std::vector<std::string> TActualizarEngine::PendingCodes() const {
    std::vector<std::string> codes;
    for (const TModulo& modulo : FImpl->FPending) {
        codes.push_back(modulo.Codigo);
    }
    return codes;
}

bool TActualizarEngine::EndedWithError() const {
    return FImpl->FLastLineRed;
}

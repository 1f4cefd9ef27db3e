// SPDX-License-Identifier: MIT
#include "ActualizarEngine.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "FileZipperNvt.h"
#include "HttpNvt.h"
#include "IniFileNvt.h"
#include "ManifestNvt.h"
#include "ModuleInstallNvt.h"
#include "NameResolverNvt.h"
#include "PackageByPartsNvt.h"
#include "PlatformNvt.h"
#include "SignedSiteNvt.h"
#include "StagedFileNvt.h"
#include "StringsNvt.h"
#include "TextNvt.h"
#include "XmlRegistryNvt.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace {

constexpr char kNoRecord[] = "Su equipo no tiene instalados programas Norvanta para actualizar.";
const char* const kManifestFailureLan = "No fue posible actualizar los programas Norvanta.\r"
                                        "No se pudo leer la información de instalación del servidor de programas "
                                        "Norvanta de su red local.\r";
const char* const kManifestFailureSite = "No fue posible actualizar los programas Norvanta.\r"
                                         "No se pudo leer la información de instalación del sitio Norvanta.\r";
// A manifest or release notes file larger than this is not one.
constexpr uint64_t kStartupFileMaxBytes = 16 * 1024 * 1024;
const char* const kInstallFailure = "No se pudieron instalar uno o más programas.\r";
const char* const kUpdateFailure = "No fue posible actualizar los programas Norvanta.\r";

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

int ProgressPosition(int64_t countSoFar, int64_t workTotal) {
    return workTotal > 0 ? static_cast<int>(countSoFar * 100 / workTotal) : 0;
}

std::optional<std::string> GroupFromArguments(const std::vector<std::string>& utf8Arguments) {
    for (const std::string& argument : utf8Arguments) {
        if (!argument.empty()) {
            return Utf8ToCp1252(argument);
        }
    }
    return std::nullopt;
}

struct TActualizarEngine::TImpl {
    TImpl(IActualizarView& view, THttpOptions httpOptions) : FView(view), FHttpOptions(std::move(httpOptions)) {}

    IActualizarView& FView;
    THttpOptions FHttpOptions;
    std::unique_ptr<THttpTransfer> FHttp;
    std::unique_ptr<TnvtFileZipper> FZipper;
    std::string FKeyPath;
    std::string FGrupo, FUrl, FRed, FDirRed, FProgramas, FDatos;
    // The publisher's public key(s) and the last publication installed; the
    // site's signature once checked. Without a key the site is not checked.
    std::string FClavePublica, FLastPublication;
    std::optional<TSignedSite> FSigned;
    std::vector<TModulo> FPending;
    // Expected byte count of the running transfer.
    int64_t FWorkTotal = 0;
    TTransferFigures FTransferred;
    // Packages are fetched by parts (only the entries that changed) where the site allows it.
    bool FPackagesByParts = true;
    // Per module code: the files its package fetched by parts left out, already installed.
    std::map<std::string, std::vector<std::string>> FUnchanged;
    TRunOutcome FOutcome;
    // Held from start-up to the end: one updater at a time per programs folder.
    TFileHandle FLock;

    void AddLogLine(TCpText text, bool bold, uint32_t colour) { FView.AddLogLine(text.Str(), bold, colour); }
    void LogInfo(TCpText text, bool bold) { AddLogLine(text, bold, kLogBlue); }
    // A red line; the first one of a run is the reason it failed.
    void LogError(TCpText text) {
        if (FOutcome.State != TRunState::Failed || FOutcome.Reason.empty()) {
            FOutcome = {TRunState::Failed, text.Str()};
        }
        AddLogLine(text, true, kLogRed);
    }
    void LogFinalError(TCpText text) {
        LogError(text);
        FView.SetState(TUpdaterState::Final);
    }

    void CreateHttpClient();
    bool DownloadFile(const std::string& url, const std::string& fileName, std::string& explanation,
                      std::string& errorText, const TDownloadLimits& limits = {});
    void HttpWorkBegin(int64_t expectedCount) { FWorkTotal = expectedCount; }
    void HttpWork(int64_t countSoFar) {
        FView.SetProgressPosition(ProgressPosition(countSoFar, FWorkTotal));
        FView.RepaintNow();
    }
    void HttpWorkEnd() {
        FView.SetProgressPosition(0);
        FView.RepaintNow();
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
    static bool ListsUpdater(const TModulo& modulo) {
        for (const std::string& line : modulo.Archivos) {
            if (LowerAscii(LineValue(line)) == LowerAscii(kUpdaterFileName)) {
                return true;
            }
        }
        return false;
    }
    // Whether the module has something installed to compare its package with:
    // one of its listed files (the data module: its folder). Without it a
    // package is downloaded whole at once, its end not read first.
    bool AnyFileInstalled(const TModulo& modulo) const {
        if (modulo.Codigo == "MD") {
            return DirectoryExists(ToPath(TargetFolderOf(modulo)));
        }
        TNameResolver resolver;
        return std::any_of(modulo.Archivos.begin(), modulo.Archivos.end(), [&](const std::string& line) {
            return FileStatusOf(ToPath(resolver.Resolve(IncludeTrailingPathDelimiter(FProgramas), LineValue(line))),
                                false)
                .IsRegular;
        });
    }
    bool LeftOutAsInstalled(const std::string& code, const std::string& fileName) const {
        const auto found = FUnchanged.find(code);
        if (found == FUnchanged.end()) {
            return false;
        }
        return std::any_of(found->second.begin(), found->second.end(),
                           [&](const std::string& relative) { return SameTextAscii(relative, fileName); });
    }
    std::string UrlOf(const std::string& fileName) const {
        return FUrl + "/" + EncodeUrlSegment(FGrupo) + "/" + EncodeUrlSegment(fileName);
    }

    bool ReadInstallationRecord(const std::string& group);
    std::optional<std::string> ManifestPlaceFault() const;
    void ReadManifest();
    std::optional<std::string> MissingFolderValue() const;
    bool CheckSignature(const std::string& tempFolder, const std::string& failure);
    bool PreflightInstall(const std::vector<std::pair<std::string, std::optional<uint64_t>>>& needs);
    bool LockAndRecover();
    bool DownloadStartupFile(const std::string& localName, const std::string& remoteName);

    void PrepareModuleFiles(const TModulo& modulo, const std::string& programsFolder, bool logEachFile,
                            TNameResolver& resolver, TModuleInstall& install,
                            const std::function<void(const std::string& name, const std::string& target)>& afterEach);
    void CopyBesidePrograms(const std::string& source, const std::string& sourceFolder, const std::string& target);
    bool InstallModules(const std::string& sourceFolder, bool removeSources, bool announceBeforeStore,
                        const std::function<void(const TModulo&, TModuleInstall&)>& installOne);
    void AllowUpdater(const TModulo& modulo, const std::string& programsFolder, TModuleInstall& install) const;
    bool DownloadPackages();
    bool DownloadPackage(const TModulo& modulo, const std::string& tempFolder);
    std::optional<bool> FetchByParts(const TModulo& modulo, const std::string& package, const std::string& packagePath);
    bool DownloadWhole(const std::string& package, const std::string& packagePath);
    bool PackageRefused(const std::string& packagePath, const std::string& reason);
    std::string TargetFolderOf(const TModulo& modulo) const {
        return modulo.Codigo == "MD" ? IncludeTrailingPathDelimiter(FDatos) + "System" : FProgramas;
    }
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
    FClavePublica = TrimBlanks(store.ReadString("ClavePublica"));
    FLastPublication = store.ReadString("Publicacion");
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
    // The manifest and the notes are small: bounded in time and in size.
    const TDownloadLimits limits{FHttpOptions.StartupFileDeadlineSeconds, kStartupFileMaxBytes};
    if (!DownloadFile(UrlOf(remoteName), localName, explanation, errorText, limits)) {
        LogFinalError(explanation + "\r\r" + errorText);
        return false;
    }
    return true;
}

// One updater at a time works on a programs folder: the lock is held from
// start-up to the end. Then an installation a kill or a power cut left
// unfinished is finished or rolled back, before anything else touches the
// folder; the front end hears of it (the console says it, the window does
// not), and only a failure ends the run. A programs folder that does not
// exist, or where the user may not write, has nothing to recover.
bool TActualizarEngine::TImpl::LockAndRecover() {
    const std::filesystem::path programs = ToPath(FProgramas);
    if (FProgramas.empty() || !DirectoryExists(programs)) {
        return true;
    }
    bool busy = false;
    std::string error;
    FLock = LockFileExclusive(LockPath(programs), 0, error, &busy);
    if (busy) {
        LogFinalError(Cp(kUpdateFailure) + Cp("Otro programa Actualizar está actualizando la carpeta de programas \"") +
                      FProgramas + Cp("\". Espere a que termine y vuelva a intentarlo."));
        return false;
    }
    if (!FLock.IsOpen()) {
        return true;
    }
    try {
        const std::vector<std::string> done =
            RecoverJournals(programs, [](const std::string& keyPath, const std::string& valueName) {
                TxmlRegistry store;
                store.SetRootKey(HKEY_LOCAL_MACHINE);
                return store.OpenKey(keyPath, false) ? store.ReadString(valueName) : std::string();
            });
        for (const std::string& sentence : done) {
            FView.NoteRecovery(sentence);
        }
    } catch (const std::exception& e) {
        LogFinalError(Cp(kUpdateFailure) + Cp("No se pudo terminar ni deshacer una instalación interrumpida: ") +
                      e.what());
        return false;
    }
    return true;
}

// A workstation that knows the publisher's key reads nothing the key did not
// sign: the signature file comes with the manifest and vouches for it and for
// the notes before anything is listed; a failure ends start-up with the
// manifest failure line and the reason.
bool TActualizarEngine::TImpl::CheckSignature(const std::string& tempFolder, const std::string& failure) {
    const std::string signature = FGrupo + ".firma";
    if (FRed == "N" && !DownloadStartupFile(tempFolder + signature, signature)) {
        return false;
    }
    const std::string folder = FRed == "N" ? tempFolder : IncludeTrailingPathDelimiter(FDirRed);
    try {
        FSigned.emplace(FClavePublica);
        FSigned->Check(ToPath(folder + signature), FGrupo, FLastPublication, std::chrono::system_clock::now());
        FSigned->CheckFile(FGrupo + ".ini", ToPath(folder + FGrupo + ".ini"));
        FSigned->CheckFile(FGrupo + ".rtf", ToPath(folder + FGrupo + ".rtf"));
    } catch (const std::exception& e) {
        FSigned.reset();
        LogFinalError(failure + e.what());
        return false;
    }
    return true;
}

// Why the manifest cannot be read where the record says it is: a Red value
// other than "S" or "N", a server folder that is not there (a share that is
// not mounted) or a server without the manifest. Nothing is read from the
// current folder, and a server that cannot be seen is never "up to date".
std::optional<std::string> TActualizarEngine::TImpl::ManifestPlaceFault() const {
    if (FRed != "S" && FRed != "N") {
        return Cp(kManifestFailureSite) + Cp("El valor \"Red\" de la información de instalación es \"") + FRed +
               Cp("\"; debe ser \"S\" o \"N\".");
    }
    if (FRed == "N") {
        return std::nullopt;
    }
    if (!DirectoryExists(ToPath(FDirRed))) {
        return Cp(kManifestFailureLan) + Cp("No se encuentra la carpeta del servidor de programas \"") + FDirRed +
               "\".";
    }
    const std::string manifest = IncludeTrailingPathDelimiter(FDirRed) + FGrupo + ".ini";
    if (!FileExists(ToPath(manifest))) {
        return Cp(kManifestFailureLan) + Cp("No se encuentra el archivo \"") + manifest + "\".";
    }
    return std::nullopt;
}

void TActualizarEngine::TImpl::ReadManifest() {
    FPending.clear();
    if (const std::optional<std::string> fault = ManifestPlaceFault()) {
        LogFinalError(*fault);
        return;
    }
    const std::string tempFolder = IncludeTrailingPathDelimiter(GetTempFolder());
    if (FRed == "N") {
        if (!DownloadStartupFile(tempFolder + FGrupo + ".ini", FGrupo + ".ini") ||
            !DownloadStartupFile(tempFolder + FGrupo + ".rtf", FGrupo + ".rtf")) {
            return;
        }
    }
    const std::string manifestName =
        (FRed == "N" ? tempFolder : IncludeTrailingPathDelimiter(FDirRed)) + FGrupo + ".ini";
    const std::string failure = Cp(IsLanMode() ? kManifestFailureLan : kManifestFailureSite);
    if (!FClavePublica.empty() && !CheckSignature(tempFolder, failure)) {
        return;
    }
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
            std::set<std::string> seen; // codes folded: the first line of a code wins, as in the profile functions
            for (const auto& [code, value] : modulos) {
                if (!seen.insert(LowerCp1252(code)).second) {
                    continue;
                }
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
            LogFinalError(Cp(kUpdateFailure) + *reason);
            return;
        }
    }
    FView.ClearLog();
    for (const TModulo& modulo : FPending) {
        // 35 columns line the versions up in the log's fixed-width font.
        AddLogLine(PadText(modulo.Descripcion, ' ', 35) + "(" + modulo.NuevaVersion + ")", false, kLogBlack);
    }
    if (FPending.empty()) {
        LogInfo(Cp("Los programas Norvanta en su equipo ya están actualizados."), true);
        FView.SetState(TUpdaterState::Final);
        FOutcome = {TRunState::UpToDate, {}};
    } else {
        FOutcome = {TRunState::Pending, {}};
    }
}

// The record needs only one of its two folders to pass start-up; an update
// that would write into the one it leaves empty would write relative to the
// current folder or at the root instead. The manifest and the notes always go
// to the programs folder; the data folder is needed by "MD" alone.
std::optional<std::string> TActualizarEngine::TImpl::MissingFolderValue() const {
    if (FProgramas.empty()) {
        return Cp(kInstallFailure) + Cp("La información de instalación de su equipo no indica la carpeta de programas "
                                        "(valor \"Programas\").");
    }
    if (FDatos.empty() && HasPending("MD")) {
        return Cp(kInstallFailure) +
               Cp("La información de instalación de su equipo no indica la carpeta de datos (valor \"Datos\").");
    }
    return std::nullopt;
}

void TActualizarEngine::TImpl::CreateHttpClient() {
    FHttp = std::make_unique<THttpTransfer>(FHttpOptions);
    FHttp->OnWorkBegin = [this](int64_t expected) { HttpWorkBegin(expected); };
    FHttp->OnWork = [this](int64_t soFar) { HttpWork(soFar); };
    FHttp->OnWorkEnd = [this] { HttpWorkEnd(); };
    FHttp->CreateHttpClient();
}

bool TActualizarEngine::TImpl::DownloadFile(const std::string& url, const std::string& fileName,
                                            std::string& explanation, std::string& errorText,
                                            const TDownloadLimits& limits) {
    const bool result = FHttp->DownloadFile(url, fileName, explanation, errorText, limits);
    FView.SetProgressPosition(0);
    return result;
}

// Before a module's files are replaced, each one's read-only attribute is
// cleared (through the installation, which puts it back on a rollback). A
// listed name takes the name of the file already there in another letter
// case (resolver, one per module); afterEach gets the listed name and the
// file it names in the programs folder.
void TActualizarEngine::TImpl::PrepareModuleFiles(
    const TModulo& modulo, const std::string& programsFolder, bool logEachFile, TNameResolver& resolver,
    TModuleInstall& install, const std::function<void(const std::string& name, const std::string& target)>& afterEach) {
    if (modulo.Codigo == "MD") {
        return;
    }
    for (const std::string& line : modulo.Archivos) {
        const std::string name = LineValue(line);
        if (logEachFile) {
            LogInfo(name + "...", false);
        }
        const std::string target = resolver.Resolve(programsFolder, name);
        install.ClearReadOnly(ToPath(target));
        if (afterEach) {
            afterEach(name, target);
        }
    }
}

// The running updater holds its own file: "LIB" replaces it by the rename,
// which leaves the running program its old file until it ends.
void TActualizarEngine::TImpl::AllowUpdater(const TModulo& modulo, const std::string& programsFolder,
                                            TModuleInstall& install) const {
    if (modulo.Codigo == "LIB" && ListsUpdater(modulo)) {
        install.AllowInUse(ToPath(TNameResolver().Resolve(programsFolder, kUpdaterFileName)));
    }
}

// A copy of the manifest or the notes beside the programs, whole or not at all.
void TActualizarEngine::TImpl::CopyBesidePrograms(const std::string& source, const std::string& sourceFolder,
                                                  const std::string& target) {
    ClearReadOnly(target);
    TStagedFile staged;
    std::string error;
    if (!staged.Open(ToPath(target), false, error)) {
        throw ENvtError(error);
    }
    CopyServerFile(ToPath(source), ToPath(sourceFolder), staged);
    TPlainReplacer().Replace(staged);
}

// The install loop both update procedures share. Each module is installed by
// installOne (which throws ENvtError when it cannot) wholly or not at all: its
// files reach the disk, its version is recorded and saved, and only then does
// it commit; a failure puts its old files back. Then the manifest and the
// release notes go beside the programs and the completion notes show. The
// modules committed before a failure stay installed and recorded. The site
// update announces the install before it opens the settings store, the LAN
// update after.
bool TActualizarEngine::TImpl::InstallModules(const std::string& sourceFolder, bool removeSources,
                                              bool announceBeforeStore,
                                              const std::function<void(const TModulo&, TModuleInstall&)>& installOne) {
    const std::string programsFolder = IncludeTrailingPathDelimiter(FProgramas);
    auto announce = [this] {
        LogInfo("", true);
        LogInfo("Instalando programas...", true);
    };
    if (announceBeforeStore) {
        announce();
    }
    // A module whose files are in place and on their way to the disk while the
    // next one is written; it commits once they are there. The disk's time is
    // then spent beside the next module's unpacking instead of after it.
    struct TSyncing {
        const TModulo* Modulo = nullptr;
        std::unique_ptr<TModuleInstall> Install;
        std::future<void> Synced; // declared after Install: waited for before the installation goes
    };
    std::optional<TxmlRegistry> store;
    std::optional<TSyncing> syncing;
    // Records and saves the syncing module's version, then it commits. When its
    // files cannot reach the disk or the save fails, the module installed after
    // it (later, not yet committed) is rolled back first, then this one.
    auto commit = [&](TModuleInstall* later) {
        TSyncing done = std::move(*syncing);
        syncing.reset();
        auto rollBack = [&] {
            if (later != nullptr) {
                later->RollBack();
            }
            done.Install->RollBack();
        };
        try {
            done.Synced.get();
        } catch (const std::exception&) {
            rollBack();
            throw;
        }
        const std::string valueName = VersionValueName(done.Modulo->Codigo);
        const std::string previous = store->ReadString(valueName);
        store->WriteString(valueName, done.Modulo->NuevaVersion);
        if (!SaveVersions(*store)) {
            // Not recorded: the module goes back to its old files, and the store to its old version.
            store->WriteString(valueName, previous);
            rollBack();
            return false;
        }
        done.Install->Finish();
        if (done.Modulo->Codigo == "LIB") {
            // Where updaters before this one moved themselves aside.
            DeleteIgnoringErrors(IncludeTrailingPathDelimiter(GetTempFolder()) + kUpdaterFileName);
        }
        return true;
    };
    try {
        store.emplace();
        store->SetRootKey(HKEY_LOCAL_MACHINE);
        store->OpenKey(FKeyPath, true);
        if (!announceBeforeStore) {
            announce();
        }
        unsigned number = 0;
        for (const TModulo& modulo : FPending) {
            LogInfo(modulo.Descripcion + "...", false);
            std::unique_ptr<TModuleInstall> install;
            try {
                install = std::make_unique<TModuleInstall>(
                    ToPath(FProgramas), TModuleCommit{FKeyPath, VersionValueName(modulo.Codigo), modulo.NuevaVersion},
                    number++);
                installOne(modulo, *install);
            } catch (const std::exception&) {
                if (install) {
                    install->RollBack();
                }
                // The module before it is whole: it stays installed and recorded.
                if (syncing) {
                    commit(nullptr);
                }
                throw;
            }
            if (syncing && !commit(install.get())) {
                return false;
            }
            TModuleInstall& started = *install;
            syncing =
                TSyncing{&modulo, std::move(install), std::async(std::launch::async, [&started] { started.Sync(); })};
        }
        if (syncing && !commit(nullptr)) {
            return false;
        }
        if (FSigned) {
            // The publication installed: an older one served again is refused from now on.
            store->WriteString("Publicacion", std::to_string(FSigned->Number()));
            if (!SaveVersions(*store)) {
                return false;
            }
        }
        for (const char* extension : {".ini", ".rtf"}) {
            CopyBesidePrograms(sourceFolder + FGrupo + extension, sourceFolder, programsFolder + FGrupo + extension);
        }
        if (removeSources) {
            DeleteIgnoringErrors(sourceFolder + FGrupo + ".ini");
            DeleteIgnoringErrors(sourceFolder + FGrupo + ".rtf");
        }
        ShowCompletionNotes();
        FOutcome = {TRunState::Updated, {}};
        return true;
    } catch (const std::exception& e) {
        LogError(Cp(kInstallFailure) + e.what());
        return false;
    }
}

// The download phase: every package into the temporary folder, with the
// progress bar shown; false after the first download that fails.
bool TActualizarEngine::TImpl::DownloadPackages() {
    // The log's two blank lines before "Descargando" set the update apart from the pending list.
    LogInfo("", true);
    LogInfo("", true);
    LogInfo("Descargando programas...", true);
    FView.RepaintNow();
    FView.ProcessMessages();
    FView.GrowWindow(26);
    FView.RepaintNow();
    TFinally shrink([this] {
        FView.GrowWindow(-26);
        FView.RepaintNow();
        FView.ProcessMessages();
    });
    const std::string tempFolder = IncludeTrailingPathDelimiter(GetTempFolder());
    for (const TModulo& modulo : FPending) {
        LogInfo(modulo.Descripcion + "...", false);
        FView.RepaintNow();
        FView.ProcessMessages();
        if (!DownloadPackage(modulo, tempFolder)) {
            return false;
        }
    }
    return true;
}

// One module's package into the temporary folder: by parts where the site
// allows it (only the entries whose files changed), whole otherwise. A whole
// download that breaks off is taken up again by the next run while the
// package on the site is the same. On a signed site each package is checked
// against the signature, a whole one hashed as it arrives, never read again.
bool TActualizarEngine::TImpl::DownloadPackage(const TModulo& modulo, const std::string& tempFolder) {
    const std::string package = modulo.Codigo + "_" + FGrupo + ".zip";
    if (FPackagesByParts && AnyFileInstalled(modulo)) {
        if (const std::optional<bool> done = FetchByParts(modulo, package, tempFolder + package)) {
            return *done;
        }
    }
    return DownloadWhole(package, tempFolder + package);
}

// A failed download found after it: the package goes, and the red line says why.
bool TActualizarEngine::TImpl::PackageRefused(const std::string& packagePath, const std::string& reason) {
    DeleteIgnoringErrors(packagePath);
    LogError(THttpTransfer::FailureExplanation() + "\r\r" + reason);
    return false;
}

// The package by parts: whether it was fetched, or nothing when it is to be downloaded whole.
std::optional<bool> TActualizarEngine::TImpl::FetchByParts(const TModulo& modulo, const std::string& package,
                                                           const std::string& packagePath) {
    std::vector<const TPublishedEntry*> signedEntries;
    if (FSigned) {
        signedEntries = FSigned->Publication().EntriesOf(package);
    }
    std::string explanation;
    std::string errorText;
    const TPartsResult parts = FetchPackageByParts(*FHttp, UrlOf(package), ToPath(packagePath), TargetFolderOf(modulo),
                                                   FSigned ? &signedEntries : nullptr, explanation, errorText);
    FView.SetProgressPosition(0);
    FTransferred.Fetched += parts.Fetched;
    switch (parts.State) {
    case TPartsState::Failed:
        LogError(explanation + "\r\r" + errorText);
        return false;
    case TPartsState::Done:
        FTransferred.WholePackages += parts.PackageSize;
        FUnchanged[modulo.Codigo] = parts.Unchanged;
        return true;
    case TPartsState::Downloaded:
        FTransferred.WholePackages += parts.PackageSize;
        if (FSigned) {
            try {
                FSigned->CheckFile(package, ToPath(packagePath));
            } catch (const std::exception& e) {
                return PackageRefused(packagePath, e.what());
            }
        }
        return true;
    case TPartsState::Whole:
        break;
    }
    return std::nullopt;
}

// The whole package, taken up where an earlier run's download broke off. On a
// signed site it is hashed on a second thread as it arrives, never read again.
bool TActualizarEngine::TImpl::DownloadWhole(const std::string& package, const std::string& packagePath) {
    std::optional<TBackgroundSha256> hash;
    if (FSigned) {
        hash.emplace();
        FHttp->OnBody = [&hash](const char* data, size_t size) { hash->Add(data, size); };
    }
    TDownloadLimits limits;
    limits.Resume = true;
    std::string explanation;
    std::string errorText;
    const bool downloaded = DownloadFile(UrlOf(package), packagePath, explanation, errorText, limits);
    FHttp->OnBody = nullptr;
    FTransferred.Fetched += FHttp->LastReceived();
    if (!downloaded) {
        LogError(explanation + "\r\r" + errorText);
        return false;
    }
    FTransferred.WholePackages += FileStatusOf(ToPath(packagePath)).Size;
    if (FSigned) {
        try {
            FSigned->CheckDigest(package, hash->Size(), hash->Final());
        } catch (const std::exception& e) {
            return PackageRefused(packagePath, e.what());
        }
    }
    return true;
}

// Before anything is touched: each target folder can be written and has room
// for the new files (a module's old files stay beside them until it commits)
// with the download margin to spare. Folders on one file system share their
// room; a size that cannot be known is left out, never guessed, and a folder
// that does not exist yet is left to the step that writes into it.
bool TActualizarEngine::TImpl::PreflightInstall(
    const std::vector<std::pair<std::string, std::optional<uint64_t>>>& needs) {
    std::map<uint64_t, std::pair<std::string, uint64_t>> byDevice; // file system -> first folder, bytes
    for (const auto& [folder, bytes] : needs) {
        const TFileStatus status = FileStatusOf(ToPath(folder));
        if (!status.IsDirectory) {
            continue;
        }
        std::string error;
        if (!CanWriteIn(ToPath(folder), error)) {
            LogError(Cp(kInstallFailure) + Cp("No se puede escribir en la carpeta \"") + folder + "\": " + error);
            return false;
        }
        auto& [first, total] = byDevice.try_emplace(status.Device, folder, 0).first->second;
        total += bytes.value_or(0);
    }
    for (const auto& [device, need] : byDevice) {
        const auto& [folder, bytes] = need;
        const std::optional<uint64_t> free = FreeSpace(ToPath(folder));
        if (free && *free < bytes + FHttpOptions.FreeSpaceMargin) {
            LogError(Cp(kInstallFailure) + Cp("No hay espacio suficiente en la carpeta \"") + folder +
                     Cp("\": se necesitan ") + std::to_string(bytes) + Cp(" bytes más ") +
                     std::to_string(FHttpOptions.FreeSpaceMargin) + Cp(" de reserva, y hay ") + std::to_string(*free) +
                     " libres.");
            return false;
        }
    }
    return true;
}

bool TActualizarEngine::TImpl::InstallFromSite() {
    if (!DownloadPackages()) {
        return false;
    }
    const std::string tempFolder = IncludeTrailingPathDelimiter(GetTempFolder());
    const std::string programsFolder = IncludeTrailingPathDelimiter(FProgramas);
    std::vector<std::pair<std::string, std::optional<uint64_t>>> needs = {{FProgramas, 0}};
    for (const TModulo& modulo : FPending) {
        needs.emplace_back(TargetFolderOf(modulo),
                           TnvtFileZipper::UnpackedSize(tempFolder + modulo.Codigo + "_" + FGrupo + ".zip"));
    }
    if (!PreflightInstall(needs)) {
        return false;
    }
    return InstallModules(tempFolder, true, true, [&](const TModulo& modulo, TModuleInstall& install) {
        TNameResolver resolver;
        PrepareModuleFiles(modulo, programsFolder, false, resolver, install, nullptr);
        AllowUpdater(modulo, programsFolder, install);
        const std::string package = tempFolder + modulo.Codigo + "_" + FGrupo + ".zip";
        const std::string target = TargetFolderOf(modulo);
        // A package that would remove the updater without bringing a new one is
        // damaged; one fetched by parts may leave out an updater already installed.
        const std::vector<std::string> required =
            modulo.Codigo == "LIB" && ListsUpdater(modulo) && !LeftOutAsInstalled(modulo.Codigo, kUpdaterFileName)
                ? std::vector<std::string>{kUpdaterFileName}
                : std::vector<std::string>{};
        std::string errorText;
        if (!FZipper->ExtractArchive(package, "", target, errorText, &install, required)) {
            throw ENvtError(errorText);
        }
        DeleteIgnoringErrors(package);
    });
}

bool TActualizarEngine::TImpl::InstallFromNetwork() {
    const std::string serverFolder = IncludeTrailingPathDelimiter(FDirRed);
    const std::string programsFolder = IncludeTrailingPathDelimiter(FProgramas);
    const bool programsFolderExists = DirectoryExists(ToPath(FProgramas));
    uint64_t bytes = 0;
    for (const TModulo& modulo : FPending) {
        for (const std::string& line : modulo.Archivos) {
            bytes += modulo.Codigo == "MD" ? 0 : FileStatusOf(ToPath(serverFolder + LineValue(line))).Size;
        }
    }
    if (!PreflightInstall({{FProgramas, bytes}})) {
        return false;
    }
    return InstallModules(serverFolder, false, false, [&](const TModulo& modulo, TModuleInstall& install) {
        TNameResolver resolver;
        TNameResolver serverNames;
        AllowUpdater(modulo, programsFolder, install);
        // Every listed file must be on the server before anything of the module is touched.
        if (modulo.Codigo != "MD") {
            for (const std::string& line : modulo.Archivos) {
                const std::string source = serverNames.Resolve(serverFolder, LineValue(line));
                if (!FileStatusOf(ToPath(source)).IsRegular) {
                    throw ENvtError("No se puede leer el archivo \"" + source +
                                    Cp("\": no está en el servidor o no es un archivo normal"));
                }
            }
        }
        PrepareModuleFiles(modulo, programsFolder, true, resolver, install,
                           [&](const std::string& name, const std::string& target) {
                               // The folders between the programs folder and the file are made as
                               // extraction makes them; the programs folder itself never is.
                               if (programsFolderExists) {
                                   install.MakeFolders(ToPath(target).parent_path());
                               }
                               // What the publisher signed is already here: nothing to read from the server.
                               if (FSigned && FSigned->AlreadyHas(name, ToPath(target))) {
                                   return;
                               }
                               install.Announce(ToPath(target));
                               TStagedFile staged;
                               std::string error;
                               if (!staged.Open(ToPath(target), false, error)) {
                                   throw ENvtError(error);
                               }
                               // On a signed server each file is hashed as it is copied and put
                               // in place only when it is the one the publisher signed.
                               TCountingHash hash;
                               CopyServerFile(ToPath(serverNames.Resolve(serverFolder, name)), ToPath(serverFolder),
                                              staged, [this, &hash](const char* data, size_t size) {
                                                  if (FSigned) {
                                                      hash.Add(data, size);
                                                  }
                                              });
                               if (FSigned) {
                                   FSigned->CheckDigest(name, hash.Size, hash.Hash.Final());
                               }
                               install.Replace(staged);
                           });
    });
}

// The new versions reach the settings file only when it is saved. A save that
// fails (a full disk, a folder the user may not write to) would leave them
// unrecorded behind the success notes, so the user is told. A file marked
// read-only is left as the suite leaves it, without a word.
bool TActualizarEngine::TImpl::SaveVersions(TxmlRegistry& store) {
    std::string error;
    if (store.Save(error) || IsReadOnly(SuiteSettingsPath())) {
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
    : FImpl(std::make_unique<TImpl>(view, std::move(httpOptions))) {}

TActualizarEngine::~TActualizarEngine() = default;

void TActualizarEngine::FormCreate(const std::optional<std::string>& group) {
    TImpl& d = *FImpl;
    if (!group) {
        const std::string message = Cp("No se especificó el parámetro del grupo de programas.");
        d.FOutcome = {TRunState::Failed, message};
        d.FView.ShowErrorDialog(message);
        d.FView.RequestTerminate();
        return;
    }
    d.FView.SetCaption("Actualizar programas Norvanta " + *group);
    d.FZipper = std::make_unique<TnvtFileZipper>();
    d.CreateHttpClient();
    d.FKeyPath = Cp("\\Software\\Norvanta\\Instalación\\") + *group;
    if (d.ReadInstallationRecord(*group) && d.LockAndRecover()) {
        d.ReadManifest();
    }
    // Nothing more will be installed in this run: another updater may start.
    if (d.FOutcome.State != TRunState::Pending) {
        d.FLock.Close();
    }
}

void TActualizarEngine::btnActualizarOnClick() {
    TImpl& d = *FImpl;
    d.FView.SetState(TUpdaterState::Running);
    d.FView.GiveFocus(TFocusTarget::Log);
    d.FView.RepaintNow();
    d.FView.ProcessMessages();
    // The suite's pause: the disabled buttons and the focus move show before the work blocks the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TFinally closeOnly([&d] {
        d.FLock.Close();
        d.FView.SetState(TUpdaterState::Final);
        d.FView.GiveFocus(TFocusTarget::CancelButton);
    });
    if (const std::optional<std::string> missing = d.MissingFolderValue()) {
        d.LogError(*missing);
        return;
    }
    const bool installed = d.FRed == "S" ? d.InstallFromNetwork() : d.InstallFromSite();
    if (!installed && d.FOutcome.State != TRunState::Failed) {
        d.FOutcome = {TRunState::Failed, {}};
    }
}

void TActualizarEngine::FetchWholePackages() {
    FImpl->FPackagesByParts = false;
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
    // A red line that ends nothing: the buttons keep their state and the run its outcome.
    d.AddLogLine(Cp("No fue posible presentar las mejoras de los programas Norvanta.\r") +
                     Cp(d.FRed == "N" ? "No se pudo leer la información de instalación del sitio Norvanta."
                                      : "No se pudo leer la información de instalación del servidor de programas "
                                        "Norvanta de su red local."),
                 true, kLogRed);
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

TRunOutcome TActualizarEngine::Outcome() const {
    return FImpl->FOutcome;
}

TTransferFigures TActualizarEngine::Transferred() const {
    return FImpl->FTransferred;
}

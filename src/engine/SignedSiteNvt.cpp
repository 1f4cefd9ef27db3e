// SPDX-License-Identifier: MIT
#include "SignedSiteNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"

// The key list is parsed once here and kept in FKeys for every later Check, which hands it to
// ReadSignedPublication.
TSignedSite::TSignedSite(const std::string& clavePublica) : FKeys(ParsePublicKeyList(clavePublica)) {}

void TSignedSite::Check(const std::filesystem::path& signatureFile, const std::string& group,
                        const std::string& lastNumber, std::chrono::system_clock::time_point now) {
    std::string error;
    TFileHandle file = OpenRegularFileRead(signatureFile, TShareMode::ReadOnly, error);
    std::string bytes;
    // The fourth argument bounds the read at 64 MiB (64 * 1024 * 1024 bytes). Either call may fill
    // error, and the thrown message appends whatever text it left.
    if (!file.IsOpen() || !ReadToEnd(file.Fd(), bytes, error, 64 * 1024 * 1024)) {
        throw ENvtError(Cp("No se puede leer el archivo de firma: ") + error);
    }
    // FPublication is replaced before the group, number and expiry tests, so after one of them
    // throws, Publication() and Number() still report the rejected file.
    FPublication = ReadSignedPublication(bytes, FKeys);
    // The group must match by name, ignoring ASCII letter case.
    if (!SameTextAscii(FPublication.Grupo, group)) {
        throw ENvtError(Cp("La firma es de otro grupo de programas (\"") + FPublication.Grupo + Cp("\"), no de \"") +
                        group + "\".");
    }
    // Characters that are not digits are skipped rather than rejected, so "12a3" reads as 123. An
    // empty or digit-free lastNumber gives 0, which lets any publication through.
    uint64_t last = 0;
    for (const char c : lastNumber) {
        last = c >= '0' && c <= '9' ? last * 10 + static_cast<uint64_t>(c - '0') : last;
    }
    // An equal number passes, so the publication already installed can be checked again; only a
    // lower number is refused.
    if (FPublication.Numero < last) {
        throw ENvtError(Cp("El sitio ofrece la publicación ") + std::to_string(FPublication.Numero) +
                        Cp(", anterior a la ") + std::to_string(last) +
                        Cp(" que ya se instaló en este equipo; se rechaza para no volver a una versión anterior."));
    }
    // A publication with no expiry is never refused here. The comparison is strict, so at the
    // exact expiry instant it is still accepted.
    if (FPublication.Vence && now > *FPublication.Vence) {
        throw ENvtError(Cp("El sitio ofrece una publicación que venció el ") + FormatUtc(*FPublication.Vence) +
                        Cp(": quien la sirve no tiene la publicación vigente. Avise al administrador de la red."));
    }
}

// Every per-file check goes through this lookup, so a name the signature does not list throws
// before any size or digest is compared.
const TPublishedFile& TSignedSite::Signed(const std::string& name) const {
    const TPublishedFile* file = FPublication.FindFile(name);
    if (file == nullptr) {
        throw ENvtError(Cp("El archivo \"") + name + Cp("\" no está en la firma de la publicación."));
    }
    return *file;
}

void TSignedSite::CheckDigest(const std::string& name, uint64_t size, const TSha256Digest& digest) const {
    const TPublishedFile& file = Signed(name);
    // Both the size and the SHA-256 digest must match; either mismatch throws the same message.
    if (file.Size != size || file.Sha256 != digest) {
        throw ENvtError(Cp("El archivo \"") + name +
                        Cp("\" no es el que firmó el editor (su tamaño o su resumen SHA-256 no coinciden)."));
    }
}

// The file is hashed as it now lies on disk, and the result is then judged exactly as CheckDigest
// judges bytes hashed on their way.
void TSignedSite::CheckFile(const std::string& name, const std::filesystem::path& path) const {
    const TFileDigest digest = DigestOfFile(path);
    CheckDigest(name, digest.Size, digest.Sha256);
}

bool TSignedSite::AlreadyHas(const std::string& name, const std::filesystem::path& local) const {
    // A local copy that cannot be read is not the signed one: the server's replaces it.
    const TPublishedFile& file = Signed(name);
    // An unsigned name still throws through Signed; only the local side can turn the answer into
    // false.
    return FileHasDigest(local, file.Size, file.Sha256);
}

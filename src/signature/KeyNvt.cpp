// SPDX-License-Identifier: MIT
#include "KeyNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

// Deleters that let each libcrypto object be freed on every path out of a function, including the
// ENvtError thrown by CryptoFailure.
struct TPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct TBioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using TPkeyPtr = std::unique_ptr<EVP_PKEY, TPkeyFree>;
using TMdCtxPtr = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
using TBioPtr = std::unique_ptr<BIO, TBioFree>;

// Raw Ed25519 sizes. Each call that gets bytes from libcrypto checks the returned length against
// these, not just the return code.
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// Every libcrypto failure becomes an ENvtError naming the libcrypto function that failed, so
// callers only ever catch one type.
[[noreturn]] void CryptoFailure(const char* what) {
    throw ENvtError(std::string("Ed25519: ") + what + " ha fallado en libcrypto");
}

// Only the 32-byte seed is kept in TPrivateKey. Each operation rebuilds a libcrypto key from it
// here, and the TPkeyPtr frees that key when the operation ends.
TPkeyPtr PrivateKeyOf(const std::array<uint8_t, 32>& seed) {
    TPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) {
        CryptoFailure("EVP_PKEY_new_raw_private_key");
    }
    return key;
}

// The seed of an Ed25519 private key held by libcrypto.
std::array<uint8_t, 32> SeedOf(EVP_PKEY* key) {
    std::array<uint8_t, 32> seed{};
    // The length is passed in as the buffer size and comes back as the number of bytes written.
    // Anything but exactly 32 is treated as a failure.
    size_t length = seed.size();
    if (EVP_PKEY_get_raw_private_key(key, seed.data(), &length) != 1 || length != seed.size()) {
        CryptoFailure("EVP_PKEY_get_raw_private_key");
    }
    return seed;
}

// Cuts long text to its first 60 characters plus "..." before quoting it for an error message. A
// 100-character pasted value therefore shows 60 characters and the dots.
std::string Shown(std::string_view text) {
    constexpr size_t kShown = 60;
    return Quoted(text.size() > kShown ? std::string(text.substr(0, kShown)) + "..." : std::string(text));
}

} // namespace

TPrivateKey::~TPrivateKey() {
    // OPENSSL_cleanse wipes the seed in a way the compiler may not drop as a dead store. Each copy
    // made by the defaulted copy operations wipes its own bytes.
    OPENSSL_cleanse(FSeed.data(), FSeed.size());
}

TPrivateKey TPrivateKey::Generate() {
    // The generated key object is used only to pull out its seed. It is freed when this function
    // returns.
    TPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        CryptoFailure("EVP_PKEY_Q_keygen");
    }
    TPrivateKey result;
    result.FSeed = SeedOf(key.get());
    return result;
}

TPrivateKey TPrivateKey::Load(const std::filesystem::path& path) {
    const std::string name = Quoted(FromPath(path));
    std::string error;
    const TFileHandle file = OpenFileRead(path, TShareMode::ReadOnly, error);
    std::string pem;
    // A failed open and a failed read give the same message, with the text that OpenFileRead or
    // ReadToEnd put in error. 64 * 1024 is the limit passed to ReadToEnd.
    if (!file.IsOpen() || !ReadToEnd(file.Fd(), pem, error, 64 * 1024)) {
        throw ENvtError(Cp("No se puede leer la clave privada ") + name + ": " + error);
    }
    // A read-only memory BIO over the string's own buffer, so pem must outlive bio, which it does
    // here.
    TBioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        CryptoFailure("BIO_new_mem_buf");
    }
    TPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // The PEM text is wiped before the result is checked, so the secret leaves the string whether
    // or not it parsed.
    OPENSSL_cleanse(pem.data(), pem.size());
    // A file that does not parse and a valid key of another algorithm get the same refusal.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        throw ENvtError(Cp("El archivo ") + name + Cp(" no tiene una clave privada Ed25519 en formato PEM"));
    }
    TPrivateKey result;
    result.FSeed = SeedOf(key.get());
    return result;
}

void TPrivateKey::Save(const std::filesystem::path& path) const {
    const std::string name = Quoted(FromPath(path));
    // The existence check comes before any key material is encoded, so an existing path is refused
    // without touching libcrypto.
    if (FileStatusOf(path, false).Exists) {
        throw ENvtError(Cp("El archivo ") + name + Cp(" ya existe; una clave privada nunca se sustituye"));
    }
    const TPkeyPtr key = PrivateKeyOf(FSeed);
    // A secure-heap memory BIO keeps the PEM text out of ordinary heap memory. data points into
    // the BIO's buffer and is only valid while bio lives.
    TBioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        CryptoFailure("PEM_write_bio_PrivateKey");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::string error;
    TFileHandle file = CreateFileWrite(path, error, 0600);
    if (!file.IsOpen()) {
        throw ENvtError(error);
    }
    if (!WriteAll(file.Fd(), data, static_cast<size_t>(size), &error) || !file.Close(&error)) {
        // A failed write or close removes the partial file. Otherwise a truncated key would
        // remain, and the existence check would block the next Save.
        DeleteFileNvt(path);
        throw ENvtError("No se pudo escribir la clave privada " + name + ": " + error);
    }
}

std::string TPrivateKey::PublicKeyText() const {
    const TPkeyPtr key = PrivateKeyOf(FSeed);
    std::string raw(kKeySize, '\0');
    size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != kKeySize) {
        CryptoFailure("EVP_PKEY_get_raw_public_key");
    }
    // The public key is derived from the seed on each call and returned as the prefix plus 44
    // base64 characters, 52 characters in all.
    return kPublicKeyPrefix + EncodeBase64(raw);
}

std::string TPrivateKey::Sign(std::string_view message) const {
    const TPkeyPtr key = PrivateKeyOf(FSeed);
    const TMdCtxPtr ctx(EVP_MD_CTX_new());
    std::string signature(kSignatureSize, '\0');
    size_t length = signature.size();
    // Ed25519 signs in one shot. The digest argument of EVP_DigestSignInit is null, and the whole
    // message goes to a single EVP_DigestSign call, with no update steps.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != kSignatureSize) {
        CryptoFailure("EVP_DigestSign");
    }
    return signature;
}

std::array<uint8_t, 32> ParsePublicKey(std::string_view text) {
    const std::string trimmed = TrimBlanks(text);
    const std::string_view prefix = kPublicKeyPrefix;
    const auto refuse = [&](const std::string& why) {
        throw ENvtError(Cp("La clave pública ") + Shown(trimmed) + Cp(" no es válida: ") + why);
    };
    // The prefix is compared with SameTextAscii on the trimmed text. Error messages quote the
    // trimmed text, shortened by Shown.
    if (trimmed.size() < prefix.size() || !SameTextAscii(std::string_view(trimmed).substr(0, prefix.size()), prefix)) {
        refuse(Cp("debe empezar por «ed25519:»"));
    }
    std::string raw;
    // DecodeBase64 accepts only canonical base64. Each key therefore has one spelling after the
    // prefix.
    if (!DecodeBase64(std::string_view(trimmed).substr(prefix.size()), raw)) {
        refuse(Cp("tras «ed25519:» debe venir texto en base64"));
    }
    if (raw.size() != kKeySize) {
        refuse("debe tener 32 bytes y tiene " + std::to_string(raw.size()));
    }
    std::array<uint8_t, 32> key{};
    std::copy(raw.begin(), raw.end(), key.begin());
    return key;
}

std::vector<std::string> ParsePublicKeyList(std::string_view value) {
    std::vector<std::string> keys;
    size_t start = 0;
    for (;;) {
        // When no comma remains, find gives npos, and substr with npos as its length takes the
        // rest of the value.
        const size_t comma = value.find(',', start);
        const std::string item =
            TrimBlanks(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
        // Catches an empty value as well as the empty item in "KEY," or ",KEY".
        if (item.empty()) {
            throw ENvtError(Cp("El valor ClavePublica ") + Shown(value) +
                            Cp(" no es válido: debe tener una clave pública, o dos separadas por una coma"));
        }
        // Used only to throw on a bad key. The trimmed text, not the 32 bytes, is what the list
        // keeps.
        ParsePublicKey(item);
        keys.push_back(item);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    // The count is checked only after every item has been parsed. In a list of three, a bad item
    // is reported before the count.
    if (keys.size() > 2) {
        throw ENvtError(Cp("El valor ClavePublica tiene ") + std::to_string(keys.size()) +
                        Cp(" claves; admite una, o dos mientras se cambia de clave"));
    }
    return keys;
}

bool VerifySignature(std::string_view publicKeyText, std::string_view message, std::string_view signature) {
    std::array<uint8_t, 32> raw{};
    try {
        // An invalid key answers false instead of throwing. After this point only a libcrypto
        // allocation failure can throw.
        raw = ParsePublicKey(publicKeyText);
    } catch (const ENvtError&) {
        return false;
    }
    // A signature of the wrong length is refused before libcrypto sees it.
    if (signature.size() != kSignatureSize) {
        return false;
    }
    const TPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    const TMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx) {
        CryptoFailure("EVP_PKEY_new_raw_public_key");
    }
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string EncodeBase64(std::string_view bytes) {
    // Base64 gives 4 characters per 3-byte group, rounded up, plus 1 for the NUL that
    // EVP_EncodeBlock writes. For 32 bytes the buffer is 4 * 11 + 1 = 45, and the returned length
    // is 44.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

bool DecodeBase64(std::string_view text, std::string& bytes) {
    // The size limit is 1 MiB of text. Whole 4-character groups are required because
    // EVP_DecodeBlock works on them.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 1024 * 1024) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // '=' is allowed only in the last two places. Anything else outside the alphabet is
        // refused before decoding.
        if (!alphabet && !(c == '=' && i + 2 >= text.size())) {
            return false;
        }
    }
    // EVP_DecodeBlock always yields 3 bytes per group, counting padding as zero bytes. It returns
    // a negative length on bad input.
    std::string decoded(text.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) {
        return false;
    }
    // Subtracts one byte per trailing '='. For 44 characters ending in one '=', the decoded length
    // is 33, and 33 - 1 gives the 32 bytes of a key.
    const size_t padding = (text.back() == '=' ? 1 : 0) + (text[text.size() - 2] == '=' ? 1 : 0);
    decoded.resize(static_cast<size_t>(length) - padding);
    // Only the one text that encodes these bytes is accepted, so a signed line has one spelling.
    if (EncodeBase64(decoded) != text) {
        return false;
    }
    bytes = std::move(decoded);
    return true;
}

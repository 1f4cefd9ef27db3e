// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Ed25519 keys of the publisher of an update site, through libcrypto.
//
// The public key travels as one line of text: "ed25519:" followed by the
// standard base64 (with padding) of its 32 raw bytes, 52 characters in all.
// The private key is kept in a PEM file (PKCS#8, "BEGIN PRIVATE KEY", as
// `openssl genpkey -algorithm ed25519` writes it), readable by its owner only.

constexpr const char* kPublicKeyPrefix = "ed25519:";

// A private key. Its bytes are wiped when the object goes.
class TPrivateKey final {
public:
    // A new key from the system's random source; throws ENvtError when libcrypto fails.
    static TPrivateKey Generate();
    // Reads a PEM file; throws ENvtError naming the file when it cannot be read or
    // holds no Ed25519 private key.
    static TPrivateKey Load(const std::filesystem::path& path);

    TPrivateKey(const TPrivateKey& other) = default;
    TPrivateKey& operator=(const TPrivateKey& other) = default;
    ~TPrivateKey();

    // Writes the key as a new PEM file with mode 0600; an existing file is never
    // replaced. Throws ENvtError naming the file when it cannot.
    void Save(const std::filesystem::path& path) const;
    // The public key as its line of text ("ed25519:...").
    std::string PublicKeyText() const;
    // The 64-byte Ed25519 signature of the message.
    std::string Sign(std::string_view message) const;

private:
    TPrivateKey() = default;
    std::array<uint8_t, 32> FSeed{};
};

// The 32 raw bytes of a public key's line of text (blanks around it ignored).
// Throws ENvtError with a Spanish sentence naming the text when it is not one.
std::array<uint8_t, 32> ParsePublicKey(std::string_view text);

// The keys of the installation record's value "ClavePublica": one key, or two
// separated by a comma while the publisher changes keys ("KEY" or "KEY1,KEY2",
// blanks around each ignored). Each key is checked as ParsePublicKey does; an
// empty value, an empty item or more than two keys throw ENvtError.
std::vector<std::string> ParsePublicKeyList(std::string_view value);

// Whether signature is the Ed25519 signature of message by the key given as
// its line of text. A key that is not valid answers false (check it first
// with ParsePublicKey to tell the user why).
bool VerifySignature(std::string_view publicKeyText, std::string_view message, std::string_view signature);

// Standard base64 with padding, and back: false for anything but canonical base64.
std::string EncodeBase64(std::string_view bytes);
bool DecodeBase64(std::string_view text, std::string& bytes);

// SPDX-License-Identifier: MIT
#include "KeyNvt.h"

#include "ErrorText.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

TEST(KeyNvt, SavedKeyIsOwnerOnlyLoadsBackAndIsNeverReplaced) {
    TTempDir dir;
    const auto path = dir.Path() / "editor.pem";
    const TPrivateKey key = TPrivateKey::Generate();
    key.Save(path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadWholeFile(path).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    const TPrivateKey loaded = TPrivateKey::Load(path);
    EXPECT_EQ(loaded.PublicKeyText(), key.PublicKeyText());
    EXPECT_TRUE(VerifySignature(key.PublicKeyText(), "mensaje", loaded.Sign("mensaje")));

    const std::string before = ReadWholeFile(path);
    EXPECT_NE(ErrorTextOf([&] { TPrivateKey::Generate().Save(path); }).find("ya existe"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(path), before);

    WriteWholeFile(dir.Path() / "otra.txt", "no es una clave\n");
    EXPECT_NE(ErrorTextOf([&] { TPrivateKey::Load(dir.Path() / "otra.txt"); }).find("otra.txt"), std::string::npos);
    EXPECT_NE(ErrorTextOf([&] { TPrivateKey::Load(dir.Path() / "falta.pem"); }).find("falta.pem"), std::string::npos);
}

TEST(KeyNvt, SignatureVerifiesOnlyTheSameMessageWithTheSameKey) {
    const TPrivateKey key = TPrivateKey::Generate();
    const TPrivateKey other = TPrivateKey::Generate();
    const std::string publicKey = key.PublicKeyText();
    EXPECT_EQ(publicKey.rfind("ed25519:", 0), 0u);
    EXPECT_EQ(publicKey.size(), 52u);
    EXPECT_NE(publicKey, other.PublicKeyText());

    const std::string signature = key.Sign("Grupo=ABC");
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(VerifySignature(publicKey, "Grupo=ABC", signature));
    EXPECT_TRUE(VerifySignature("  " + publicKey + " ", "Grupo=ABC", signature));
    EXPECT_FALSE(VerifySignature(publicKey, "Grupo=ABD", signature));
    EXPECT_FALSE(VerifySignature(other.PublicKeyText(), "Grupo=ABC", signature));
    EXPECT_FALSE(VerifySignature(publicKey, "Grupo=ABC", signature.substr(1)));
    EXPECT_FALSE(VerifySignature("ed25519:AAAA", "Grupo=ABC", signature));
}

TEST(KeyNvt, PublicKeyTextsAndTheRecordValue) {
    const std::string a = TPrivateKey::Generate().PublicKeyText();
    const std::string b = TPrivateKey::Generate().PublicKeyText();
    struct Case {
        std::string value;
        std::vector<std::string> keys; // empty: refused
        const char* reason;            // part of the refusal
    };
    const std::string body = a.substr(8);
    const Case cases[] = {
        {a, {a}, ""},
        {" " + a + " , " + b + " ", {a, b}, ""},
        {"", {}, "ClavePublica"},
        {a + ",", {}, "ClavePublica"},
        {a + "," + b + "," + a, {}, "3 claves"},
        {body, {}, "debe empezar por"},
        {"ed25519:" + body.substr(0, 41), {}, "base64"},
        {"ed25519:" + body.substr(0, 40), {}, "32 bytes y tiene 30"},
        {"ed25519:" + body.substr(0, 42) + "!", {}, "base64"},
        {"ed25519:AAAA", {}, "32 bytes"},
        {a + ",rsa:AAAA", {}, "rsa:AAAA"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> keys;
        const std::string error = ErrorTextOf([&] { keys = ParsePublicKeyList(c.value); });
        if (c.keys.empty()) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.value << ": " << error;
        } else {
            EXPECT_EQ(error, "") << c.value;
            EXPECT_EQ(keys, c.keys) << c.value;
        }
    }
}

TEST(KeyNvt, Base64IsStandardAndCanonical) {
    std::string bytes;
    for (const std::string raw : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        const std::string text = EncodeBase64(raw);
        if (raw.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        ASSERT_TRUE(DecodeBase64(text, bytes)) << text;
        EXPECT_EQ(bytes, raw);
    }
    EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
    for (const char* bad : {"Zm8", "Zm9=", "Z=8=", "Zm 8", "Zm8=Zm8="}) {
        EXPECT_FALSE(DecodeBase64(bad, bytes)) << bad;
    }
}

// SPDX-License-Identifier: MIT
#include "PublicationNvt.h"

#include "ErrorText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono;

TPublication Sample() {
    TPublication p;
    p.Grupo = "ABC";
    p.Numero = 20240517103000;
    p.Vence = sys_days(year(2024) / 8 / 15) + hours(10) + minutes(30);
    p.Archivos = {{"ABC.ini", 120, TSha256::Of("ini")},
                  {"ABC.rtf", 30, TSha256::Of("rtf")},
                  {"LIB_ABC.zip", 4000, TSha256::Of("zip")},
                  {"MD_ABC.zip", 500, TSha256::Of("md")}};
    p.Entradas = {{"LIB_ABC.zip", "Actualizar.exe", 9000, TSha256::Of("exe")},
                  {"LIB_ABC.zip", "Ayuda/Año 2024.hlp", 77, TSha256::Of("hlp")},
                  {"MD_ABC.zip", "dic.dat", 12, TSha256::Of("dat")}};
    return p;
}

// A file signed by key whose lines are exactly those given.
std::string SignedLines(const std::string& lines, const TPrivateKey& key) {
    return lines + "Firma=" + EncodeBase64(key.Sign(lines)) + "\r\n";
}

} // namespace

class PublicationNvt : public ::testing::Test {
protected:
    TPrivateKey FKey = TPrivateKey::Generate();
    TPrivateKey FOther = TPrivateKey::Generate();
};

TEST_F(PublicationNvt, RoundTripsEveryItem) {
    const TPublication sample = Sample();
    const std::string file = WritePublication(sample, FKey);
    EXPECT_EQ(file.rfind("NVT-FIRMA 1\r\nGrupo=ABC\r\nNumero=20240517103000\r\nVence=2024-08-15T10:30:00Z\r\n", 0), 0u)
        << file;
    const TPublication read = ReadSignedPublication(file, {FKey.PublicKeyText()});
    EXPECT_EQ(read.Grupo, "ABC");
    EXPECT_EQ(read.Numero, sample.Numero);
    EXPECT_EQ(read.Vence, sample.Vence);
    EXPECT_EQ(read.SignedBy, FKey.PublicKeyText());
    ASSERT_EQ(read.Archivos.size(), sample.Archivos.size());
    for (size_t i = 0; i < read.Archivos.size(); ++i) {
        EXPECT_EQ(read.Archivos[i].Name, sample.Archivos[i].Name);
        EXPECT_EQ(read.Archivos[i].Size, sample.Archivos[i].Size);
        EXPECT_EQ(read.Archivos[i].Sha256, sample.Archivos[i].Sha256);
    }
    ASSERT_EQ(read.Entradas.size(), sample.Entradas.size());
    EXPECT_EQ(read.Entradas[1].Package, "LIB_ABC.zip");
    EXPECT_EQ(read.Entradas[1].Name, "Ayuda/Año 2024.hlp");
    EXPECT_EQ(read.Entradas[1].Size, 77u);
    EXPECT_EQ(read.Entradas[1].Sha256, TSha256::Of("hlp"));

    TPublication noExpiry = sample;
    noExpiry.Vence.reset();
    EXPECT_FALSE(ReadSignedPublication(WritePublication(noExpiry, FKey), {FKey.PublicKeyText()}).Vence);
}

TEST_F(PublicationNvt, LooksFilesAndEntriesUpWithoutRegardToCase) {
    const TPublication p = Sample();
    ASSERT_NE(p.FindFile("lib_abc.ZIP"), nullptr);
    EXPECT_EQ(p.FindFile("lib_abc.ZIP")->Size, 4000u);
    EXPECT_EQ(p.FindFile("LIB_ABC"), nullptr);
    const auto entries = p.EntriesOf("Lib_Abc.zip");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->Name, "Actualizar.exe");
    EXPECT_EQ(entries[1]->Name, "Ayuda/Año 2024.hlp");
    EXPECT_TRUE(p.EntriesOf("XV_ABC.zip").empty());
}

TEST_F(PublicationNvt, RefusesAFileWithAnyByteChanged) {
    const std::string file = WritePublication(Sample(), FKey);
    for (size_t i = 0; i < file.size(); ++i) {
        std::string changed = file;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_NE(ErrorTextOf([&] { ReadSignedPublication(changed, {FKey.PublicKeyText()}); }), "") << "byte " << i;
    }
    EXPECT_NE(ErrorTextOf([&] { ReadSignedPublication(file.substr(0, file.size() - 10), {FKey.PublicKeyText()}); }),
              "");
    const size_t firma = file.rfind("Firma=");
    EXPECT_NE(ErrorTextOf([&] {
                  ReadSignedPublication(file.substr(0, firma) + "Archivo=1 " + std::string(64, '0') + " x\r\n" +
                                            file.substr(firma),
                                        {FKey.PublicKeyText()});
              }),
              "");
}

TEST_F(PublicationNvt, AcceptsAnyOfTwoKeysAndNamesTheOtherSigner) {
    const std::string byKey = WritePublication(Sample(), FKey);
    const std::string byOther = WritePublication(Sample(), FOther);
    const std::vector<std::string> both = {FKey.PublicKeyText(), FOther.PublicKeyText()};
    EXPECT_EQ(ReadSignedPublication(byKey, both).SignedBy, FKey.PublicKeyText());
    EXPECT_EQ(ReadSignedPublication(byOther, both).SignedBy, FOther.PublicKeyText());

    const std::string error = ErrorTextOf([&] { ReadSignedPublication(byOther, {FKey.PublicKeyText()}); });
    EXPECT_NE(error.find("firmada con otra clave"), std::string::npos) << error;
    EXPECT_NE(error.find(FOther.PublicKeyText()), std::string::npos) << error;

    // The signer's line names the right key, but the signature is another's.
    std::string forged = byKey;
    const size_t firma = forged.rfind("Firma=");
    forged = forged.substr(0, firma) + byOther.substr(byOther.rfind("Firma="));
    EXPECT_NE(ErrorTextOf([&] { ReadSignedPublication(forged, {FKey.PublicKeyText()}); }).find("no es válida"),
              std::string::npos);
}

TEST_F(PublicationNvt, RefusesOtherFormatsAndMalformedLinesWithTheirReason) {
    const std::string head = "NVT-FIRMA 1\r\nGrupo=ABC\r\nNumero=7\r\nClave=" + FKey.PublicKeyText() + "\r\n";
    const std::string digest = DigestToHex(TSha256::Of("x"));
    struct Case {
        std::string file;
        const char* reason;
    };
    const Case cases[] = {
        {SignedLines("NVT-FIRMA 2\r\n" + head.substr(13), FKey), "NVT-FIRMA 2"},
        {SignedLines("NVT-FIRMA 2\r\n" + head.substr(13), FKey), "más reciente"},
        {SignedLines("FIRMA 1\r\n" + head.substr(13), FKey), "No es un archivo de firma"},
        {"", "No es un archivo de firma"},
        {head, "no está firmado"},
        {head + "Firma=@@@@\r\n", "línea 5"},
        {SignedLines("NVT-FIRMA 1\r\nNumero=7\r\nGrupo=ABC\r\n", FKey), "línea 2"},
        {SignedLines("NVT-FIRMA 1\r\nGrupo=ABC\r\nNumero=-7\r\nClave=x\r\n", FKey), "línea 3"},
        {SignedLines("NVT-FIRMA 1\r\nGrupo=ABC\r\nNumero=7\r\nVence=2024-02-30T00:00:00Z\r\n", FKey), "línea 4"},
        {SignedLines(head + "Archivo=12 " + digest + "\r\n", FKey), "línea 5"},
        {SignedLines(head + "Archivo=1x2 " + digest + " a.exe\r\n", FKey), "tamaño"},
        {SignedLines(head + "Archivo=12 " + digest.substr(1) + " a.exe\r\n", FKey), "SHA-256"},
        {SignedLines(head + "Entrada=12 " + digest + " LIB_ABC.zip\r\n", FKey), "línea 5"},
        {SignedLines(head + "Entrada=12 " + digest + " A|b\r\nArchivo=12 " + digest + " a\r\n", FKey), "línea 6"},
        {SignedLines(head + "\r\n", FKey), "línea 5"},
    };
    for (const Case& c : cases) {
        const std::string error = ErrorTextOf([&] { ReadSignedPublication(c.file, {FKey.PublicKeyText()}); });
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << "\n→ " << error;
    }
    // A well-formed file signed the same way is accepted, so the cases above fail for their line alone.
    EXPECT_EQ(
        ReadSignedPublication(SignedLines(head + "Archivo=12 " + digest + " a b.exe\r\n", FKey), {FKey.PublicKeyText()})
            .Archivos[0]
            .Name,
        "a b.exe");
}

TEST_F(PublicationNvt, RefusesToWriteWhatTheFormatCannotHold) {
    for (const auto& change : std::vector<void (*)(TPublication&)>{
             [](TPublication& p) { p.Grupo = ""; },
             [](TPublication& p) { p.Archivos[0].Name = "a\r\nFirma=x"; },
             [](TPublication& p) { p.Entradas[0].Package = "A|B.zip"; },
             [](TPublication& p) { p.Entradas[0].Name = ""; },
         }) {
        TPublication p = Sample();
        change(p);
        EXPECT_NE(ErrorTextOf([&] { WritePublication(p, FKey); }).find("No se puede firmar"), std::string::npos);
    }
}

TEST(PublicationTimes, NumberAndExpiryTexts) {
    const sys_seconds moment = sys_days(year(2024) / 2 / 29) + hours(23) + minutes(5) + seconds(9);
    EXPECT_EQ(PublicationNumberOf(moment), 20240229230509u);
    EXPECT_EQ(FormatUtc(moment), "2024-02-29T23:05:09Z");
    sys_seconds back;
    ASSERT_TRUE(ParseUtc("2024-02-29T23:05:09Z", back));
    EXPECT_EQ(back, moment);
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                            "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-1-01T00:00:00Z"}) {
        EXPECT_FALSE(ParseUtc(bad, back)) << bad;
    }
}

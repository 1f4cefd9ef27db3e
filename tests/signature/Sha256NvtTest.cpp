// SPDX-License-Identifier: MIT
#include "Sha256Nvt.h"

#include "ErrorNvt.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

TEST(Sha256Nvt, MatchesTheStandardVectorsWholeAndInPieces) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    TSha256 hasher;
    for (const Case& c : cases) {
        EXPECT_EQ(DigestToHex(TSha256::Of(c.input)), c.hex);
        // Uneven pieces, and the same hasher again after each Final.
        for (size_t at = 0; at < c.input.size();) {
            const size_t piece = std::min<size_t>(c.input.size() - at, 1 + at % 997);
            hasher.Update(c.input.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(DigestToHex(hasher.Final()), c.hex);
    }
}

// The hasher on a second thread gives the digest of the bytes in the order
// given, whatever the pieces: empty, within a block, across block boundaries
// and more blocks than it keeps at once (its blocks are 1 MiB, four of them).
TEST(Sha256Nvt, HashesOnASecondThreadInTheOrderGiven) {
    std::string bytes(9 * 1024 * 1024 + 12345, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) {
        bytes[k] = static_cast<char>((k * 2654435761u) >> 13);
    }
    for (const size_t size : {size_t(0), size_t(1), size_t(1024 * 1024), bytes.size()}) {
        SCOPED_TRACE(size);
        const std::string input = bytes.substr(0, size);
        TBackgroundSha256 hasher;
        for (size_t at = 0; at < input.size();) {
            const size_t piece = std::min<size_t>(input.size() - at, 1 + (at * 7919) % 300000);
            hasher.Add(input.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(hasher.Size(), input.size());
        EXPECT_EQ(DigestToHex(hasher.Final()), DigestToHex(TSha256::Of(input)));
    }
    TBackgroundSha256 dropped; // ended without Final: its thread ends too
    dropped.Add(bytes.data(), 3 * 1024 * 1024);
}

TEST(Sha256Nvt, HexRoundTripsAndRefusesWhatIsNotADigest) {
    const TSha256Digest digest = TSha256::Of("abc");
    TSha256Digest back{};
    ASSERT_TRUE(DigestFromHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", back));
    EXPECT_EQ(back, digest);
    for (const char* bad : {"", "ba7816", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a",
                            "ga7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}) {
        EXPECT_FALSE(DigestFromHex(bad, back)) << bad;
    }
}

TEST(Sha256Nvt, DigestsAFileAndNamesOneThatIsMissing) {
    TTempDir dir;
    const std::string content(3 * 1024 * 1024 + 17, 'x');
    WriteWholeFile(dir.Path() / "a.bin", content);
    const TFileDigest digest = DigestOfFile(dir.Path() / "a.bin");
    EXPECT_EQ(digest.Size, content.size());
    EXPECT_EQ(digest.Sha256, TSha256::Of(content));
    try {
        DigestOfFile(dir.Path() / "falta.bin");
        FAIL() << "a missing file was digested";
    } catch (const ENvtError& e) {
        EXPECT_NE(std::string(e.what()).find("falta.bin"), std::string::npos) << e.what();
    }
}

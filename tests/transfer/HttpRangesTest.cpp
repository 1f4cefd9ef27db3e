// SPDX-License-Identifier: MIT
// Parts of remote files, and downloads that go on where an earlier one broke off.
#include "Cp1252.h"
#include "HttpNvt.h"
#include "HttpTestServer.h"
#include "PlatformNvt.h"
#include "TempDir.h"
#include "TransferEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

using ::testing::HasSubstr;

namespace {

// The range tests work in 10000 bytes. "/wrong.zip" and the Content-Range header "bytes
// 1-10/10000" also rely on that size.
const std::string kBody = Pattern(10000);
// A strong ETag. The cases that need a weak one put "W/" in front of it or use another value.
const std::string kETag = "\"v1-10000\"";
// The Last-Modified date. It is the validator the transfer uses when the ETag is weak or absent.
const std::string kDate = "Tue, 03 Jun 2025 10:00:00 GMT";

// Pieces joined where one ends and the next begins, so that how they were cut does not matter.
TPieces Joined(const TPieces& pieces) {
    // Joins each piece to the one before it when it starts where that one ends. For example,
    // (0,"ab") and (2,"cd") become (0,"abcd"), while (0,"ab") and (5,"x") stay two pieces in their
    // order.
    TPieces joined;
    for (const auto& [offset, bytes] : pieces) {
        if (!joined.empty() && joined.back().first + joined.back().second.size() == offset) {
            joined.back().second += bytes;
        } else {
            joined.emplace_back(offset, bytes);
        }
    }
    return joined;
}

TPieces Expected(const std::string& body, const std::vector<TByteRange>& ranges) {
    TPieces pieces;
    for (const TByteRange& range : ranges) {
        // Ranges include their last byte, so {100,199} takes 100 bytes starting at offset 100.
        pieces.emplace_back(range.First, body.substr(range.First, range.Last - range.First + 1));
    }
    // The result is joined too, so the comparison does not depend on how the server or the client
    // cut the bytes.
    return Joined(pieces);
}

// The Range and If-Range headers of one request.
struct TSeen {
    // Empty when the request had no Range header; IfRange is the same for If-Range.
    std::string Range;
    std::string IfRange;
};

class HttpRanges : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        // Runs on the server's thread for every request, so FSeen is guarded by FMutex.
        FServer.OnRequest([this](const httplib::Request& req) {
            std::lock_guard<std::mutex> lock(FMutex);
            FSeen.push_back({req.get_header_value("Range"), req.get_header_value("If-Range")});
        });
        // The default "/pkg.zip". Each case may serve the route again with another file, ETag,
        // date, answer or fault.
        FServer.ServeRanged("/pkg.zip", {kBody, kETag, kDate});
        // A server that answers every request for parts with bytes nobody asked for.
        FServer.Routes().Get("/wrong.zip", [](const httplib::Request& req, httplib::Response& res) {
            // The parsed ranges are emptied, and a fixed 206 for bytes 1-10 goes out whatever the
            // request asked for.
            const_cast<httplib::Request&>(req).ranges.clear();
            res.status = 206;
            res.set_header("ETag", kETag);
            res.set_header("Content-Range", "bytes 1-10/10000");
            res.set_content(kBody.substr(1, 10), "application/octet-stream");
        });
        FServer.Start();
    }

    // Most requests go to "/pkg.zip", so that is the default path.
    std::string Url(const std::string& path = "/pkg.zip") const { return FServer.Url(path); }
    std::vector<TSeen> Seen() {
        std::lock_guard<std::mutex> lock(FMutex);
        return FSeen;
    }

    TTempDir FTemp;
    std::mutex FMutex;
    std::vector<TSeen> FSeen;
    // Declared last so it is destroyed first, before FMutex and FSeen.
    THttpTestServer FServer; // stops before what its handlers use goes
};

} // namespace

// FetchTail asks for the last Count bytes and fills in the remote size and validator. A strong
// ETag is chosen over the date, a weak one falls back to the date, and a server without ranges
// still gives Whole with the version filled in.
TEST_F(HttpRanges, TheTailComesWithTheVersionOfItsFile) {
    struct TCase {
        const char* Name;
        TRangedFile File;
        uint64_t Count;
        TRangeResult Result;
        std::string Tail;
        std::string Validator;
    };
    // In "more than the file", 20000 bytes are asked for and the whole 10000-byte body comes back
    // as the tail, still as Ranges. In "no ranges" the tail stays empty.
    const TCase cases[] = {
        {"strong ETag", {kBody, kETag, kDate}, 100, TRangeResult::Ranges, kBody.substr(9900), kETag},
        {"weak ETag: the date", {kBody, "W/" + kETag, kDate}, 100, TRangeResult::Ranges, kBody.substr(9900), kDate},
        {"no validator", {kBody, "", ""}, 100, TRangeResult::Ranges, kBody.substr(9900), ""},
        {"more than the file", {kBody, kETag, ""}, 20000, TRangeResult::Ranges, kBody, kETag},
        {"no ranges", {kBody, kETag, "", TRangeAnswer::Ignore}, 100, TRangeResult::Whole, "", kETag},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FServer.ServeRanged("/pkg.zip", c.File);
        THttpTransfer transfer;
        TEvents events(transfer);
        // The outputs start filled with "old" and {1, "old"}, so the test shows that every one of
        // them is overwritten.
        std::string tail = "old", explanation = "old", errorText = "old";
        TRemoteVersion version{1, "old"};

        EXPECT_EQ(transfer.FetchTail(Url(), c.Count, tail, version, explanation, errorText), c.Result) << errorText;
        EXPECT_EQ(tail, c.Tail);
        EXPECT_EQ(version.Size, kBody.size());
        EXPECT_EQ(version.Validator, c.Validator);
        EXPECT_EQ(explanation, "");
        EXPECT_EQ(errorText, "");
        // The tail is asked for as a suffix range, for example "bytes=-100".
        EXPECT_EQ(Seen().back().Range, "bytes=-" + std::to_string(c.Count));
        EXPECT_EQ(events.Ends, static_cast<int>(events.Begins.size()));
        if (c.Result == TRangeResult::Ranges) {
            // Progress is announced for the tail's size, not the file's.
            EXPECT_EQ(events.Begins, std::vector<int64_t>{static_cast<int64_t>(c.Tail.size())});
            EXPECT_EQ(events.Counts.back(), static_cast<int64_t>(c.Tail.size()));
        }
    }
}

TEST_F(HttpRanges, TheRangesArriveWhicheverWayTheServerSendsThem) {
    // Four-byte ranges every 16 bytes from offset 5 make 625 ranges. Their header is far longer
    // than 4096 bytes, so the transfer must split it, and the case expects two requests.
    std::vector<TByteRange> many; // a Range header of over 4 KB
    for (uint64_t first = 5; first + 3 < kBody.size(); first += 16) {
        many.push_back({first, first + 3});
    }
    // 121 bytes in all, including a one-byte range and the file's last byte, 9999.
    const std::vector<TByteRange> four = {{0, 9}, {100, 199}, {500, 500}, {9990, 9999}};
    struct TCase {
        const char* Name;
        TRangeAnswer Answer;
        std::string Validator; // of the version asked for
        std::vector<TByteRange> Ranges;
        // How many requests the transfer sends for the case.
        size_t Requests;
    };
    // When the server answers only the first range, the transfer asks for the other three one at a
    // time: four requests. An empty list sends no request and still gives Ranges.
    const TCase cases[] = {
        {"multipart", TRangeAnswer::Parts, kETag, four, 1},
        {"validated by date", TRangeAnswer::Parts, kDate, four, 1},
        {"one range", TRangeAnswer::Parts, kETag, {{1234, 5678}}, 1},
        {"joined into one part", TRangeAnswer::Joined, kETag, four, 1},
        {"only the first: the rest one by one", TRangeAnswer::FirstOnly, kETag, four, 4},
        {"a long list in several requests", TRangeAnswer::Parts, kETag, many, 2},
        {"nothing asked", TRangeAnswer::Parts, kETag, {}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // For the date case the server's ETag is weak, so the date is the validator that If-Range
        // must carry.
        FServer.ServeRanged("/pkg.zip", {kBody, c.Validator == kDate ? "W/\"weak\"" : kETag, kDate, c.Answer});
        THttpTransfer transfer;
        TEvents events(transfer);
        const size_t before = Seen().size();
        std::string explanation = "old", errorText = "old";

        // The version passed in is {size, validator}, and the pieces go to the events' sink as
        // they arrive.
        ASSERT_EQ(
            transfer.FetchRanges(Url(), c.Ranges, {kBody.size(), c.Validator}, events.Sink(), explanation, errorText),
            TRangeResult::Ranges)
            << errorText;
        EXPECT_EQ(explanation, "");
        EXPECT_EQ(errorText, "");
        // Exactly the bytes asked for, each once, in the order they came.
        EXPECT_EQ(Joined(events.Pieces), Expected(kBody, c.Ranges));
        uint64_t total = 0;
        for (const TByteRange& range : c.Ranges) {
            total += range.Last - range.First + 1;
        }
        // Progress is checked only when bytes were asked for. An empty list may begin nothing.
        if (total > 0) {
            EXPECT_EQ(events.Begins, std::vector<int64_t>{static_cast<int64_t>(total)});
            EXPECT_EQ(events.Counts.back(), static_cast<int64_t>(total));
            EXPECT_TRUE(std::is_sorted(events.Counts.begin(), events.Counts.end()));
        }
        EXPECT_EQ(events.Ends, static_cast<int>(events.Begins.size()));
        const std::vector<TSeen> seen = Seen();
        ASSERT_EQ(seen.size() - before, c.Requests);
        for (size_t i = before; i < seen.size(); ++i) {
            // Every request carries If-Range with the version's validator, and its Range header
            // stays within 4096 bytes.
            EXPECT_EQ(seen[i].IfRange, c.Validator);
            EXPECT_LE(seen[i].Range.size(), 4096u);
        }
    }
}

TEST_F(HttpRanges, AServerWithoutRangesOrAChangedFileGivesWholeBeforeAnyByte) {
    const std::vector<TByteRange> ranges = {{0, 9}, {100, 199}};
    std::string tail, explanation, errorText;
    TRemoteVersion current;
    // Reads the version the server has now: its size and strong ETag. The first two cases use it.
    ASSERT_EQ(THttpTransfer().FetchTail(Url(), 22, tail, current, explanation, errorText), TRangeResult::Ranges);
    struct TCase {
        const char* Name;
        TRangedFile File; // what the server serves by the time the ranges are asked for
        TRemoteVersion Version;
        size_t Requests;
    };
    // Same size, different content. Only the new ETag tells the two versions apart.
    const std::string changed = Pattern(10000, 11);
    // Whole comes back when the server ignores ranges, when If-Range no longer matches, or when
    // the size differs under the same validator. With no validator the transfer sends nothing and
    // gives Whole at once.
    const TCase cases[] = {
        {"no ranges", {kBody, kETag, kDate, TRangeAnswer::Ignore}, current, 1},
        {"changed since its tail came", {changed, "\"v2-10000\"", kDate}, current, 1},
        {"changed, the same validator, another size", {kBody, kETag, kDate}, {12345, kETag}, 1},
        {"no validator: no request", {kBody, kETag, kDate}, {kBody.size(), ""}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FServer.ServeRanged("/pkg.zip", c.File);
        THttpTransfer transfer;
        TEvents events(transfer);
        const size_t before = Seen().size();

        EXPECT_EQ(transfer.FetchRanges(Url(), ranges, c.Version, events.Sink(), explanation, errorText),
                  TRangeResult::Whole)
            << errorText;
        EXPECT_EQ(explanation, "");
        EXPECT_EQ(errorText, "");
        // Whole is decided before any byte reaches the sink.
        EXPECT_TRUE(events.Pieces.empty());
        EXPECT_EQ(Seen().size() - before, c.Requests);
        EXPECT_EQ(events.Ends, static_cast<int>(events.Begins.size()));
    }
}

TEST_F(HttpRanges, CutOrWrongAnswersFailWithTheUsualExplanation) {
    // The ranges cover 7000 of the 10000 bytes, in three parts.
    const std::vector<TByteRange> ranges = {{0, 999}, {2000, 2999}, {5000, 9999}};
    struct TCase {
        const char* Name;
        THttpFault Fault;
        std::string Path;
        std::vector<TByteRange> Ranges;
        bool SinkThrows;
        std::string Error; // a part of the error text
    };
    // The faults come from ServeRanged. "/wrong.zip" returns bytes that were not asked for. The
    // order check rejects ranges that go backwards, and {9990,10000} ends one byte past the file.
    // A sink that throws gives its exception's text as the error.
    const TCase cases[] = {
        {"cut in a multipart answer", THttpFault::Drop, "/pkg.zip", ranges, false, "transfer closed"},
        {"reset in a multipart answer", THttpFault::Reset, "/pkg.zip", ranges, false, "reset"},
        {"cut in a one-part answer", THttpFault::Drop, "/pkg.zip", {{10, 9000}}, false, "transfer closed"},
        {"fewer bytes than announced", THttpFault::Short, "/pkg.zip", ranges, false, "transfer closed"},
        {"bytes not asked for", THttpFault::None, "/wrong.zip", ranges, false, "bytes 1-10/10000"},
        {"ranges out of order", THttpFault::None, "/pkg.zip", {{5000, 5001}, {10, 20}}, false, "no est"},
        {"beyond the file", THttpFault::None, "/pkg.zip", {{9990, 10000}}, false, "no est"},
        {"a sink that cannot take them", THttpFault::None, "/pkg.zip", ranges, true, "disk full"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FServer.ServeRanged("/pkg.zip", {kBody, kETag, kDate, TRangeAnswer::Parts, c.Fault});
        THttpTransfer transfer;
        TEvents events(transfer);
        TRangeSink sink = events.Sink();
        if (c.SinkThrows) {
            // Replaces the events' sink with one that throws, so no piece is recorded for that
            // case.
            sink = [](uint64_t, const char*, size_t) { throw std::runtime_error("disk full"); };
        }
        std::string explanation, errorText;

        EXPECT_EQ(transfer.FetchRanges(Url(c.Path), c.Ranges, {kBody.size(), kETag}, sink, explanation, errorText),
                  TRangeResult::Failed);
        EXPECT_EQ(explanation, kExplanation);
        EXPECT_THAT(errorText, HasSubstr(c.Error));
        // What came before the failure is what was asked for.
        for (const auto& [offset, bytes] : events.Pieces) {
            EXPECT_EQ(bytes, kBody.substr(offset, bytes.size()));
        }
        // Every begun transfer is ended, even on failure.
        EXPECT_EQ(events.Ends, static_cast<int>(events.Begins.size()));
    }
}

namespace {

std::string NoteOf(const std::string& file) {
    // The note is a file next to the local one, named by PartialNoteName.
    return ReadWholeFile(THttpTransfer::PartialNoteName(file));
}

} // namespace

TEST_F(HttpRanges, ADownloadThatBrokeOffGoesOnWhereItStopped) {
    struct TCase {
        const char* Name;
        THttpFault Fault;
        std::string ETag;
        // Validator is the one the note must hold: the ETag, or the date when the ETag is weak.
        std::string Validator; // the note's; empty: none, the next download starts over
    };
    const TCase cases[] = {
        {"cut", THttpFault::Drop, kETag, kETag},
        {"reset", THttpFault::Reset, kETag, kETag},
        {"stalled below the speed floor", THttpFault::Stall, kETag, kETag},
        {"a weak ETag: the date", THttpFault::Drop, "W/\"weak\"", kDate},
        {"no validator", THttpFault::Drop, "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string local = FTemp.File("pkg.zip");
        // With neither an ETag nor a date the download cannot be continued safely, so no note is
        // expected.
        const std::string lastModified = c.Validator.empty() ? "" : kDate;
        FServer.ServeRanged("/pkg.zip", {kBody, c.ETag, lastModified, TRangeAnswer::Parts, c.Fault});
        std::string explanation, errorText;
        // Limits of {no deadline, no maximum, resume}. The third member makes the transfer keep a
        // partial file and its note.
        const TDownloadLimits resume{0, 0, true};
        THttpOptions options;
        // One second below the speed floor ends the stall case quickly.
        options.LowSpeedTimeSeconds = 1;
        ASSERT_FALSE(THttpTransfer(options).DownloadFile(Url(), local, explanation, errorText, resume));
        EXPECT_EQ(explanation, kExplanation);
        const std::string partial = ReadWholeFile(local);
        ASSERT_FALSE(partial.empty());
        ASSERT_LT(partial.size(), kBody.size());
        // The broken-off file must be an exact prefix of the body.
        EXPECT_EQ(partial, kBody.substr(0, partial.size()));
        // The note has three lines: the URL, the validator and the full size, 10000.
        EXPECT_EQ(NoteOf(local), c.Validator.empty() ? "" : Url() + "\n" + c.Validator + "\n10000\n");

        // The same file, now served without a fault, so the second download can finish.
        FServer.ServeRanged("/pkg.zip", {kBody, c.ETag, lastModified});
        THttpTransfer transfer;
        TEvents events(transfer);
        ASSERT_TRUE(transfer.DownloadFile(Url(), local, explanation, errorText, resume)) << errorText;
        EXPECT_EQ(ReadWholeFile(local), kBody);
        EXPECT_EQ(events.Body, kBody) << "OnBody sees the whole file from its first byte";
        // Progress announces the full 10000 bytes, not only the remaining part, and OnBody gets
        // the earlier bytes too.
        EXPECT_EQ(events.Begins, std::vector<int64_t>{10000});
        EXPECT_EQ(events.Counts.back(), 10000);
        // The second request asks for bytes from the partial size onward, checked by If-Range.
        // Without a validator there is no Range at all and the download starts over.
        EXPECT_EQ(Seen().back().Range, c.Validator.empty() ? "" : "bytes=" + std::to_string(partial.size()) + "-");
        EXPECT_EQ(Seen().back().IfRange, c.Validator);
        // The note is removed once the file is complete.
        EXPECT_FALSE(FileExists(THttpTransfer::PartialNoteName(local)));
    }
}

TEST_F(HttpRanges, ADownloadStartsOverWhenWhatItBeganCannotBeContinued) {
    const std::string local = FTemp.File("pkg.zip");
    const std::string note = THttpTransfer::PartialNoteName(local);
    const std::string changed = Pattern(12000, 11);
    struct TCase {
        const char* Name;
        std::string Partial;
        std::string Note;
        TRangedFile Server;
    };
    // Each case must lead to a full download. In turn: the ETag no longer matches, the note names
    // another URL, the note lacks its size line, the partial file (4000 bytes) is larger than the
    // noted size (3000), the note has an empty validator, and the server ignores ranges.
    const TCase cases[] = {
        {"the file changed on the server",
         kBody.substr(0, 4000),
         Url() + "\n" + kETag + "\n10000\n",
         {changed, "\"v2\"", ""}},
        {"a note for another URL",
         kBody.substr(0, 4000),
         Url("/other.zip") + "\n" + kETag + "\n10000\n",
         {kBody, kETag, ""}},
        {"a note that cannot be read", kBody.substr(0, 4000), Url() + "\n" + kETag + "\n", {kBody, kETag, ""}},
        {"a partial file larger than the note says",
         kBody.substr(0, 4000),
         Url() + "\n" + kETag + "\n3000\n",
         {kBody, kETag, ""}},
        {"a note without a validator", kBody.substr(0, 4000), Url() + "\n\n10000\n", {kBody, kETag, ""}},
        {"a server that sends no parts",
         kBody.substr(0, 4000),
         Url() + "\n" + kETag + "\n10000\n",
         {kBody, kETag, "", TRangeAnswer::Ignore}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteWholeFile(local, c.Partial);
        WriteWholeFile(note, c.Note);
        FServer.ServeRanged("/pkg.zip", c.Server);
        THttpTransfer transfer;
        TEvents events(transfer);
        std::string explanation, errorText;

        ASSERT_TRUE(transfer.DownloadFile(Url(), local, explanation, errorText, {0, 0, true})) << errorText;
        EXPECT_EQ(ReadWholeFile(local), c.Server.Body);
        EXPECT_EQ(events.Body, c.Server.Body);
        // A fresh start announces the whole size, 12000 bytes for the changed file.
        EXPECT_EQ(events.Begins, std::vector<int64_t>{static_cast<int64_t>(c.Server.Body.size())});
        EXPECT_FALSE(FileExists(note));
    }
}

TEST_F(HttpRanges, ARefusalOrADownloadNotAskedToResumeLeavesNothingToGoOnWith) {
    const std::string local = FTemp.File("pkg.zip");
    const std::string note = THttpTransfer::PartialNoteName(local);
    struct TCase {
        const char* Name;
        std::string Path;
        THttpFault Fault;
        TDownloadLimits Limits;
        bool FileStays;
    };
    // Refused as larger than 5000 bytes, the file is deleted. After a 404 or a cut without resume
    // it stays. No case leaves a note.
    const TCase cases[] = {
        {"larger than allowed", "/pkg.zip", THttpFault::None, {0, 5000, true}, false},
        {"missing on the server", "/missing.zip", THttpFault::None, {0, 0, true}, true},
        {"cut, no resume asked for", "/pkg.zip", THttpFault::Drop, {0, 0, false}, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteWholeFile(local, kBody.substr(0, 4000));
        // Removes the note left by the case before.
        DeleteFileNvt(note);
        if (c.Limits.Resume) { // the download goes on from this, then gives up
            WriteWholeFile(note, Url(c.Path) + "\n" + kETag + "\n10000\n");
        }
        FServer.ServeRanged("/pkg.zip", {kBody, kETag, "", TRangeAnswer::Parts, c.Fault});
        std::string explanation, errorText;

        EXPECT_FALSE(THttpTransfer().DownloadFile(Url(c.Path), local, explanation, errorText, c.Limits));
        EXPECT_EQ(explanation, kExplanation);
        EXPECT_EQ(FileExists(local), c.FileStays);
        EXPECT_FALSE(FileExists(note)) << "no note to go on with";
    }
}

namespace {

// nginx on 127.0.0.1 serving a folder, through the scripts' own helpers.
class TNginxSite final {
public:
    // The script's function starts nginx on the two folders and prints its port on standard
    // output. A port that cannot be read stays 0 and fails here with the script's error output.
    explicit TNginxSite(const TTempDir& temp) : FTemp(temp) {
        std::filesystem::create_directories(temp.Path() / "site");
        std::filesystem::create_directories(temp.Path() / "nginx");
        const TProgramRun run = Shell("nvt_nginx_start \"$1/nginx\" \"$1/site\"");
        FPort = std::atoi(run.Out.c_str());
        EXPECT_GT(FPort, 0) << run.Err;
    }
    // nginx is stopped only when it was started.
    ~TNginxSite() {
        if (FPort > 0) {
            Shell("nvt_nginx_stop \"$1/nginx\"");
        }
    }
    // Not copyable: a copy would stop the same nginx a second time.
    TNginxSite(const TNginxSite&) = delete;
    TNginxSite& operator=(const TNginxSite&) = delete;

    // Needs the source folder, for the scripts, and the nginx binary; otherwise the test is
    // skipped.
    static bool Available() { return std::getenv("NVT_SOURCE_DIR") && FileExists("/usr/sbin/nginx"); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(FPort) + path; }
    std::filesystem::path Site() const { return FTemp.Path() / "site"; }

private:
    TProgramRun Shell(const std::string& command) const {
        const std::string script = std::string(std::getenv("NVT_SOURCE_DIR")) + "/scripts/lib/nginx.sh";
        // bash -c sources the helper script and runs the command. "nginx" becomes $0 and the temp
        // path becomes $1, which the commands use as "$1/...".
        return RunProgram("/bin/bash", {"-c", ". \"" + script + "\" && " + command, "nginx", FTemp.Path().string()},
                          FTemp);
    }

    // Kept by reference, so the TTempDir must outlive the site. In the test, temp is declared
    // before site for that reason.
    const TTempDir& FTemp;
    int FPort = 0;
};

} // namespace

// The same transfers against the web server the update site runs, with its own multipart layout.
TEST(HttpRangesNginx, PartsAndResumedDownloadsFromNginx) {
    if (!TNginxSite::Available()) {
        GTEST_SKIP() << "no nginx";
    }
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    TTempDir temp;
    TNginxSite site(temp);
    WriteWholeFile(site.Site() / "pkg.zip", kBody);
    THttpTransfer transfer;
    std::string explanation, errorText;

    std::string tail;
    TRemoteVersion version;
    // 22 bytes from the end, read from nginx's own reply to a suffix range.
    ASSERT_EQ(transfer.FetchTail(site.Url("/pkg.zip"), 22, tail, version, explanation, errorText), TRangeResult::Ranges)
        << errorText;
    EXPECT_EQ(tail, kBody.substr(kBody.size() - 22));
    EXPECT_EQ(version.Size, kBody.size());
    // The rest of the test relies on nginx giving a validator.
    ASSERT_FALSE(version.Validator.empty());

    // Several ranges in one request, so nginx answers with its own multipart layout.
    const std::vector<TByteRange> ranges = {{0, 9}, {100, 199}, {500, 500}, {7000, 9999}};
    TEvents events(transfer);
    ASSERT_EQ(transfer.FetchRanges(site.Url("/pkg.zip"), ranges, version, events.Sink(), explanation, errorText),
              TRangeResult::Ranges)
        << errorText;
    EXPECT_EQ(Joined(events.Pieces), Expected(kBody, ranges));

    const std::string local = temp.File("pkg.zip");
    WriteWholeFile(local, kBody.substr(0, 3333));
    // A partial file and its note are written by hand, with nginx's validator.
    WriteWholeFile(THttpTransfer::PartialNoteName(local),
                   site.Url("/pkg.zip") + "\n" + version.Validator + "\n10000\n");
    // Body is cleared so that only this download's bytes are compared.
    events.Body.clear();
    ASSERT_TRUE(transfer.DownloadFile(site.Url("/pkg.zip"), local, explanation, errorText, {0, 0, true})) << errorText;
    EXPECT_EQ(ReadWholeFile(local), kBody);
    EXPECT_EQ(events.Body, kBody);

    // A different content and size. The old version no longer matches, so the ranges come back as
    // Whole.
    WriteWholeFile(site.Site() / "pkg.zip", Pattern(10001, 11)); // another version
    // Clears the earlier pieces, so an empty list shows that nothing arrived for the changed file.
    events.Pieces.clear();
    EXPECT_EQ(transfer.FetchRanges(site.Url("/pkg.zip"), ranges, version, events.Sink(), explanation, errorText),
              TRangeResult::Whole)
        << errorText;
    EXPECT_TRUE(events.Pieces.empty());
}

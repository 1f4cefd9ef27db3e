// SPDX-License-Identifier: MIT
// Packages come from the update site: a damaged or hostile archive must fail
// with a message, never crash, hang or write outside the target folder.
#include "FileZipperNvt.h"
#include "FuzzSupport.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

// A few bytes of deflate or bzip2 can stand for gigabytes: no file of the run
// may grow past this, so such an archive fails with "file too large" instead
// of filling the disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    constexpr rlim_t kLimit = 64 * 1024 * 1024;
    const rlimit limit{kLimit, kLimit};
    signal(SIGXFSZ, SIG_IGN);
    return setrlimit(RLIMIT_FSIZE, &limit);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto archive = FuzzFolder() / "package.zip";
    const auto target = FuzzFolder() / "target";
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    std::filesystem::create_directories(target / "inner", ec);
    WriteFuzzFile(archive, data, size);
    TnvtFileZipper zipper;
    std::string error;
    (void)zipper.ExtractArchive(archive.string(), "", (target / "inner").string(), error);
    // Nothing may appear beside the target folder.
    for (const auto& entry : std::filesystem::directory_iterator(target, ec)) {
        if (entry.path().filename() != "inner") {
            std::abort();
        }
    }
    std::filesystem::remove_all(target, ec);
    return 0;
}

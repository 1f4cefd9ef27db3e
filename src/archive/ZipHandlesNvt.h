// SPDX-License-Identifier: MIT
#pragma once

#include <zip.h>

#include <memory>

// Archives are only read through these: a handle is discarded, never closed, so
// that libzip writes nothing back whatever happened while it was open.
struct TZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using TZipPtr = std::unique_ptr<zip_t, TZipDiscard>;

struct TZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using TZipFilePtr = std::unique_ptr<zip_file_t, TZipFileClose>;

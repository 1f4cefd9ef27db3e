// SPDX-License-Identifier: MIT
#include "ZipContentNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "ZipHandlesNvt.h"

#include <zip.h>

// Opens the archive by path and calls visit once for each non-folder entry. visit gets the entry's
// name and a reader that fills a buffer and returns how many bytes it read. Returns false with
// error set when the archive cannot be opened or any entry fails.
bool ForEachEntryContent(const std::filesystem::path& archivePath,
                         const std::function<void(const std::string& storedName, const TEntryRead& read)>& visit,
                         std::string& error) {
    int code = 0;
    TZipPtr archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, code);
        error = "El archivo \"" + FromPath(archivePath) + Cp("\" no es un archivo ZIP válido: ") +
                zip_error_strerror(&details);
        zip_error_fini(&details);
        return false;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    try {
        for (zip_int64_t index = 0; index < count; ++index) {
            const auto at = static_cast<zip_uint64_t>(index);
            // ZIP_FL_ENC_RAW gives the name's bytes as stored. A null name becomes empty and is
            // not skipped as a folder.
            const char* raw = zip_get_name(archive.get(), at, ZIP_FL_ENC_RAW);
            const std::string name = raw != nullptr ? raw : "";
            if (!name.empty() && name.back() == '/') {
                continue;
            }
            TZipFilePtr file(zip_fopen_index(archive.get(), at, 0));
            auto damaged = [&](const char* reason) {
                return ENvtError("No se puede leer la entrada \"" + Utf8ToCp1252(name) + "\" del archivo \"" +
                                 FromPath(archivePath) + "\": " + reason);
            };
            if (!file) {
                throw damaged(zip_strerror(archive.get()));
            }
            // The reader returns 0 at the entry's end. A negative result throws, and the catch
            // below turns it into the returned error.
            visit(name, [&](char* buffer, size_t size) -> size_t {
                const zip_int64_t got = zip_fread(file.get(), buffer, size);
                if (got < 0) {
                    throw damaged(zip_file_strerror(file.get())); // a CRC-32 that differs among others
                }
                return static_cast<size_t>(got);
            });
        }
    } catch (const ENvtError& e) {
        // An ENvtError from opening an entry, reading it or from visit itself stops the walk, so
        // the remaining entries are not visited.
        error = e.what();
        return false;
    }
    return true;
}

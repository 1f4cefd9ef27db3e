// SPDX-License-Identifier: MIT
// Signs an update site folder as nvt-publicar would have: every file of the
// folder (manifest, notes, packages) by size and SHA-256. The benchmark uses
// it to time a signed update against an unsigned one on the same packages.
//   nvt_sign_site FOLDER GROUP PRIVATE_KEY PUBLIC_KEY_OUT
#include "PublicationNvt.h"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "uso: nvt_sign_site CARPETA GRUPO CLAVE_PRIVADA CLAVE_PUBLICA\n";
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        const std::string group = argv[2];
        if (!std::filesystem::exists(argv[3])) {
            TPrivateKey::Generate().Save(argv[3]);
        }
        const TPrivateKey key = TPrivateKey::Load(argv[3]);
        TPublication publication;
        publication.Grupo = group;
        publication.Numero = 1;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name != group + ".firma") {
                const TFileDigest digest = DigestOfFile(entry.path());
                publication.Archivos.push_back({name, digest.Size, digest.Sha256});
            }
        }
        std::ofstream(folder / (group + ".firma"), std::ios::binary) << WritePublication(publication, key);
        std::ofstream(argv[4]) << key.PublicKeyText() << "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}

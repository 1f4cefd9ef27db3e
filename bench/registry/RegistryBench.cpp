// SPDX-License-Identifier: MIT
// One process, one job, so that the script can time each with hyperfine and
// take its peak memory with /usr/bin/time:
//   registry_bench generar ARCHIVO   writes a ProgramData.xml of 50,000 values in 5,000 keys
//   registry_bench nvt ARCHIVO       TxmlRegistry: load, OpenKey, ReadString, WriteString, save
//   registry_bench pugixml ARCHIVO   pugixml alone: load and save the same file

#include "Cp1252.h"
#include "XmlRegistryNvt.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <pugixml.hpp>
#include <string>

namespace {

constexpr int kKeys = 5000;
constexpr int kValuesPerKey = 10;

std::string KeyName(int k) {
    char name[16];
    std::snprintf(name, sizeof name, "G%04d", k);
    return name;
}

// Written in the suite's own layout, as the installer leaves it.
int Generate(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\r\n"
        << "<ProgramData>\r\n  <LocalMachine>\r\n    <Software>\r\n      <Norvanta>\r\n        <Instalaci_n>\r\n";
    for (int k = 0; k < kKeys; ++k) {
        const std::string key = KeyName(k);
        out << "          <" << key << ">\r\n";
        for (int v = 0; v < kValuesPerKey; ++v) {
            out << "            <Valor" << v << ">C:\\Archivos de programa\\Norvanta\\" << key << "\\M&#xF3;dulo " << v
                << " &amp; Compa&#xF1;&#xED;a, versi&#xF3;n 1." << v << "</Valor" << v << ">\r\n";
        }
        out << "          </" << key << ">\r\n";
    }
    out << "        </Instalaci_n>\r\n      </Norvanta>\r\n    </Software>\r\n  </LocalMachine>\r\n</ProgramData>\r\n";
    return out.good() ? 0 : 1;
}

int StoreCycle(const std::string& path) {
    TxmlRegistry registry(Utf8ToCp1252(path), "ProgramData");
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry.OpenKey(Cp("\\Software\\Norvanta\\Instalación\\") + KeyName(kKeys / 2), true)) {
        return 1;
    }
    const std::string before = registry.ReadString("Valor5");
    if (before.empty()) {
        std::cerr << "no value read\n";
        return 1;
    }
    registry.WriteString("Valor5", before);
    return 0;
}

int PugixmlCycle(const std::string& path) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        std::cerr << result.description() << "\n";
        return 1;
    }
    return doc.save_file(path.c_str(), "  ", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf8) ? 0
                                                                                                                 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "uso: registry_bench generar|nvt|pugixml ARCHIVO\n";
        return 2;
    }
    const std::string job = argv[1];
    try {
        if (job == "generar") {
            return Generate(argv[2]);
        }
        if (job == "nvt") {
            return StoreCycle(argv[2]);
        }
        if (job == "pugixml") {
            return PugixmlCycle(argv[2]);
        }
    } catch (const std::exception& e) {
        std::cerr << Cp1252ToUtf8(e.what()) << "\n";
        return 1;
    }
    std::cerr << "uso: registry_bench generar|nvt|pugixml ARCHIVO\n";
    return 2;
}

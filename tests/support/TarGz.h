// Unpacking the gzip'd ustar archives the real-browser fixtures are committed as (builds with
// zlib only).
#pragma once

#include "TestSupport.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <zlib.h>

namespace sonavire::test {

// Unpacks a gzip'd ustar archive of plain files (and folders) into `folder`.
inline void UnpackTarGz(const std::string& archive, const std::string& folder) {
    gzFile in = gzopen(archive.c_str(), "rb");
    if (in == nullptr) {
        throw std::runtime_error("cannot open " + archive);
    }
    std::string bytes;
    char buffer[1 << 16];
    int got = 0;
    while ((got = gzread(in, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    gzclose(in);
    for (std::size_t at = 0; at + 512 <= bytes.size() && bytes[at] != '\0';) {
        const std::string header = bytes.substr(at, 512);
        const std::string prefix = header.substr(345, 155).c_str();
        const std::string name =
            (prefix.empty() ? "" : prefix + "/") + header.substr(0, 100).c_str();
        const std::size_t size = std::stoul(header.substr(124, 12).c_str(), nullptr, 8);
        if (header[156] == '0' || header[156] == '\0') {
            const std::string path = folder + "/" + name;
            MakeFolder(path.substr(0, path.rfind('/')));
            WriteFile(path, std::string_view(bytes).substr(at + 512, size));
        } else if (header[156] == '5') {
            MakeFolder(folder + "/" + name);
        }
        at += 512 + (size + 511) / 512 * 512;
    }
}

} // namespace sonavire::test

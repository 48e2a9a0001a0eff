#pragma once

// A smooth grey picture with texture (so that the code blocks carry real data), nSide x nSide cells,
// compressed by opj_compress with the given options into a private directory. Ready() is false
// without the tool.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/support/private_directory.h"

namespace QRX::bench {

class CJP2Picture {
public:
    CJP2Picture(int nSide, const std::string& options)
    {
        if (m_Directory.Path().empty())
            return;
        const std::string pgm = m_Directory.Path() + "/picture.pgm";
        {
            std::ofstream out(pgm, std::ios::binary);
            out << "P5\n" << nSide << " " << nSide << "\n255\n";
            std::string row(size_t(nSide), '\0');
            for (int y = 0; y < nSide; ++y) {
                for (int x = 0; x < nSide; ++x)
                    row[size_t(x)] = char(((x * 7) ^ (y * 3)) / 5 + ((x * y) >> 12));
                out.write(row.data(), nSide);
            }
        }
        m_sPath = m_Directory.Path() + "/picture.jp2";
        m_bReady = std::system(("opj_compress -i '" + pgm + "' -o '" + m_sPath + "' " + options + " >/dev/null 2>&1")
                                   .c_str()) == 0;
        std::remove(pgm.c_str());
    }

    bool Ready() const { return m_bReady; }
    const std::string& Path() const { return m_sPath; }
    const std::string& Directory() const { return m_Directory.Path(); }

private:
    CPrivateDirectory m_Directory;
    std::string m_sPath;
    bool m_bReady = false;
};

}  // namespace QRX::bench

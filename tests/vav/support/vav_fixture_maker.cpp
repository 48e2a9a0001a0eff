// Writes the committed VAV fixtures into the folder given as the only argument.

#include <cstdio>
#include <string>

#include "tests/vav/support/vav_fixture_writer.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    for (const auto& [name, bytes] : QRX::test::vav::CommittedFixtures()) {
        const std::string path = std::string(argv[1]) + "/" + name;
        if (!QRX::test::vav::WriteFile(path, bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

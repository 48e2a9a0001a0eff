/*
 * Prefixes the relative path with the QRX_TEST_DATA_DIR macro and a slash.
 */
#include "tests/support/test_data.h"

namespace QRX::test {

std::string DataPath(const std::string& relative)
{
    return std::string(QRX_TEST_DATA_DIR) + "/" + relative;
}

}  // namespace QRX::test

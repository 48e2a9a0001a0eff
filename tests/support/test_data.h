#pragma once

#include <string>

namespace QRX::test {

// Absolute path of a fixture under tests/data/, wherever the test program runs from.
std::string DataPath(const std::string& relative);

}  // namespace QRX::test

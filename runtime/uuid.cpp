#include "runtime/uuid.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <string>

#include "runtime/wide_text.h"

QRX::CWideText QRXNewUUIDString()
{
    try {
        // A fresh generator each time, seeded from the operating system's entropy.
        boost::uuids::random_generator generator;
        const std::string text = boost::uuids::to_string(generator());
        return QRX::CWideText(text.c_str());
    } catch (...) {
        return QRX::CWideText();
    }
}

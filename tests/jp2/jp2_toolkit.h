#pragma once

// The toolkit with JPEG 2000 files registered (kind 2: the file object and its view reader) and the
// code stream's start-up hooks, started for the lifetime of the object, so that QRXviewOpen on a
// .jp2, .j2k or .j2c file reads as an application does.

#include "jp2/register_jp2.h"
#include "jpc/codestream/register_codestream.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace QRX::test {

// Registers kind 2 and the code stream's hooks; false while the toolkit runs.
inline bool RegisterJP2Views()
{
    if (!JP2::RegisterJP2Format())
        return false;
    JPC::RegisterCodeStreamHooks();
    return true;
}

class CJP2Toolkit {
public:
    CJP2Toolkit()
    {
        (void)SDK::CFormatRegistry::Clear();
        (void)RegisterJP2Views();
        QRXsdkInit();
    }
    ~CJP2Toolkit()
    {
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
    }
    CJP2Toolkit(const CJP2Toolkit&) = delete;
    CJP2Toolkit& operator=(const CJP2Toolkit&) = delete;
};

}  // namespace QRX::test

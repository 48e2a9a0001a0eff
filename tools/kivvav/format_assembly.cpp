#include "tools/kivvav/format_assembly.h"

#include "jpc/t1/register_t1.h"
#include "view/format_registry.h"

void QRXAssembleFormats()
{
    // No file format is registered yet: every entry stays empty, so opening any image fails with 120.
    // The VAV, JPEG 2000, streaming and projection-data work adds its entries here.
    QRX::JPC::RegisterTierOneHooks();
}

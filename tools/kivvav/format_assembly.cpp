#include "tools/kivvav/format_assembly.h"

#include "view/format_registry.h"

void QRXAssembleFormats()
{
    // No format is built yet: every entry stays empty, so opening any image fails with 120. The VAV,
    // JPEG 2000, streaming and projection-data work adds its entries here.
}

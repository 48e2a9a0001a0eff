#include "tools/kivvav/format_assembly.h"

#include "jpc/codestream/register_codestream.h"
#include "jpc/t1/register_t1.h"
#include "streaming/register_streaming.h"
#include "vav/reader/register_vav.h"

void QRXAssembleFormats()
{
    // VAV files are read end to end. JPEG 2000 files have only their block decoder so far, so a view
    // of one still fails with 120; the JPEG 2000, streaming and projection-data work adds its entries
    // here.
    (void)QRX::VAV::RegisterVavFormat();
    QRX::JPC::RegisterTierOneHooks();
    QRX::JPC::RegisterCodeStreamHooks();
    (void)QRX::SDK::RegisterStreaming();
}

#include "tools/kivvav/format_assembly.h"

#include "jp2/register_jp2.h"
#include "jpc/codestream/register_codestream.h"
#include "jpc/t1/register_t1.h"
#include "streaming/register_streaming.h"
#include "vav/registry/register_vav.h"
#include "vav/writer/jp2_writer.h"

void QRXAssembleFormats()
{
    // VAV files are read end to end. JPEG 2000 files open, but have no view reader yet, so a view of
    // one still fails with 120; the view reader, streaming and projection-data work add their entries
    // here.
    (void)QRX::VAV::RegisterVavFormat();
    (void)QRX::JP2::RegisterJP2Format();
    (void)QRX::JP2::RegisterJP2Writer();
    QRX::JPC::RegisterTierOneHooks();
    QRX::JPC::RegisterCodeStreamHooks();
    (void)QRX::SDK::RegisterStreaming();
}

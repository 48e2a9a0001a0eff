// The 16-bit tier-1 decoder: passes and driver. Its reconstruction and output members are instantiated
// with the output code.
#include "jpc/t1/t1_decoder_impl.h"

namespace QRX::JPC {

template class T_T1Decoder<short, 15, -32768, 32767>;

}  // namespace QRX::JPC

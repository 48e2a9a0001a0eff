// The 64-bit tier-1 decoder: passes and driver. Its reconstruction and output members are instantiated
// with the output code.
#include "jpc/t1/t1_decoder_impl.h"

namespace QRX::JPC {

template class T_T1Decoder<int64_t, 63, INT64_MIN, INT64_MAX>;

}  // namespace QRX::JPC

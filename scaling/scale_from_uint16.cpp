// The range-scaling members whose source range type is uint16_t.
#include "scaling/scale_members.h"

QRX_SCALING_INSTANTIATE_SOURCE_RANGE(uint16_t)

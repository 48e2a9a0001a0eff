// The range-scaling members whose source range type is int16_t.
#include "scaling/scale_members.h"

QRX_SCALING_INSTANTIATE_SOURCE_RANGE(int16_t)

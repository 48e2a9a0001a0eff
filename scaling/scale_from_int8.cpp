// The range-scaling members whose source range type is int8_t.
#include "scaling/scale_members.h"

QRX_SCALING_INSTANTIATE_SOURCE_RANGE(int8_t)

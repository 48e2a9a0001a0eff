// The range-scaling members whose source range type is double.
#include "scaling/scale_members.h"

QRX_SCALING_INSTANTIATE_SOURCE_RANGE(double)

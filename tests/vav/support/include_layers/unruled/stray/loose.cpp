#include "unruled/low/below.h"

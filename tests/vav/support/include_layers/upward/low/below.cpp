#include "upward/high/above.h"

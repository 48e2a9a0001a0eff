#include "../high/above.h"

#include "metrics/collector.h"

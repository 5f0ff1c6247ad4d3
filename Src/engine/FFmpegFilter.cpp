#include "FFmpegFilter.h"

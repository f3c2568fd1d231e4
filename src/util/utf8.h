// UTF-8 decoding for every module: DecodeUTF8 (strict, one code point at a
// time) is defined with the JSON escaper in apierr/text.h, the lowest module,
// so that both can share it; include this header from util's users.
#pragma once

#include "apierr/text.h"

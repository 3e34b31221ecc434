// What the gateway is: 32-bit little-endian MIPS (o32). Tests of properties
// only that target has skip elsewhere.
#pragma once

#if defined(__mips__) && defined(__MIPSEL__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32
inline constexpr bool kOnGateway = true;
#else
inline constexpr bool kOnGateway = false;
#endif

#define SKIP_UNLESS_GATEWAY() \
    if (!kOnGateway) GTEST_SKIP() << "holds on the 32-bit little-endian MIPS gateway only"

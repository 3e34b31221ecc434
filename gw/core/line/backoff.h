// The framework's back-off, for the layers above the core.
#pragma once

#include "framework/backoff.h"

namespace kovrin::gw {
using framework::Backoff;
}  // namespace kovrin::gw

// The framework's back-off, for the layers above the core.
#pragma once

#include "framework/backoff.h"

#pragma once

// The target of the Tessaro format's log records.

#include "formats/log.h"

namespace converter::formats::tessaro {

inline constexpr log::Target k_log_target{"converter::formats::tessaro"};

}  // namespace converter::formats::tessaro

#pragma once
// The rows of the format table shipped with the console.
#include "console/export/final_cut_pro_x_utility.h"

#include <vector>

namespace console {

std::vector<FormatRow> builtInFormatRows();

}  // namespace console

#pragma once
// Labels and their frame numbers in drop-frame numbering, for every test of a conversion between
// the two (the time-code values, movie atoms, the test pattern, export formats).
#include <cstdint>

#include "platform/foundation/time_code_count.h"

namespace testcases {

struct DropFrameCase {
  std::int64_t frameNumber;
  int base;     // labels a second: 30 for 29.97, 60 for 59.94
  int dropped;  // labels dropped a minute
  platform::TimeCodeLabel label;
  const char* text;
};

inline constexpr DropFrameCase kDropFrameCases[] = {
    {0, 30, 2, {0, 0, 0, 0}, "00:00:00;00"},
    {1799, 30, 2, {0, 0, 59, 29}, "00:00:59;29"},
    {1800, 30, 2, {0, 1, 0, 2}, "00:01:00;02"},  // ;00 and ;01 of minute 1 are skipped
    {3597, 30, 2, {0, 1, 59, 29}, "00:01:59;29"},
    {3598, 30, 2, {0, 2, 0, 2}, "00:02:00;02"},
    {17981, 30, 2, {0, 9, 59, 29}, "00:09:59;29"},
    {17982, 30, 2, {0, 10, 0, 0}, "00:10:00;00"},  // every tenth minute keeps its labels
    {107892, 30, 2, {1, 0, 0, 0}, "01:00:00;00"},
    {2589407, 30, 2, {23, 59, 59, 29}, "23:59:59;29"},
    {3599, 60, 4, {0, 0, 59, 59}, "00:00:59;59"},
    {3600, 60, 4, {0, 1, 0, 4}, "00:01:00;04"},
    {35964, 60, 4, {0, 10, 0, 0}, "00:10:00;00"},
    {215784, 60, 4, {1, 0, 0, 0}, "01:00:00;00"},
    {5178815, 60, 4, {23, 59, 59, 59}, "23:59:59;59"},
};

}  // namespace testcases

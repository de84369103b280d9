// A picture written as a PNG file (8-bit RGB, no compression), for the long
// run's photographs of the panel's window; no library needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace longrun {

// `pixels` row by row as 0x00RRGGBB (the top byte ignored). False when the
// file could not be written or the size does not match.
bool WritePng(const std::string& path, int width, int height, const std::vector<uint32_t>& pixels);

}  // namespace longrun

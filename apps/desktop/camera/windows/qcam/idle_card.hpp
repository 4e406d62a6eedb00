#pragma once
// The idle card: the picture every sample carries while no live frame exists. A dark frame
// with a green rounded badge holding the product's initial and the product word below it,
// drawn at twice the output size and reduced by a 2 x 2 box filter. Every measure follows the
// height only, so other widths keep the same sizes, centred.
//
// Threads: any; no shared state.

#include <cstdint>
#include <vector>

#include "log.hpp"

namespace qcam {

// Sizes `bgra` to width x height x 4 and draws the card. False when no drawing surface can be
// made: the buffer then holds the plain background.
bool RenderIdleCard(std::vector<uint8_t>& bgra, uint32_t width, uint32_t height,
                    const LogSink& log);

}  // namespace qcam

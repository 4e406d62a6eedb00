#pragma once
// The captions window's own drawing: a caption board laid out with Pango and painted with
// Cairo, in the look the captions page had (dark panel, rows of bubble, name, flag and text).
// Main thread only; one painter per window, reused for every update, so fonts, flag images
// and text layouts are made once and kept.

#include <cairo.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/caption_board.hpp"

namespace tolvera::platform::linux_backend {

class CaptionPainter {
 public:
  CaptionPainter();
  ~CaptionPainter();
  CaptionPainter(const CaptionPainter&) = delete;
  CaptionPainter& operator=(const CaptionPainter&) = delete;

  // Lays `board` out in a window of `size` (logical px) and answers where its panel stands:
  // the panel's rectangle, or nothing when hidden or with nothing to show. paint() draws this
  // layout until the next call.
  CaptionBoardPlace layout(const CaptionBoard& board, LogicalSize size);
  // Paints the last layout onto `cr`, which is scaled to logical px and cleared to
  // transparent. `hover`: the pointer is over the panel, which shows the close button.
  void paint(cairo_t* cr, bool hover);
  // Where the close button stands in the last layout (it shows only while hovered), and the
  // resize grip of a "free" panel.
  std::optional<LogicalRect> close_button() const;
  std::optional<LogicalRect> resize_grip() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The flag images built into the program: the pages' square flags, one per flag country,
// as SVG. Generated at build time (caption_flags.cmake).
struct CaptionFlagImage {
  std::string_view country;
  std::span<const unsigned char> svg;
};
std::span<const CaptionFlagImage> caption_flag_images();

}  // namespace tolvera::platform::linux_backend

#pragma once
// Captions drawn by the program itself instead of a page: what a caption board shows, in the
// terms of the caption displays (rows of what was said and its translation, a live line, a
// panel laid out below the island, to the left or freely). The shell decides what shows; the
// backend lays the text out and paints it, right-to-left scripts and emoji included. A page
// did the same at several times the cost for every new line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_windows.hpp"

namespace tolvera::platform {

enum class CaptionTone : uint8_t { ink, ink2, muted };

// One line of a row: what was said, or its translation after an arrow.
struct CaptionLine {
  std::string name;  // the speaker's first name before the text, in the heading font
  std::string flag;  // the spoken language's country ("br", "us"); no flag when empty
  std::string text;
  bool arrow = false;    // a translation: "↳" before it
  bool dots = false;     // "•••" after the text: more is coming
  bool speaker = false;  // the translated voice is playing: a speaker mark after it
  bool italic = false;   // a line still being spoken
  bool large = false;    // the board's large text size, else its small one
  CaptionTone tone = CaptionTone::ink;
  int max_lines = 6;  // cut with an ellipsis past this many lines
  bool operator==(const CaptionLine&) const = default;
};

struct CaptionRow {
  double opacity = 1;
  std::string letter;   // in the round bubble before the row
  std::string picture;  // the account's picture, a local image file, shown instead when readable
  std::vector<CaptionLine> lines;
  bool operator==(const CaptionRow&) const = default;
};

enum class CaptionLayout : uint8_t {
  hidden,
  // A strip centred at the bottom of the window, at most 900 px wide, large text.
  below,
  // A panel across the bottom of the window under a heading.
  left,
  // A panel filling the window, moved by dragging it and sized from its corner.
  free,
  // The island's pill: no panel, the rows drawn over the page into `slot`, the box the page
  // keeps for them, in its small text sizes.
  pill,
};

// A short text in a box the page keeps for it, drawn over the page with the rows ("pill"): the
// run's timer in the island's power button, whose every second would otherwise be a frame of
// the page.
struct CaptionTag {
  LogicalRect box;  // window pixels, after `scale`
  std::string text;
  uint8_t r = 255, g = 255, b = 255;
  double scale = 1;
  double alpha = 1;
  bool operator==(const CaptionTag&) const = default;
};

struct CaptionBoard {
  CaptionLayout layout = CaptionLayout::hidden;
  std::string title;  // the heading of "left"
  std::string empty;  // shown in "left" and "free" while there are no rows
  std::vector<CaptionRow> rows;
  // While set, the panel keeps the largest size its rows gave it, so that lines coming and
  // going do not move everything around it; a board without it fits its rows again.
  bool hold_size = false;
  std::string close_tip;
  std::string drag_tip;
  std::string resize_tip;
  // "pill": where the page keeps the rows' box (window pixels, after `scale`), the page's zoom
  // of its content and its opacity.
  LogicalRect slot;
  double scale = 1;
  double alpha = 1;
  std::optional<CaptionTag> tag;
  bool operator==(const CaptionBoard&) const = default;
};

// Where a shown board's panel stands, logical pixels from the window's top left: what takes
// the pointer, everything else passing clicks through.
struct CaptionBoardPlace {
  std::vector<LogicalRect> hits;
  LogicalSize window;  // the window's size it was laid out in
  // "pill": the size the rows take, before `scale` (held as the panel is): the box the page
  // keeps for them.
  LogicalSize content;
};

}  // namespace tolvera::platform

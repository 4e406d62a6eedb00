#pragma once
// The content of a window that shows a caption board: a drawing area painted by the caption
// painter, a close button while the pointer is over the panel, and in the free layout the
// panel moved by dragging it and sized from its corner. Or a board over a page: the area laid
// over the page's view in a GtkOverlay, taking no input. Main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "platform/app_context.hpp"
#include "platform/caption_board.hpp"

namespace tolvera::platform::linux_backend {

class CaptionPainter;

class CaptionBoardView {
 public:
  // Adds the drawing area to `window`, whose configuration carries the hooks; with `overlay`,
  // a GtkOverlay in the window, over its main child.
  CaptionBoardView(GtkWidget* window, const WindowConfig& config, GtkWidget* overlay = nullptr);
  ~CaptionBoardView();
  CaptionBoardView(const CaptionBoardView&) = delete;
  CaptionBoardView& operator=(const CaptionBoardView&) = delete;

  // Where the board stands as laid out now.
  CaptionBoardPlace show(CaptionBoard board);
  // The window's pixels as RGBA rows, drawn as they are on screen.
  Snapshot snapshot();
  // Paints the board onto `cr`, in logical pixels (an overlay's board over its page's pixels).
  void paint(cairo_t* cr);

 private:
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data);
  static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data);
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data);
  static gboolean on_leave(GtkWidget* widget, GdkEventCrossing* event, gpointer data);
  static gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data);

  // Lays the board out for the area's size and tells where its panel stands when that moved.
  void relayout();
  void set_pointer(std::optional<std::pair<double, double>> at);
  bool over_panel(double x, double y) const;

  GtkWidget* window_;
  GtkWidget* area_;
  bool overlay_;
  std::function<void(const CaptionBoardPlace&)> on_place_;
  std::function<void()> on_close_;
  std::unique_ptr<CaptionPainter> painter_;
  CaptionBoard board_;
  std::optional<CaptionBoardPlace> place_;
  LogicalSize size_;
  bool hover_ = false;
  const char* tip_ = nullptr;
};

}  // namespace tolvera::platform::linux_backend

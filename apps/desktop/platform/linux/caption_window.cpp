#include "caption_window.hpp"

#include <algorithm>
#include <cmath>

#include "caption_paint.hpp"
#include "webview_window.hpp"

namespace tolvera::platform::linux_backend {
namespace {

bool inside(const LogicalRect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

bool same_place(const CaptionBoardPlace& a, const CaptionBoardPlace& b) {
  return a.window == b.window && a.content == b.content && a.hits == b.hits;
}

}  // namespace

CaptionBoardView::CaptionBoardView(GtkWidget* window, const WindowConfig& config,
                                   GtkWidget* overlay)
    : window_(window),
      area_(gtk_drawing_area_new()),
      overlay_(overlay != nullptr),
      on_place_(config.on_board_place),
      on_close_(config.on_board_close),
      painter_(std::make_unique<CaptionPainter>()) {
  // Held for this object's life: the window may be destroyed, and its children with it,
  // before the host lets go of this view.
  g_object_ref(area_);
  g_signal_connect(area_, "draw", G_CALLBACK(&CaptionBoardView::on_draw), this);
  g_signal_connect(area_, "size-allocate", G_CALLBACK(&CaptionBoardView::on_size_allocate), this);
  if (overlay) {
    // Clicks, the pointer and the keys are the page's, under it: the overlay's window lets
    // them through, and the area has no window of its own that would take them.
    gtk_widget_set_has_window(area_, FALSE);
    gtk_widget_set_can_focus(area_, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area_);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), area_, TRUE);
    gtk_widget_show(area_);
    return;
  }
  gtk_widget_add_events(area_,
                        GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(&CaptionBoardView::on_motion), this);
  g_signal_connect(area_, "leave-notify-event", G_CALLBACK(&CaptionBoardView::on_leave), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(&CaptionBoardView::on_press), this);
  gtk_container_add(GTK_CONTAINER(window_), area_);
  gtk_widget_show(area_);
}

CaptionBoardView::~CaptionBoardView() {
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
}

CaptionBoardPlace CaptionBoardView::show(CaptionBoard board) {
  if (board == board_ && place_) return *place_;
  // Only the tag's text changed (the timer's second): only its box is drawn again.
  std::optional<LogicalRect> only;
  if (place_ && board.tag && board_.tag && board.tag->box == board_.tag->box) {
    CaptionBoard same = board;
    same.tag = board_.tag;
    if (same == board_) only = board.tag->box;
  }
  board_ = std::move(board);
  relayout();
  // The text may run a little past its box (see the painter): a margin around it.
  if (only)
    gtk_widget_queue_draw_area(area_, int(std::floor(only->x)) - 4, int(std::floor(only->y)) - 4,
                               int(std::ceil(only->width)) + 24, int(std::ceil(only->height)) + 8);
  else
    gtk_widget_queue_draw(area_);
  return *place_;
}

void CaptionBoardView::paint(cairo_t* cr) {
  painter_->paint(cr, hover_);
}

void CaptionBoardView::relayout() {
  CaptionBoardPlace place = painter_->layout(board_, size_);
  place.window = size_;
  if (place_ && same_place(*place_, place)) return;
  place_ = place;
  if (hover_ && place.hits.empty()) hover_ = false;
  if (on_place_) on_place_(place);
}

Snapshot CaptionBoardView::snapshot() {
  const int scale = gtk_widget_get_scale_factor(area_);
  const int width = std::max(1, gtk_widget_get_allocated_width(area_));
  const int height = std::max(1, gtk_widget_get_allocated_height(area_));
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  painter_->paint(cr, hover_);
  cairo_destroy(cr);
  Snapshot out = snapshot_pixels(surface);
  cairo_surface_destroy(surface);
  return out;
}

gboolean CaptionBoardView::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<CaptionBoardView*>(data);
  if (!self->overlay_) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  self->painter_->paint(cr, self->hover_);
  return TRUE;
}

void CaptionBoardView::on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<CaptionBoardView*>(data);
  const LogicalSize size{static_cast<double>(allocation->width),
                         static_cast<double>(allocation->height)};
  if (size.width == self->size_.width && size.height == self->size_.height) return;
  self->size_ = size;
  self->relayout();
}

bool CaptionBoardView::over_panel(double x, double y) const {
  if (!place_) return false;
  return std::any_of(place_->hits.begin(), place_->hits.end(),
                     [&](const LogicalRect& r) { return inside(r, x, y); });
}

void CaptionBoardView::set_pointer(std::optional<std::pair<double, double>> at) {
  const bool hover = at && over_panel(at->first, at->second);
  const char* tip = nullptr;
  if (hover) {
    auto close = painter_->close_button();
    auto grip = painter_->resize_grip();
    if (close && inside(*close, at->first, at->second))
      tip = board_.close_tip.c_str();
    else if (board_.layout == CaptionLayout::free)
      tip = grip && inside(*grip, at->first, at->second) ? board_.resize_tip.c_str()
                                                         : board_.drag_tip.c_str();
  }
  if (tip != tip_) {
    tip_ = tip;
    gtk_widget_set_tooltip_text(area_, tip && *tip ? tip : nullptr);
  }
  if (hover == hover_) return;
  hover_ = hover;
  gtk_widget_queue_draw(area_);
}

gboolean CaptionBoardView::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  static_cast<CaptionBoardView*>(data)->set_pointer(std::pair{event->x, event->y});
  return FALSE;
}

gboolean CaptionBoardView::on_leave(GtkWidget*, GdkEventCrossing*, gpointer data) {
  static_cast<CaptionBoardView*>(data)->set_pointer(std::nullopt);
  return FALSE;
}

gboolean CaptionBoardView::on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<CaptionBoardView*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
  self->set_pointer(std::pair{event->x, event->y});
  if (!self->hover_) return FALSE;
  if (auto close = self->painter_->close_button(); close && inside(*close, event->x, event->y)) {
    if (self->on_close_) self->on_close_();
    return TRUE;
  }
  if (self->board_.layout != CaptionLayout::free) return FALSE;
  const int x = static_cast<int>(event->x_root), y = static_cast<int>(event->y_root);
  if (auto grip = self->painter_->resize_grip(); grip && inside(*grip, event->x, event->y))
    gtk_window_begin_resize_drag(GTK_WINDOW(self->window_), GDK_WINDOW_EDGE_SOUTH_EAST, 1, x, y,
                                 event->time);
  else
    gtk_window_begin_move_drag(GTK_WINDOW(self->window_), 1, x, y, event->time);
  return TRUE;
}

}  // namespace tolvera::platform::linux_backend

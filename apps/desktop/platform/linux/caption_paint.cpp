// Caption boards laid out with Pango and painted with Cairo. A board comes several times a
// second while people speak, so everything that does not change with its text is made once:
// font descriptions, line-height attributes, the panel's blurred shadow, flag and picture
// images (per pixel size); text layouts are pooled and refilled.
#include "caption_paint.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolvera::platform::linux_backend {
namespace {

struct Rgb {
  double r = 0, g = 0, b = 0;
};
constexpr Rgb rgb(uint32_t v) {
  return {double((v >> 16) & 0xff) / 255, double((v >> 8) & 0xff) / 255, double(v & 0xff) / 255};
}
constexpr Rgb kInk = rgb(0xf5f5f7);
constexpr Rgb kInk2 = rgb(0xd1d1d6);
constexpr Rgb kMuted = rgb(0xa1a1a6);
constexpr Rgb kBubble = rgb(0x3a3a3c);
constexpr Rgb kLine = rgb(0x38383a);
constexpr Rgb kSurface = rgb(0x1c1c1e);
constexpr double kSurfaceAlpha = 0.9;

constexpr double kRadius = 22;
// The page's "0 6px 18px #0000008c": a blur radius of 18 px is a gaussian of sigma 9, here
// three box blurs of radius 9, which reach 27 px out.
constexpr int kShadowY = 6;
constexpr int kShadowBox = 9;
constexpr int kShadowReach = 3 * kShadowBox;
constexpr double kShadowAlpha = double(0x8c) / 255;

constexpr char kTextFamily[] = "Inter, Cantarell, Noto Sans, sans-serif";
constexpr char kHeadFamily[] = "Space Grotesk, sans-serif";

struct TextSize {
  int px;
  int line;
};
constexpr TextSize kH1{22, 26};
constexpr TextSize kH3{15, 20};
constexpr TextSize kBody{13, 18};
constexpr TextSize kCaption{12, 16};
constexpr TextSize kMicro{11, 14};

constexpr int kBubbleSize = 20;
constexpr int kBubbleGap = 8;
constexpr int kItemGap = 4;
constexpr int kRowGap = 4;
constexpr int kIconSize = 12;  // flags and the speaker mark
constexpr int kMinTextWidth = 24;
constexpr int kCloseSize = 24;
constexpr int kCloseInset = 8;
constexpr int kGripSize = 16;
// The pill's rows are as wide as the island's 660 px less its 12 px sides.
constexpr int kPillContentMax = 636;

Rgb tone_color(CaptionTone tone) {
  switch (tone) {
    case CaptionTone::ink2:
      return kInk2;
    case CaptionTone::muted:
      return kMuted;
    case CaptionTone::ink:
      break;
  }
  return kInk;
}

void set_color(cairo_t* cr, Rgb c, double alpha = 1) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The scale from logical to device pixels: the context's own times its surface's (GTK sets
// the window scale on the surface).
// An image drawn into a `size` square at (x, y), whatever its own pixel size.
void paint_image(cairo_t* cr, cairo_surface_t* image, double x, double y, double size) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, size / double(cairo_image_surface_get_width(image)),
              size / double(cairo_image_surface_get_height(image)));
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

double device_scale(cairo_t* cr) {
  double dx = 1, dy = 0;
  cairo_user_to_device_distance(cr, &dx, &dy);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
  return std::max(1.0, std::hypot(dx, dy) * sx);
}

// Three box blurs each way over an A8 image: a near-gaussian of sigma `box` * 0.58 * 3.
void blur_a8(unsigned char* data, int width, int height, int stride, int box) {
  std::vector<int> line(size_t(std::max(width, height)));
  std::vector<int> out(line.size());
  auto pass = [&](int n) {
    // Running sum over [i - box, i + box], edges reading as zero.
    int sum = 0;
    for (int i = 0; i < std::min(box, n); ++i) sum += line[size_t(i)];
    for (int i = 0; i < n; ++i) {
      if (i + box < n) sum += line[size_t(i + box)];
      out[size_t(i)] = sum / (2 * box + 1);
      if (i - box >= 0) sum -= line[size_t(i - box)];
    }
    std::swap(line, out);
  };
  for (int y = 0; y < height; ++y) {
    unsigned char* row = data + ptrdiff_t(y) * stride;
    for (int x = 0; x < width; ++x) line[size_t(x)] = row[x];
    for (int p = 0; p < 3; ++p) pass(width);
    for (int x = 0; x < width; ++x) row[x] = static_cast<unsigned char>(line[size_t(x)]);
  }
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) line[size_t(y)] = data[ptrdiff_t(y) * stride + x];
    for (int p = 0; p < 3; ++p) pass(height);
    for (int y = 0; y < height; ++y)
      data[ptrdiff_t(y) * stride + x] = static_cast<unsigned char>(line[size_t(y)]);
  }
}

// Caption text is one paragraph of valid UTF-8; anything else is made so in `scratch`.
std::string_view clean_text(std::string_view text, std::string& scratch) {
  const bool valid = g_utf8_validate(text.data(), gssize(text.size()), nullptr);
  const bool breaks = text.find_first_of("\n\r\t") != std::string_view::npos;
  if (valid && !breaks) return text;
  if (valid) {
    scratch.assign(text);
  } else {
    gchar* made = g_utf8_make_valid(text.data(), gssize(text.size()));
    scratch = made;
    g_free(made);
  }
  std::replace_if(
      scratch.begin(), scratch.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; },
      ' ');
  return scratch;
}

enum class OpKind : uint8_t { text, flag, speaker, bubble };

// One thing to draw, at content coordinates.
struct Op {
  OpKind kind = OpKind::text;
  double x = 0, y = 0;
  PangoLayout* layout = nullptr;  // the text; a bubble's letter
  Rgb color;
  std::string key;  // a flag's country, a bubble's picture
};

Op make_op(OpKind kind, double x, double y, PangoLayout* layout, Rgb color, std::string key = {}) {
  Op op;
  op.kind = kind;
  op.x = x;
  op.y = y;
  op.layout = layout;
  op.color = color;
  op.key = std::move(key);
  return op;
}

// Ops [begin, end) drawn at `opacity`.
struct Group {
  double opacity = 1;
  size_t begin = 0, end = 0;
};

// A line measured before the panel's width is known, placed once it is.
struct Piece {
  OpKind kind = OpKind::text;
  PangoLayout* layout = nullptr;
  int w = 0, h = 0;
  int y = 0;
  int block = 0;  // the width a wrapping text was laid out in
  Rgb color;
  std::string_view key;
};
Piece icon(OpKind kind, Rgb color, std::string_view key) {
  Piece piece;
  piece.kind = kind;
  piece.w = piece.h = kIconSize;
  piece.color = color;
  piece.key = key;
  return piece;
}
struct MeasuredLine {
  std::vector<Piece> pieces;
  bool rtl = false;
  int w = 0, h = 0, lh = 0;
};
struct MeasuredRow {
  const CaptionRow* row = nullptr;
  PangoLayout* letter = nullptr;
  std::vector<MeasuredLine> lines;
  int w = 0, h = 0;
  int bubble_y = 0, lines_y = 0;
};

}  // namespace

struct CaptionPainter::State {
  PangoContext* context = nullptr;
  std::map<int, PangoFontDescription*> fonts;
  std::map<int, PangoAttrList*> line_heights;
  std::vector<PangoLayout*> layouts;  // the pool; the first `layouts_used` hold the last layout
  size_t layouts_used = 0;
  std::string scratch;

  bool svg = false;  // GdkPixbuf reads SVG
  std::map<std::string, std::span<const unsigned char>, std::less<>> flag_svgs;
  // Images by name and pixel size, drawn round; null where unreadable.
  using Images = std::map<std::pair<std::string, int>, cairo_surface_t*>;
  Images flags;
  Images pictures;

  cairo_surface_t* shadow = nullptr;  // a blurred rounded square, drawn in nine slices
  int shadow_corner = 0;              // the slices' corner size; the middle row/column is one px

  // The last layout.
  bool shown = false;
  CaptionLayout mode = CaptionLayout::hidden;
  LogicalRect panel;  // "pill": the page's slot
  double pad_x = 0, pad_y = 0;
  double zoom = 1, alpha = 1;  // "pill": the page's scale and opacity
  std::optional<CaptionTag> tag;
  PangoLayout* tag_layout = nullptr;
  PangoAttrList* tabular = nullptr;  // the tag's digits all one width
  std::vector<Op> ops;
  std::vector<Group> groups;

  // The size held while boards ask for it.
  CaptionLayout held_mode = CaptionLayout::hidden;
  double held_w = 0, held_h = 0;

  State();
  ~State();

  PangoFontDescription* font(bool head, int px, bool bold, bool italic);
  PangoAttrList* line_height(int px);
  PangoLayout* text(std::string_view text, PangoFontDescription* font, int line, int width,
                    int max_lines);
  bool has_flag(std::string_view country) const;
  cairo_surface_t* flag(const std::string& country, int px);
  cairo_surface_t* picture(const std::string& path, int px);
  void make_shadow();
  void draw_shadow(cairo_t* cr) const;

  MeasuredLine measure_line(const CaptionLine& line, int avail, TextSize big, TextSize small);
  MeasuredRow measure_row(const CaptionRow& row, int avail, TextSize big, TextSize small);
  void place_line(const MeasuredLine& line, double x, double width, double y);
  void place_row(const MeasuredRow& row, double width, double y);
  void draw_op(cairo_t* cr, const Op& op, double scale);
  void draw_rows(cairo_t* cr, double scale);
  CaptionBoardPlace layout_pill(const CaptionBoard& board, LogicalSize size);
  void paint_pill(cairo_t* cr);
};

CaptionPainter::State::State() {
  context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  // Glyph advances independent of the window's scale and hinting: a layout measured once
  // paints the same at any scale. Grey antialiasing: the window is translucent.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);

  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f; f = f->next) {
    gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    if (name && std::string_view(name) == "svg") svg = true;
    g_free(name);
  }
  g_slist_free(formats);
  for (const CaptionFlagImage& image : caption_flag_images())
    flag_svgs.emplace(std::string(image.country), image.svg);
  make_shadow();
}

CaptionPainter::State::~State() {
  for (PangoLayout* layout : layouts) g_object_unref(layout);
  for (auto& [key, font] : fonts) pango_font_description_free(font);
  for (auto& [key, list] : line_heights) pango_attr_list_unref(list);
  if (tabular) pango_attr_list_unref(tabular);
  for (auto* cache : {&flags, &pictures})
    for (auto& [key, surface] : *cache)
      if (surface) cairo_surface_destroy(surface);
  if (shadow) cairo_surface_destroy(shadow);
  g_object_unref(context);
}

PangoFontDescription* CaptionPainter::State::font(bool head, int px, bool bold, bool italic) {
  const int key = (int(head) << 20) | (px << 2) | (int(bold) << 1) | int(italic);
  auto it = fonts.find(key);
  if (it != fonts.end()) return it->second;
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, head ? kHeadFamily : kTextFamily);
  pango_font_description_set_absolute_size(desc, px * PANGO_SCALE);
  pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  fonts.emplace(key, desc);
  return desc;
}

PangoAttrList* CaptionPainter::State::line_height(int px) {
  auto it = line_heights.find(px);
  if (it != line_heights.end()) return it->second;
  // Each line box `px` high with the text centred in it, as a page's line-height.
  PangoAttrList* list = pango_attr_list_new();
  pango_attr_list_insert(list, pango_attr_line_height_new_absolute(px * PANGO_SCALE));
  line_heights.emplace(px, list);
  return list;
}

// A pooled layout holding `text`: on one line, or wrapped at `width` and cut with an
// ellipsis past `max_lines` (0: no limit).
PangoLayout* CaptionPainter::State::text(std::string_view text, PangoFontDescription* desc,
                                         int line, int width, int max_lines) {
  if (layouts_used == layouts.size()) layouts.push_back(pango_layout_new(context));
  PangoLayout* layout = layouts[layouts_used++];
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_attributes(layout, line_height(line));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_width(layout, width > 0 ? width * PANGO_SCALE : -1);
  pango_layout_set_ellipsize(layout, max_lines > 0 ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
  pango_layout_set_height(layout, max_lines > 0 ? -max_lines : -1);
  const std::string_view clean = clean_text(text, scratch);
  pango_layout_set_text(layout, clean.data(), int(clean.size()));
  return layout;
}

bool CaptionPainter::State::has_flag(std::string_view country) const {
  return svg && flag_svgs.find(country) != flag_svgs.end();
}

// The flag drawn once per pixel size: round, ready to copy.
cairo_surface_t* CaptionPainter::State::flag(const std::string& country, int px) {
  auto key = std::make_pair(country, px);
  auto it = flags.find(key);
  if (it != flags.end()) return it->second;
  cairo_surface_t* surface = nullptr;
  auto svg_it = flag_svgs.find(country);
  GdkPixbufLoader* loader =
      svg_it != flag_svgs.end() ? gdk_pixbuf_loader_new_with_type("svg", nullptr) : nullptr;
  if (loader) {
    gdk_pixbuf_loader_set_size(loader, px, px);
    const bool wrote =
        gdk_pixbuf_loader_write(loader, svg_it->second.data(), svg_it->second.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* image = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (image) {
      surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px, px);
      cairo_t* cr = cairo_create(surface);
      cairo_arc(cr, px / 2.0, px / 2.0, px / 2.0, 0, 2 * M_PI);
      cairo_clip(cr);
      cairo_scale(cr, double(px) / gdk_pixbuf_get_width(image),
                  double(px) / gdk_pixbuf_get_height(image));
      gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
      cairo_paint(cr);
      cairo_destroy(cr);
    }
    g_object_unref(loader);
  }
  flags.emplace(std::move(key), surface);
  return surface;
}

// The account's picture, read once per pixel size and cropped round to fill the bubble.
cairo_surface_t* CaptionPainter::State::picture(const std::string& path, int px) {
  auto key = std::make_pair(path, px);
  auto it = pictures.find(key);
  if (it != pictures.end()) return it->second;
  // Another account's picture (or size) replaces this one; a few entries are plenty.
  if (pictures.size() >= 8) {
    for (auto& [k, surface] : pictures)
      if (surface) cairo_surface_destroy(surface);
    pictures.clear();
  }
  cairo_surface_t* surface = nullptr;
  if (GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr)) {
    const int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
    if (w > 0 && h > 0) {
      surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px, px);
      cairo_t* cr = cairo_create(surface);
      cairo_arc(cr, px / 2.0, px / 2.0, px / 2.0, 0, 2 * M_PI);
      cairo_clip(cr);
      const double s = double(px) / std::min(w, h);
      cairo_translate(cr, (px - w * s) / 2, (px - h * s) / 2);
      cairo_scale(cr, s, s);
      gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_paint(cr);
      cairo_destroy(cr);
    }
    g_object_unref(image);
  }
  pictures.emplace(std::move(key), surface);
  return surface;
}

void CaptionPainter::State::make_shadow() {
  // A rounded square whose straight sides are just one pixel long once the corners, the blur
  // and the offset are taken away: its corners, edges and middle stretch to any panel. A box
  // shadow shows only outside its box (the panel is translucent), so the panel's place, 6 px
  // above, is cut out here and not clipped away at each paint.
  const int inner = 2 * std::max(int(kRadius) + kShadowY, kShadowReach) + 1;
  const int size = inner + 2 * kShadowReach;
  shadow_corner = (size - 1) / 2;
  cairo_surface_t* blurred = cairo_image_surface_create(CAIRO_FORMAT_A8, size, size);
  cairo_t* cr = cairo_create(blurred);
  rounded_rect(cr, kShadowReach, kShadowReach, inner, inner, kRadius);
  cairo_set_source_rgba(cr, 0, 0, 0, kShadowAlpha);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(blurred);
  blur_a8(cairo_image_surface_get_data(blurred), size, size,
          cairo_image_surface_get_stride(blurred), kShadowBox);
  cairo_surface_mark_dirty(blurred);
  // As an image of black (a source to fill with), the fastest way Cairo copies.
  shadow = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cr = cairo_create(shadow);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_mask_surface(cr, blurred, 0, 0);
  rounded_rect(cr, kShadowReach, kShadowReach - kShadowY, inner, inner, kRadius);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(blurred);
}

void CaptionPainter::State::draw_shadow(cairo_t* cr) const {
  const double x = panel.x - kShadowReach, y = panel.y + kShadowY - kShadowReach;
  const double w = panel.width + 2 * kShadowReach, h = panel.height + 2 * kShadowReach;
  const double size = cairo_image_surface_get_width(shadow);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(shadow);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
  cairo_set_source(cr, pattern);
  // Per axis: the two ends copied (halved when the panel is smaller than the image), the
  // middle stretched from the image's middle pixel.
  struct Span {
    double src, src_len, dst, dst_len;
  };
  auto spans = [&](double at, double len) {
    const double end = std::min(double(shadow_corner), len / 2);
    return std::array<Span, 3>{Span{0, end, at, end},
                               Span{double(shadow_corner), 1, at + end, len - 2 * end},
                               Span{size - end, end, at + len - end, end}};
  };
  const auto xs = spans(x, w), ys = spans(y, h);
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      const Span& sx = xs[i];
      const Span& sy = ys[j];
      // The middle is all panel.
      if ((i == 1 && j == 1) || sx.dst_len <= 0 || sy.dst_len <= 0) continue;
      cairo_matrix_t m;
      const double kx = sx.src_len / sx.dst_len, ky = sy.src_len / sy.dst_len;
      cairo_matrix_init(&m, kx, 0, 0, ky, sx.src - sx.dst * kx, sy.src - sy.dst * ky);
      cairo_pattern_set_matrix(pattern, &m);
      cairo_rectangle(cr, sx.dst, sy.dst, sx.dst_len, sy.dst_len);
      cairo_fill(cr);
    }
  }
  cairo_pattern_destroy(pattern);
}

// [name] [flag] [arrow] text [dots] [speaker], 4 px apart; the text wraps in what the others
// leave of `avail`.
MeasuredLine CaptionPainter::State::measure_line(const CaptionLine& line, int avail, TextSize big,
                                                 TextSize small) {
  const TextSize size = line.large ? big : small;
  const Rgb color = tone_color(line.tone);
  MeasuredLine out;
  out.lh = size.line;
  auto add_text = [&](std::string_view s, PangoFontDescription* desc, Rgb c) {
    Piece piece;
    piece.color = c;
    piece.layout = text(s, desc, size.line, 0, 0);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(piece.layout, nullptr, &logical);
    piece.w = logical.width;
    piece.h = size.line;
    out.pieces.push_back(piece);
  };
  if (!line.name.empty()) add_text(line.name, font(true, size.px, true, false), color);
  if (!line.flag.empty() && has_flag(line.flag))
    out.pieces.push_back(icon(OpKind::flag, color, line.flag));
  if (line.arrow) add_text("\u21b3", font(false, size.px, false, false), color);
  const size_t text_at = out.pieces.size();
  if (!line.text.empty()) out.pieces.emplace_back().color = color;
  if (line.dots) add_text("\u2022\u2022\u2022", font(false, size.px, false, false), kMuted);
  if (line.speaker) out.pieces.push_back(icon(OpKind::speaker, color, {}));
  if (!line.text.empty()) {
    int others = kItemGap * int(out.pieces.size() - 1);
    for (const Piece& p : out.pieces) others += p.w;
    Piece& piece = out.pieces[text_at];
    piece.block = std::max(kMinTextWidth, avail - others);
    piece.layout = text(line.text, font(false, size.px, false, line.italic), size.line, piece.block,
                        std::max(1, line.max_lines));
    PangoRectangle logical;
    pango_layout_get_pixel_extents(piece.layout, nullptr, &logical);
    piece.w = std::min(logical.width, piece.block);
    piece.h = pango_layout_get_line_count(piece.layout) * size.line;
    out.rtl = pango_layout_get_line_readonly(piece.layout, 0)->resolved_dir == PANGO_DIRECTION_RTL;
  }
  // Texts share a baseline (the fonts differ); icons sit in the middle of the first line box.
  int baseline = 0;
  for (const Piece& p : out.pieces)
    if (p.kind == OpKind::text) baseline = std::max(baseline, pango_layout_get_baseline(p.layout));
  for (Piece& p : out.pieces) {
    p.y = p.kind == OpKind::text ? (baseline - pango_layout_get_baseline(p.layout)) / PANGO_SCALE
                                 : (size.line - kIconSize) / 2;
    out.h = std::max(out.h, p.y + p.h);
  }
  for (const Piece& p : out.pieces) out.w += p.w;
  if (!out.pieces.empty()) out.w += kItemGap * int(out.pieces.size() - 1);
  return out;
}

MeasuredRow CaptionPainter::State::measure_row(const CaptionRow& row, int avail, TextSize big,
                                               TextSize small) {
  MeasuredRow out;
  out.row = &row;
  if (!row.letter.empty())
    out.letter = text(row.letter, font(false, kMicro.px, false, false), kMicro.line, 0, 0);
  const int lines_avail = avail - kBubbleSize - kBubbleGap;
  int lines_w = 0, lines_h = 0;
  for (const CaptionLine& line : row.lines) {
    out.lines.push_back(measure_line(line, lines_avail, big, small));
    lines_w = std::max(lines_w, out.lines.back().w);
    lines_h += out.lines.back().h;
  }
  // The bubble in the middle of the first line box.
  const int first = out.lines.empty() ? kBubbleSize : out.lines.front().lh;
  const int middle = std::max(first, kBubbleSize) / 2;
  out.bubble_y = middle - kBubbleSize / 2;
  out.lines_y = middle - first / 2;
  out.w = kBubbleSize + kBubbleGap + lines_w;
  out.h = std::max(out.bubble_y + kBubbleSize, out.lines_y + lines_h);
  return out;
}

// Left to right, or from the right end for a right-to-left text.
void CaptionPainter::State::place_line(const MeasuredLine& line, double x, double width, double y) {
  double at = line.rtl ? x + width : x;
  for (const Piece& p : line.pieces) {
    if (line.rtl) at -= p.w;
    // A wrapped text's lines stand aligned in the width it was laid out in, to its right end
    // when right to left.
    const double left = p.block > 0 && line.rtl ? at + p.w - p.block : at;
    ops.push_back(make_op(p.kind, left, y + p.y, p.layout, p.color, std::string(p.key)));
    at = line.rtl ? at - kItemGap : at + p.w + kItemGap;
  }
}

void CaptionPainter::State::place_row(const MeasuredRow& row, double width, double y) {
  const double opacity = std::clamp(row.row->opacity, 0.0, 1.0);
  groups.push_back(Group{opacity, ops.size(), ops.size()});
  ops.push_back(make_op(OpKind::bubble, 0, y + row.bubble_y, row.letter, kInk2, row.row->picture));
  double line_y = y + row.lines_y;
  for (const MeasuredLine& line : row.lines) {
    place_line(line, kBubbleSize + kBubbleGap, width - kBubbleSize - kBubbleGap, line_y);
    line_y += line.h;
  }
  groups.back().end = ops.size();
}

CaptionPainter::CaptionPainter() : state_(std::make_unique<State>()) {}
CaptionPainter::~CaptionPainter() = default;

CaptionBoardPlace CaptionPainter::layout(const CaptionBoard& board, LogicalSize size) {
  State& s = *state_;
  s.layouts_used = 0;
  s.ops.clear();
  s.groups.clear();
  s.shown = false;
  s.mode = board.layout;
  if (board.layout == CaptionLayout::pill) return s.layout_pill(board, size);
  const double win_w = std::floor(size.width), win_h = std::floor(size.height);
  const bool below = board.layout == CaptionLayout::below;
  const bool fills = board.layout == CaptionLayout::free;
  const double margin = fills ? 4 : 8;
  const bool nothing = board.layout == CaptionLayout::hidden || (below && board.rows.empty());
  if (nothing || win_w <= 2 * margin + 40 || win_h <= 2 * margin + 40) {
    s.held_mode = CaptionLayout::hidden;
    return {};
  }
  s.pad_x = below ? 16 : 12;
  s.pad_y = 12;
  const TextSize big = below ? kH1 : kH3;
  const TextSize small = below ? kH3 : kBody;
  const double max_panel_w = below ? std::min(900.0, win_w - 2 * margin) : win_w - 2 * margin;
  const int content_max = int(max_panel_w - 2 * s.pad_x);

  std::vector<MeasuredRow> rows;
  rows.reserve(board.rows.size());
  int rows_w = 0, body_h = 0;
  for (const CaptionRow& row : board.rows) {
    // Rows past the bottom of a full panel would only be clipped.
    if (fills && body_h > win_h) break;
    rows.push_back(s.measure_row(row, content_max, big, small));
    rows_w = std::max(rows_w, rows.back().w);
    body_h += rows.back().h + (rows.size() > 1 ? kRowGap : 0);
  }
  PangoLayout* empty = nullptr;
  if (rows.empty() && !board.empty.empty()) {
    empty = s.text(board.empty, s.font(false, kBody.px, false, false), kBody.line, content_max, 0);
    body_h = pango_layout_get_line_count(empty) * kBody.line;
  }
  PangoLayout* title = nullptr;
  const int heading = board.layout == CaptionLayout::left ? kCaption.line + 8 : 0;
  if (heading > 0 && !board.title.empty())
    title = s.text(board.title, s.font(false, kCaption.px, false, false), kCaption.line,
                   content_max, 1);

  double panel_w = below ? rows_w + 2 * s.pad_x : max_panel_w;
  double panel_h = heading + body_h + 2 * s.pad_y;
  if (board.hold_size && s.held_mode == board.layout) {
    panel_w = std::max(panel_w, s.held_w);
    panel_h = std::max(panel_h, s.held_h);
  }
  panel_w = std::min(panel_w, max_panel_w);
  panel_h = std::min(panel_h, win_h - 2 * margin);
  if (fills) panel_h = win_h - 2 * margin;
  s.held_mode = board.layout;
  s.held_w = panel_w;
  s.held_h = panel_h;

  s.panel = {.x = below ? std::floor((win_w - panel_w) / 2) : margin,
             .y = fills ? margin : win_h - margin - panel_h,
             .width = panel_w,
             .height = panel_h};
  s.shown = true;

  const double content_w = panel_w - 2 * s.pad_x;
  s.groups.push_back(Group{1, 0, 0});
  if (title) s.ops.push_back(make_op(OpKind::text, 0, 0, title, kMuted));
  if (empty) s.ops.push_back(make_op(OpKind::text, 0, heading, empty, kMuted));
  s.groups.back().end = s.ops.size();
  double y = heading;
  // The newest row is the last: rows taller than the band leave at its top, as a list scrolled
  // to its end, so that the newest translation stays in view.
  if (below) y -= std::max(0.0, body_h - (panel_h - 2 * s.pad_y));
  for (const MeasuredRow& row : rows) {
    s.place_row(row, content_w, y);
    y += row.h + kRowGap;
  }
  CaptionBoardPlace place;
  place.hits.push_back(s.panel);
  place.window = size;
  return place;
}

void CaptionPainter::State::draw_op(cairo_t* cr, const Op& op, double scale) {
  switch (op.kind) {
    case OpKind::text:
      set_color(cr, op.color);
      cairo_move_to(cr, op.x, op.y);
      pango_cairo_show_layout(cr, op.layout);
      return;
    case OpKind::flag: {
      cairo_surface_t* image = flag(op.key, int(std::lround(kIconSize * scale)));
      if (!image) return;
      paint_image(cr, image, op.x, op.y, kIconSize);
      // The page's 1 px ring just outside the flag.
      cairo_new_path(cr);
      cairo_arc(cr, op.x + kIconSize / 2.0, op.y + kIconSize / 2.0, kIconSize / 2.0 + 0.5, 0,
                2 * M_PI);
      set_color(cr, kLine);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
      return;
    }
    case OpKind::speaker: {
      // A loudspeaker with two waves, drawn on a 24-unit grid at half size.
      cairo_save(cr);
      cairo_translate(cr, op.x, op.y);
      cairo_scale(cr, kIconSize / 24.0, kIconSize / 24.0);
      cairo_new_path(cr);
      cairo_move_to(cr, 11, 5);
      cairo_line_to(cr, 6, 9);
      cairo_line_to(cr, 2, 9);
      cairo_line_to(cr, 2, 15);
      cairo_line_to(cr, 6, 15);
      cairo_line_to(cr, 11, 19);
      cairo_close_path(cr);
      cairo_new_sub_path(cr);
      cairo_arc(cr, 12, 12, 5, -M_PI / 4, M_PI / 4);
      cairo_new_sub_path(cr);
      cairo_arc(cr, 12, 12, 10, -M_PI / 4, M_PI / 4);
      cairo_restore(cr);
      set_color(cr, op.color);
      cairo_set_line_width(cr, 1);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      cairo_stroke(cr);
      return;
    }
    case OpKind::bubble: {
      if (!op.key.empty()) {
        if (cairo_surface_t* image = picture(op.key, int(std::lround(kBubbleSize * scale)))) {
          paint_image(cr, image, op.x, op.y, kBubbleSize);
          return;
        }
      }
      cairo_new_path(cr);
      cairo_arc(cr, op.x + kBubbleSize / 2.0, op.y + kBubbleSize / 2.0, kBubbleSize / 2.0, 0,
                2 * M_PI);
      set_color(cr, kBubble);
      cairo_fill(cr);
      if (op.layout) {
        PangoRectangle logical;
        pango_layout_get_pixel_extents(op.layout, nullptr, &logical);
        set_color(cr, kInk2);
        cairo_move_to(cr, op.x + (kBubbleSize - logical.width) / 2.0 - logical.x,
                      op.y + (kBubbleSize - logical.height) / 2.0);
        pango_cairo_show_layout(cr, op.layout);
      }
      return;
    }
  }
}

void CaptionPainter::State::draw_rows(cairo_t* cr, double scale) {
  for (const Group& group : groups) {
    if (group.opacity <= 0 || group.begin == group.end) continue;
    const bool faded = group.opacity < 1;
    if (faded) cairo_push_group(cr);
    for (size_t i = group.begin; i < group.end; ++i) draw_op(cr, ops[i], scale);
    if (faded) {
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, group.opacity);
    }
  }
}

// The rows only, in the page's slot at its scale and opacity, clipped to the slot: the page
// sizes it after the rows, and until it has, the rows must not spill past the island.
CaptionBoardPlace CaptionPainter::State::layout_pill(const CaptionBoard& board, LogicalSize size) {
  std::vector<MeasuredRow> rows;
  rows.reserve(board.rows.size());
  int rows_w = 0, rows_h = 0;
  for (const CaptionRow& row : board.rows) {
    rows.push_back(measure_row(row, kPillContentMax, kBody, kCaption));
    rows_w = std::max(rows_w, rows.back().w);
    rows_h += rows.back().h + (rows.size() > 1 ? kRowGap : 0);
  }
  double w = rows_w, h = rows_h;
  if (board.hold_size && held_mode == CaptionLayout::pill) {
    w = std::max(w, held_w);
    h = std::max(h, held_h);
  }
  held_mode = CaptionLayout::pill;
  held_w = w;
  held_h = h;
  tag = board.tag;
  tag_layout = nullptr;
  if (tag && !tag->text.empty() && tag->box.width > 0) {
    tag_layout = text(tag->text, font(true, kMicro.px, false, false), kMicro.line, 0, 0);
    if (!tabular) {
      tabular = pango_attr_list_copy(line_height(kMicro.line));
      pango_attr_list_insert(tabular, pango_attr_font_features_new("tnum"));
    }
    pango_layout_set_attributes(tag_layout, tabular);
  }
  CaptionBoardPlace place;
  place.window = size;
  place.content = {w, h};
  zoom = board.scale > 0 ? board.scale : 1;
  alpha = std::clamp(board.alpha, 0.0, 1.0);
  panel = board.slot;
  pad_x = pad_y = 0;
  shown = (!rows.empty() && panel.width > 0 && panel.height > 0) || tag_layout;
  double y = 0;
  for (const MeasuredRow& row : rows) {
    place_row(row, w, y);
    y += row.h + kRowGap;
  }
  return place;
}

void CaptionPainter::State::paint_pill(cairo_t* cr) {
  const double scale = device_scale(cr) * zoom;
  cairo_save(cr);
  cairo_new_path(cr);
  // Only the slot: drawn with no slot, rows would spill over the whole window.
  cairo_rectangle(cr, panel.x, panel.y, panel.width, panel.height);
  cairo_clip(cr);
  cairo_translate(cr, panel.x, panel.y);
  cairo_scale(cr, zoom, zoom);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const bool faded = alpha < 1;
  if (faded) cairo_push_group(cr);
  draw_rows(cr, scale);
  if (faded) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_restore(cr);
  if (!tag_layout) return;
  // Its line box in the middle of the page's box, from its left edge. Not clipped to it: the
  // page sized the box for its own font, which the system may lack, and its neighbours are the
  // button's padding.
  const LogicalRect& b = tag->box;
  const double tag_zoom = tag->scale > 0 ? tag->scale : 1;
  cairo_save(cr);
  cairo_translate(cr, b.x, b.y + (b.height - kMicro.line * tag_zoom) / 2);
  cairo_scale(cr, tag_zoom, tag_zoom);
  cairo_set_source_rgba(cr, tag->r / 255.0, tag->g / 255.0, tag->b / 255.0,
                        std::clamp(tag->alpha, 0.0, 1.0));
  cairo_move_to(cr, 0, 0);
  pango_cairo_show_layout(cr, tag_layout);
  cairo_restore(cr);
}

void CaptionPainter::paint(cairo_t* cr, bool hover) {
  State& s = *state_;
  if (!s.shown) return;
  if (s.mode == CaptionLayout::pill) return s.paint_pill(cr);
  const LogicalRect& p = s.panel;
  const double scale = device_scale(cr);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  s.draw_shadow(cr);

  cairo_new_path(cr);
  rounded_rect(cr, p.x, p.y, p.width, p.height, kRadius);
  set_color(cr, kSurface, kSurfaceAlpha);
  cairo_fill(cr);
  // The page's inset 1 px line.
  rounded_rect(cr, p.x + 0.5, p.y + 0.5, p.width - 1, p.height - 1, kRadius - 0.5);
  set_color(cr, kLine);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);

  cairo_save(cr);
  rounded_rect(cr, p.x, p.y, p.width, p.height, kRadius);
  cairo_clip(cr);
  cairo_translate(cr, p.x + s.pad_x, p.y + s.pad_y);
  s.draw_rows(cr, scale);
  cairo_restore(cr);

  if (auto grip = resize_grip()) {
    // Two short strokes across the corner, inside its curve.
    const double gx = grip->x, gy = grip->y;
    cairo_new_path(cr);
    cairo_move_to(cr, gx + 12, gy + 4);
    cairo_line_to(cr, gx + 4, gy + 12);
    cairo_move_to(cr, gx + 12, gy + 8);
    cairo_line_to(cr, gx + 8, gy + 12);
    set_color(cr, kMuted, 0.7);
    cairo_set_line_width(cr, 1.25);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);
  }
  if (hover) {
    const LogicalRect b = *close_button();
    const double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, b.width / 2, 0, 2 * M_PI);
    set_color(cr, kBubble);
    cairo_fill(cr);
    cairo_move_to(cr, cx - 4, cy - 4);
    cairo_line_to(cr, cx + 4, cy + 4);
    cairo_move_to(cr, cx + 4, cy - 4);
    cairo_line_to(cr, cx - 4, cy + 4);
    set_color(cr, kInk);
    cairo_set_line_width(cr, 1.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

std::optional<LogicalRect> CaptionPainter::close_button() const {
  const State& s = *state_;
  if (!s.shown || s.mode == CaptionLayout::pill) return std::nullopt;
  return LogicalRect{.x = s.panel.x + s.panel.width - kCloseInset - kCloseSize,
                     .y = s.panel.y + kCloseInset,
                     .width = kCloseSize,
                     .height = kCloseSize};
}

std::optional<LogicalRect> CaptionPainter::resize_grip() const {
  const State& s = *state_;
  if (!s.shown || s.mode != CaptionLayout::free) return std::nullopt;
  return LogicalRect{.x = s.panel.x + s.panel.width - kGripSize,
                     .y = s.panel.y + s.panel.height - kGripSize,
                     .width = kGripSize,
                     .height = kGripSize};
}

}  // namespace tolvera::platform::linux_backend

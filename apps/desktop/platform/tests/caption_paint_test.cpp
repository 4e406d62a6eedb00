// The caption painter, painted into images: where each layout puts its panel, what shows
// inside it and nothing outside, faded rows, cut lines, held sizes, right-to-left text,
// flags, pictures and the close button.
#include "caption_paint.hpp"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tolvera::platform {

void PrintTo(const LogicalRect& r, std::ostream* out) {
  *out << "(" << r.x << ", " << r.y << ") " << r.width << "x" << r.height;
}

namespace {

using linux_backend::CaptionPainter;

struct Pixel {
  int a, r, g, b;  // premultiplied
};

// What the painter drew into a transparent image of the window's size.
class Canvas {
 public:
  Canvas(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {}
  ~Canvas() { cairo_surface_destroy(surface_); }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void paint(CaptionPainter& painter, bool hover) {
    cairo_t* cr = cairo_create(surface_);
    painter.paint(cr, hover);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  Pixel at(int x, int y) const {
    const unsigned char* row =
        cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    return {int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
  }
  bool same_as(const Canvas& other) const {
    const size_t bytes = size_t(cairo_image_surface_get_stride(surface_)) * height();
    return std::memcmp(cairo_image_surface_get_data(surface_),
                       cairo_image_surface_get_data(other.surface_), bytes) == 0;
  }

 private:
  cairo_surface_t* surface_;
};

// Text (ink, ink-2, muted) against the dark panel; bubbles and the panel's line stay below.
bool bright(Pixel p) {
  return p.r > 100;
}

struct Box {
  int x0, y0, x1, y1;  // inclusive
};

// The bright pixels' bounds within [x0, x1) x [y0, y1).
std::optional<Box> bright_box(const Canvas& c, int x0, int y0, int x1, int y1) {
  std::optional<Box> box;
  for (int y = std::max(0, y0); y < std::min(c.height(), y1); ++y)
    for (int x = std::max(0, x0); x < std::min(c.width(), x1); ++x) {
      if (!bright(c.at(x, y))) continue;
      if (!box) box = Box{x, y, x, y};
      box->x0 = std::min(box->x0, x);
      box->x1 = std::max(box->x1, x);
      box->y0 = std::min(box->y0, y);
      box->y1 = std::max(box->y1, y);
    }
  return box;
}
std::optional<Box> bright_box(const Canvas& c) {
  return bright_box(c, 0, 0, c.width(), c.height());
}

CaptionLine line(std::string text) {
  CaptionLine l;
  l.text = std::move(text);
  return l;
}
CaptionRow row(std::vector<CaptionLine> lines, std::string letter = "A") {
  CaptionRow r;
  r.letter = std::move(letter);
  r.lines = std::move(lines);
  return r;
}
CaptionBoard board(CaptionLayout layout, std::vector<CaptionRow> rows) {
  CaptionBoard b;
  b.layout = layout;
  b.title = "Captions";
  b.empty = "Nobody has spoken yet";
  b.rows = std::move(rows);
  return b;
}

std::string long_text() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "every word of this sentence keeps coming ";
  return text;
}

LogicalRect only_hit(const CaptionBoardPlace& place) {
  EXPECT_EQ(place.hits.size(), 1u);
  return place.hits.empty() ? LogicalRect{} : place.hits.front();
}

TEST(CaptionPainterPlace, BelowStandsBottomCentredShrinkWrappedUpTo900) {
  struct Case {
    int window_w;
    std::string text;
    double min_w, max_w;
  } cases[] = {
      {1200, "Hi", 60, 200},          // shrinks to its text
      {1200, long_text(), 900, 900},  // at most 900 px
      {600, long_text(), 584, 584},   // and within the window's margins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_w);
    CaptionPainter painter;
    CaptionLine l = line(c.text);
    l.large = true;
    const LogicalRect r = only_hit(
        painter.layout(board(CaptionLayout::below, {row({l})}), {double(c.window_w), 300}));
    EXPECT_GE(r.width, c.min_w);
    EXPECT_LE(r.width, c.max_w);
    EXPECT_NEAR(r.x + r.width / 2, c.window_w / 2.0, 1);
    EXPECT_EQ(r.y + r.height, 300 - 8);

    // The text shows inside the panel's padding, and nothing but the shadow outside it.
    Canvas canvas(c.window_w, 300);
    canvas.paint(painter, false);
    const auto text = bright_box(canvas);
    ASSERT_TRUE(text);
    EXPECT_GE(text->x0, r.x + 16);
    EXPECT_LT(text->x1, r.x + r.width - 16);
    EXPECT_GE(text->y0, r.y + 12);
    EXPECT_LT(text->y1, r.y + r.height - 12);
    for (int y = 0; y < canvas.height(); ++y)
      for (int x = 0; x < canvas.width(); ++x) {
        const bool near = x > r.x - 30 && x < r.x + r.width + 30 && y > r.y - 30;
        if (!near) {
          ASSERT_EQ(canvas.at(x, y).a, 0) << x << "," << y;
        }
      }
  }
}

TEST(CaptionPainterPlace, FreeFillsTheWindowWithGripAndCloseButton) {
  CaptionPainter painter;
  std::vector<CaptionRow> rows(20, row({line(long_text())}));
  const LogicalRect r = only_hit(painter.layout(board(CaptionLayout::free, rows), {500, 300}));
  EXPECT_EQ(r, (LogicalRect{4, 4, 492, 292}));
  ASSERT_TRUE(painter.resize_grip());
  EXPECT_EQ(*painter.resize_grip(), (LogicalRect{480, 280, 16, 16}));
  ASSERT_TRUE(painter.close_button());
  EXPECT_EQ(*painter.close_button(), (LogicalRect{464, 12, 24, 24}));

  Canvas still(500, 300), hovered(500, 300);
  still.paint(painter, false);
  const auto text = bright_box(still);
  ASSERT_TRUE(text);
  EXPECT_GE(text->y0, 4);
  EXPECT_GT(text->y1, 250) << "rows fill the panel to its bottom";

  // More rows than fit: cut at the panel's edge, through a line of text.
  {
    CaptionPainter low;
    const LogicalRect p = only_hit(low.layout(board(CaptionLayout::free, rows), {500, 70}));
    Canvas canvas(500, 70);
    canvas.paint(low, false);
    const int bottom = int(p.y + p.height);
    EXPECT_TRUE(bright_box(canvas, 0, bottom - 6, 500, bottom)) << "text reaches the edge";
    EXPECT_FALSE(bright_box(canvas, 0, bottom, 500, 70)) << "and stops there";
  }

  // The grip's mark; the close button's cross only under the pointer.
  int grip_red = 0;
  for (int y = 280; y < 296; ++y)
    for (int x = 480; x < 496; ++x) grip_red = std::max(grip_red, still.at(x, y).r);
  EXPECT_GT(grip_red, 60);
  painter.layout(board(CaptionLayout::free, {row({line("hi")})}), {500, 300});
  Canvas quiet(500, 300);
  quiet.paint(painter, false);
  hovered.paint(painter, true);
  EXPECT_FALSE(bright(quiet.at(476, 24)));
  EXPECT_TRUE(bright(hovered.at(476, 24)));
  EXPECT_NEAR(hovered.at(466, 24).r, 0x3a, 3) << "the button's disc";

  // Only a free panel has a grip.
  painter.layout(board(CaptionLayout::left, rows), {500, 300});
  EXPECT_FALSE(painter.resize_grip());
  EXPECT_TRUE(painter.close_button());
}

TEST(CaptionPainterPlace, NothingToShowHasNoPanel) {
  struct Case {
    CaptionLayout layout;
    bool rows;
    bool shown;
  } cases[] = {
      {CaptionLayout::hidden, true, false},
      {CaptionLayout::below, false, false},
      {CaptionLayout::left, false, true},  // its heading and the empty text
      {CaptionLayout::free, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.layout));
    CaptionPainter painter;
    std::vector<CaptionRow> rows;
    if (c.rows) rows.push_back(row({line("hello")}));
    const CaptionBoardPlace place = painter.layout(board(c.layout, rows), {600, 300});
    EXPECT_EQ(!place.hits.empty(), c.shown);
    EXPECT_EQ(painter.close_button().has_value(), c.shown);
    Canvas canvas(600, 300);
    canvas.paint(painter, true);
    EXPECT_EQ(bright_box(canvas).has_value(), c.shown);
    if (!c.shown) {
      EXPECT_EQ(canvas.at(300, 290).a, 0);
    }
  }
}

TEST(CaptionPainterRows, FadedRowLeavesTheBarePanel) {
  const CaptionRow first = row({line("the first row")});
  CaptionRow second = row({line("the second row, fading")}, "B");
  auto painted = [&](std::vector<CaptionRow> rows, Canvas& canvas) {
    CaptionPainter painter;
    painter.layout(board(CaptionLayout::free, std::move(rows)), {500, 300});
    canvas.paint(painter, false);
  };
  Canvas alone(500, 300), faded(500, 300), half(500, 300), shown(500, 300);
  painted({first}, alone);
  second.opacity = 0;
  painted({first, second}, faded);
  second.opacity = 0.5;
  painted({first, second}, half);
  second.opacity = 1;
  painted({first, second}, shown);
  EXPECT_TRUE(faded.same_as(alone));
  EXPECT_FALSE(half.same_as(alone));
  EXPECT_FALSE(shown.same_as(half));
  // The faded text is dimmer than the shown one.
  auto brightest = [](const Canvas& c) {
    int top = 0;
    for (int y = 40; y < 80; ++y)
      for (int x = 0; x < c.width(); ++x) top = std::max(top, c.at(x, y).r);
    return top;
  };
  EXPECT_LT(brightest(half), brightest(shown) - 50);
}

TEST(CaptionPainterRows, MaxLinesCutsTheText) {
  // "left" at large text: 20 px lines, the bubble no taller than one.
  auto height = [](int max_lines) {
    CaptionPainter painter;
    CaptionLine l = line(long_text());
    l.large = true;
    l.max_lines = max_lines;
    return only_hit(painter.layout(board(CaptionLayout::left, {row({l})}), {500, 800})).height;
  };
  const double one = height(1);
  EXPECT_EQ(one, 12 + 16 + 8 + 20 + 12);
  for (int lines : {2, 6}) EXPECT_EQ(height(lines), one + (lines - 1) * 20) << lines;
  EXPECT_GT(height(100), one + 5 * 20) << "the text is longer than six lines";
}

TEST(CaptionPainterRows, HeldSizeDoesNotShrinkUntilReleased) {
  CaptionPainter painter;
  auto size = [&](const std::string& text, bool hold) {
    CaptionBoard b = board(CaptionLayout::below, {row({line(text)})});
    b.hold_size = hold;
    const LogicalRect r = only_hit(painter.layout(b, {1200, 400}));
    return std::make_pair(r.width, r.height);
  };
  const std::string wide = long_text().substr(0, 300), narrow = "ok";
  const auto big = size(wide, false);
  const auto held = size(narrow, true);
  EXPECT_EQ(held, big);
  EXPECT_EQ(size(narrow, true), big) << "still held";
  const auto small = size(narrow, false);
  EXPECT_LT(small.first, big.first);
  EXPECT_LT(small.second, big.second);
  EXPECT_EQ(size(narrow, true), small) << "held from the last release on";
  EXPECT_EQ(size(wide, true), big) << "grows while held";
  EXPECT_EQ(size(narrow, true), big);
}

// A band too short for its rows shows their end: the newest translation, under the older pair
// and the start of its own original.
TEST(CaptionPainterRows, BelowShowsTheEndOfRowsTallerThanTheBand) {
  const CaptionRow older = row({line("an older sentence"), line("its translation")}, "B");
  const CaptionRow newest =
      row({line(long_text().substr(0, 400)), line(long_text().substr(0, 400))});
  auto painted = [&](std::vector<CaptionRow> rows, int height) {
    auto canvas = std::make_unique<Canvas>(960, height);
    CaptionPainter painter;
    painter.layout(board(CaptionLayout::below, std::move(rows)), {960, double(height)});
    canvas->paint(painter, false);
    return canvas;
  };
  const auto roomy = painted({newest}, 600);
  for (const auto& rows :
       {std::vector<CaptionRow>{older, newest}, std::vector<CaptionRow>{newest}}) {
    const auto band = painted(rows, 170);
    // The last 60 px above the band's bottom margin and padding, where the rows end.
    int same = 0, inked = 0;
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 960; ++x) {
        const Pixel a = band->at(x, 170 - 20 - y), b = roomy->at(x, 600 - 20 - y);
        // The shadow's edge may round apart by a level.
        same += std::abs(a.a - b.a) <= 2 && std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 &&
                std::abs(a.b - b.b) <= 2;
        inked += b.r > 150;
      }
    }
    EXPECT_GT(inked, 100) << "text in the strip compared";
    EXPECT_EQ(same, 960 * 60) << rows.size() << " rows";
  }
}

TEST(CaptionPainterRows, RightToLeftTextStandsAtTheLineEnd) {
  struct Case {
    const char* text;
    bool rtl;
  } cases[] = {
      {"\u05e9\u05dc\u05d5\u05dd \u05dc\u05db\u05d5\u05dc\u05dd", true},  // Hebrew
      {"\u0645\u0631\u062d\u0628\u0627 \u0628\u0643\u0645", true},        // Arabic
      {"Hello everyone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CaptionPainter painter;
    // The name comes first: at the right end of a right-to-left line.
    CaptionLine l = line(c.text);
    l.name = "Sara";
    CaptionBoard b = board(CaptionLayout::left, {row({l}, "")});
    b.title.clear();
    const LogicalRect r = only_hit(painter.layout(b, {800, 200}));
    Canvas canvas(800, 200);
    canvas.paint(painter, false);
    const auto text = bright_box(canvas);
    ASSERT_TRUE(text);
    const double lines_left = r.x + 12 + 28, lines_right = r.x + r.width - 12;
    const double middle = (lines_left + lines_right) / 2;
    EXPECT_LE(text->x1, lines_right);
    EXPECT_GT(text->x1 - text->x0, 80) << "the name and the text";
    if (c.rtl) {
      EXPECT_GT(text->x1, lines_right - 6);
      EXPECT_GT(text->x0, middle);
    } else {
      EXPECT_LT(text->x0, lines_left + 6);
      EXPECT_LT(text->x1, middle);
    }
  }
}

bool reads_svg() {
  bool svg = false;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f; f = f->next) {
    gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    svg = svg || std::string(name ? name : "") == "svg";
    g_free(name);
  }
  g_slist_free(formats);
  return svg;
}

// The pixels of a row's first item after the bubble, in "left" under an empty heading.
struct Spot {
  int green = 0;     // clearly green (Brazil's field)
  int text = 0;      // text
  bool red = false;  // the bubble's middle is the picture's red
  Pixel bubble{};    // the bubble's middle
};
Spot paint_row(const CaptionRow& r) {
  CaptionPainter painter;
  CaptionBoard b = board(CaptionLayout::left, {r});
  b.title.clear();
  const LogicalRect p = only_hit(painter.layout(b, {500, 200}));
  Canvas canvas(500, 200);
  canvas.paint(painter, false);
  const int x0 = int(p.x) + 12, y0 = int(p.y) + 12 + 24;
  Spot spot;
  // Where a 12 px flag stands, 28 px in.
  for (int y = y0 - 2; y < y0 + 22; ++y)
    for (int x = x0 + 28 - 2; x < x0 + 28 + 14; ++x) {
      const Pixel q = canvas.at(x, y);
      spot.green += q.g > q.r + 40;
      spot.text += bright(q);
    }
  spot.bubble = canvas.at(x0 + 10, y0 + 10);
  spot.red = spot.bubble.r > 150 && spot.bubble.g < 60;
  return spot;
}

// Over the island's page: no panel, the rows in the page's box at its scale and opacity, and
// nothing past the box while the page has not made room for them yet.
TEST(CaptionPainterPill, RowsStandInThePagesBoxAtItsScaleAndOpacityAndNoFurther) {
  CaptionPainter painter;
  // No letter in the bubble: only the text is bright.
  CaptionBoard b = board(CaptionLayout::pill, {row({line("good morning all")}, "")});
  const CaptionBoardPlace natural = painter.layout(b, {400, 200});
  EXPECT_TRUE(natural.hits.empty());
  EXPECT_GT(natural.content.width, 60);
  EXPECT_LT(natural.content.width, 200);
  EXPECT_EQ(natural.content.height, 20);  // the bubble's height over one caption line
  {
    Canvas c(400, 200);  // no box yet: nothing drawn
    c.paint(painter, false);
    EXPECT_EQ(bright_box(c), std::nullopt);
  }
  const auto drawn = [&](LogicalRect slot, double scale, double alpha) {
    b.slot = slot;
    b.scale = scale;
    b.alpha = alpha;
    painter.layout(b, {400, 200});
    auto c = std::make_unique<Canvas>(400, 200);
    c->paint(painter, false);
    return c;
  };
  const auto one = drawn({50, 30, natural.content.width, natural.content.height}, 1, 1);
  const std::optional<Box> text = bright_box(*one);
  ASSERT_TRUE(text);
  EXPECT_GE(text->x0, 50 + 20);  // after the bubble
  EXPECT_LE(text->x1, 50 + natural.content.width);
  EXPECT_GE(text->y0, 30);
  EXPECT_LE(text->y1, 30 + 20);
  // No panel: the window around the rows stays clear.
  EXPECT_EQ(one->at(45, 25).a, 0);
  EXPECT_EQ(one->at(300, 150).a, 0);

  const auto twice = drawn({50, 30, 2 * natural.content.width, 2 * natural.content.height}, 2, 1);
  const std::optional<Box> big = bright_box(*twice);
  ASSERT_TRUE(big);
  EXPECT_NEAR(big->x1 - 50, 2 * (text->x1 - 50), 4);
  EXPECT_NEAR(big->y1 - 30, 2 * (text->y1 - 30), 4);

  const auto faint = drawn({50, 30, natural.content.width, natural.content.height}, 1, 0.5);
  int strongest = 0;
  for (int x = text->x0; x <= text->x1; ++x)
    strongest = std::max(strongest, faint->at(x, (text->y0 + text->y1) / 2).a);
  EXPECT_GT(strongest, 60);
  EXPECT_LT(strongest, 140);

  // A box still too small for new rows cuts them at its edge.
  const auto small = drawn({50, 30, 40, 10}, 1, 1);
  const std::optional<Box> cut = bright_box(*small, 0, 0, 400, 200);
  if (cut) {
    EXPECT_LE(cut->x1, 89);
    EXPECT_LE(cut->y1, 39);
  }
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 400; ++x) {
      if (x < 50 || x >= 90 || y < 30 || y >= 40) {
        ASSERT_EQ(small->at(x, y).a, 0) << x << "," << y;
      }
    }
  }
}

TEST(CaptionPainterPill, HeldSizeIsTheContentSizeThePageHears) {
  CaptionPainter painter;
  CaptionBoard b = board(CaptionLayout::pill, {row({line("a much longer line of caption text")}),
                                               row({line("and a second row")})});
  b.hold_size = true;
  const LogicalSize two = painter.layout(b, {800, 200}).content;
  b.rows.pop_back();
  b.rows[0].lines[0].text = "short";
  EXPECT_EQ(painter.layout(b, {800, 200}).content, two);
  b.hold_size = false;
  const LogicalSize one = painter.layout(b, {800, 200}).content;
  EXPECT_LT(one.width, two.width);
  EXPECT_LT(one.height, two.height);
  // Up to the island's width, then wrapped.
  b.rows[0].lines[0].text = long_text();
  b.rows[0].lines[0].max_lines = 2;
  const LogicalSize wide = painter.layout(b, {2000, 200}).content;
  EXPECT_LE(wide.width, 636);
  EXPECT_GT(wide.width, 600);
  EXPECT_GE(wide.height, 32);  // two caption lines, the bubble centred on the first
  EXPECT_LE(wide.height, 36);
}

TEST(CaptionPainterPill, TheTagIsDrawnInItsBoxAndColourWithOrWithoutRows) {
  CaptionPainter painter;
  CaptionBoard b = board(CaptionLayout::pill, {});
  b.tag = CaptionTag{{100, 20, 30, 14}, "1:04", 0, 255, 0};
  painter.layout(b, {300, 100});
  Canvas c(300, 100);
  c.paint(painter, false);
  int green = 0;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 300; ++x) {
      const Pixel p = c.at(x, y);
      if (p.a == 0) continue;
      // From the box's left edge, a little past its right one in a wider system font.
      ASSERT_TRUE(x >= 100 && x < 140 && y >= 20 && y < 34) << x << "," << y;
      if (p.g > 100 && p.r < 40) ++green;
    }
  }
  EXPECT_GT(green, 20);
  // Gone with its text.
  b.tag.reset();
  painter.layout(b, {300, 100});
  Canvas none(300, 100);
  none.paint(painter, false);
  EXPECT_EQ(bright_box(none), std::nullopt);
  EXPECT_EQ(none.at(110, 27).a, 0);
}

TEST(CaptionPainterImages, FlagOfAKnownCountryOnly) {
  if (!reads_svg()) GTEST_SKIP() << "GdkPixbuf has no SVG loader here (librsvg2-common)";
  auto flag_row = [](const char* country) {
    CaptionLine l = line("hello");
    l.flag = country;
    return row({l}, "");
  };
  const Spot brazil = paint_row(flag_row("br")), unknown = paint_row(flag_row("zz"));
  EXPECT_GT(brazil.green, 20);
  EXPECT_EQ(unknown.green, 0);
  EXPECT_GT(unknown.text, 0) << "no flag, and no room kept for one";
}

TEST(CaptionPainterImages, PictureFillsTheBubbleWhenReadable) {
  test::TempDir dir;
  const std::string png = (dir.path() / "me.png").string();
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 48);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(image, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(image);

  CaptionRow r = row({line("hello")}, "");
  r.picture = png;
  EXPECT_TRUE(paint_row(r).red);
  r.picture = (dir.path() / "gone.png").string();
  const Spot fallback = paint_row(r);
  EXPECT_FALSE(fallback.red);
  EXPECT_NEAR(fallback.bubble.r, 0x3a, 3) << "the plain bubble";
}

}  // namespace
}  // namespace tolvera::platform

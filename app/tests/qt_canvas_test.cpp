#include "qt_canvas.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "qt_theme.hpp"

namespace vandrelume {
namespace {

constexpr int kSide = 260;
const Hsla kGround{0.6f, 0.2f, 0.1f, 1.0f};

// `dpr` device pixels per logical one, as on a high-density screen.
QImage blank(int dpr = 1) {
  QImage image(kSide * dpr, kSide * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(to_qcolor(kGround));
  return image;
}

// What `draw` paints through a canvas on an image of `dpr` device pixels per logical
// one, with the painter moved by `shift` logical pixels and `draw` told to move back.
template <class Draw>
QImage painted(int dpr, float shift, Draw draw) {
  QImage image = blank(dpr);
  {
    QPainter painter(&image);
    painter.translate(shift, shift);
    QtCanvas qt(painter);
    draw(static_cast<Canvas&>(qt), -shift);  // through the interface, with its defaults
  }
  return image;
}

QRgb rgb(Hsla c) { return to_qcolor(c).rgba(); }

// Largest difference of any channel of any pixel.
int largest_difference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                        std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
    }
  }
  return worst;
}

struct BoxCase {
  const char* name;
  Rect rect;
  float radius;
  Hsla fill;
  float border_width;
  Hsla border;
};

// A painter on whole pixels draws boxes from rectangles and cached corners; one shifted
// by half a device pixel draws the antialiased paths. At the same device position both
// must give the same picture, on a plain and on a double-density image.
TEST(QtCanvas, BoxesOnThePixelGridMatchTheAntialiasedShapes) {
  const Hsla clip_fill{0.58f, 0.45f, 0.5f, 0.22f};
  const Hsla clip_border{0.58f, 0.5f, 0.45f, 1.0f};
  const Hsla accent{0.75f, 0.8f, 0.65f, 1.0f};
  const Hsla label{0.6f, 0.2f, 0.1f, 0.75f};
  const BoxCase cases[] = {
      {"clip box", {20, 30, 61, 67}, 4.0f, clip_fill, 1.0f, clip_border},
      {"selected clip box", {20, 30, 61, 67}, 4.0f, clip_fill, 2.0f, accent},
      {"label", {15, 40, 47, 16}, 3.0f, label, 0.0f, {}},
      {"pill", {14, 46, 22, 18}, 3.0f, kGround, 1.0f, clip_border},
      {"playhead head", {40, 18, 10, 10}, 2.0f, accent, 0.0f, {}},
      {"smallest with straight sides", {30, 30, 9, 9}, 4.0f, clip_fill, 1.0f, clip_border},
      {"too small for the corners", {30, 30, 6, 7}, 4.0f, clip_fill, 1.0f, clip_border},
      {"fractional radius", {30, 30, 40, 30}, 2.5f, clip_fill, 1.0f, clip_border},
      {"border wider than the corners", {30, 30, 40, 30}, 1.0f, clip_fill, 3.0f, clip_border},
      {"translucent border", {30, 30, 40, 30}, 4.0f, clip_fill, 1.0f, accent.faded(0.5f)},
      // Taller than one band of rows: the bands must meet without a seam or overlap.
      {"tall translucent box", {10, 5, 33, 250}, 4.0f, clip_fill, 1.0f, clip_border.faded(0.6f)},
      {"tall translucent line", {100, 2, 1, 255}, 0.0f, clip_border.faded(0.35f), 0.0f, {}},
      {"fractional square fill", {100.3f, 20.6f, 1.5f, 120.2f}, 0.0f, clip_border.faded(0.35f), 0.0f, {}},
  };
  for (const int dpr : {1, 2}) {
    for (const BoxCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(dpr) + "x");
      const auto draw = [&](Canvas& canvas, float d) {
        canvas.quad({c.rect.x + d, c.rect.y + d, c.rect.w, c.rect.h}, c.radius, c.fill, c.border_width, c.border);
      };
      const QImage grid = painted(dpr, 0.0f, draw);
      const QImage paths = painted(dpr, 0.5f / static_cast<float>(dpr), draw);
      EXPECT_NE(grid, blank(dpr));
      // The corners are blended onto the image from a premultiplied intermediate, which
      // rounds each channel once more than blending the shape straight in. A scaled
      // painter also flattens the corner curves in logical pixels, which moves the
      // coverage of an edge pixel by up to about 5 % (13 levels of 255 seen); a corner
      // or strip out of place differs by far more.
      EXPECT_LE(largest_difference(grid, paths), dpr == 1 ? 2 : 16);
    }
  }
}

struct PolygonCase {
  const char* name;
  std::vector<Point> points;
};

// A waveform outline as the timeline draws it: one point per pixel column above a
// centre line half-way down a pixel, and back below it.
std::vector<Point> waveform(float x0, int columns, float centre) {
  std::vector<Point> top;
  for (int i = 0; i < columns; ++i) {
    const float h = 0.5f + 23.7f * std::fabs(std::sin(0.37f * static_cast<float>(i) + 0.11f));
    top.push_back({x0 + static_cast<float>(i), centre - h});
  }
  std::vector<Point> points{{x0, centre}};
  for (const Point& p : top) points.push_back(p);
  for (std::size_t i = top.size(); i-- > 0;) points.push_back({top[i].x, 2.0f * centre - top[i].y});
  return points;
}

double distance_to_outline(const std::vector<Point>& points, double x, double y) {
  double best = INFINITY;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& a = points[i];
    const Point& b = points[(i + 1) % points.size()];
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    const double u = length2 > 0.0 ? std::clamp(((x - a.x) * dx + (y - a.y) * dy) / length2, 0.0, 1.0) : 0.0;
    best = std::min(best, std::hypot(x - (a.x + u * dx), y - (a.y + u * dy)));
  }
  return best;
}

// The pixel grid fills a polygon as runs of rectangles; a painter shifted by half a
// device pixel leaves it to Qt's rasterizer. Both fill the pixels whose centres are
// inside, on a plain and on a double-density image.
TEST(QtCanvas, PolygonsOnThePixelGridFillWhatQtFills) {
  const Hsla wave{0.58f, 0.55f, 0.62f, 0.95f};
  const PolygonCase cases[] = {
      {"waveform", waveform(20.0f, 200, 60.5f)},
      {"waveform past the right edge", waveform(150.0f, 200, 120.5f)},
      {"triangle", {{10.3f, 200.2f}, {130.7f, 150.1f}, {90.2f, 250.9f}}},
      // Non-zero winding: the five-pointed star's centre is inside too.
      {"star", {{130.1f, 10.3f}, {160.2f, 100.4f}, {85.3f, 45.1f}, {175.4f, 45.2f}, {100.2f, 100.3f}}},
      {"two loops the same way round",
       {{10.2f, 10.3f}, {60.1f, 10.3f}, {60.1f, 60.2f}, {10.2f, 60.2f}, {10.2f, 10.3f},
        {40.3f, 40.1f}, {90.2f, 40.1f}, {90.2f, 90.4f}, {40.3f, 90.4f}, {40.3f, 40.1f}}},
      // Far past the image: only the rows and columns on it are walked.
      {"huge triangle", {{-900000.3f, -800000.2f}, {900000.1f, 130.3f}, {-900000.3f, 900000.4f}}},
  };
  for (const int dpr : {1, 2}) {
    for (const PolygonCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(dpr) + "x");
      const auto draw = [&](Canvas& canvas, float d) {
        std::vector<Point> moved = c.points;
        for (Point& p : moved) p = {p.x + d, p.y + d};
        canvas.path(moved, wave);
      };
      const QImage grid = painted(dpr, 0.0f, draw);
      const QImage paths = painted(dpr, 0.5f / static_cast<float>(dpr), draw);
      EXPECT_NE(grid, blank(dpr));
      // Qt rounds outline points to 1/64 device px before it samples: a pixel whose centre
      // the outline passes within about that may go either way; no other pixel may.
      for (int y = 0; y < grid.height(); ++y) {
        for (int x = 0; x < grid.width(); ++x) {
          if (grid.pixel(x, y) == paths.pixel(x, y)) continue;
          const double device_px = distance_to_outline(c.points, (x + 0.5) / dpr, (y + 0.5) / dpr) * dpr;
          EXPECT_LT(device_px, 1.0 / 32.0) << x << ", " << y;
        }
      }
    }
  }
}

// Under a clip the runs stop at its edges.
TEST(QtCanvas, PolygonsStayInsideTheClip) {
  const Hsla red{0.0f, 1.0f, 0.5f, 1.0f};
  QImage image = blank();
  {
    QPainter painter(&image);
    QtCanvas canvas(painter);
    canvas.push_clip({50.0f, 50.0f, 20.0f, 20.0f});
    canvas.path(std::vector<Point>{{0.0f, 0.0f}, {kSide, 0.0f}, {kSide, kSide}, {0.0f, kSide}}, red);
    canvas.pop_clip();
  }
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const bool inside = x >= 50 && x < 70 && y >= 50 && y < 70;
      ASSERT_EQ(image.pixel(x, y), inside ? rgb(red) : rgb(kGround)) << x << ", " << y;
    }
  }
}

// Rendered at an offset, a widget's painter carries the offset in its device transform
// but not in its own coordinates.
class ShapesWidget final : public QWidget {
 public:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QtCanvas qt(painter);
    Canvas& canvas = qt;
    canvas.path(std::vector<Point>{{10.0f, 80.0f}, {90.0f, 80.0f}, {90.0f, 95.0f}, {10.0f, 95.0f}}, kRed);
    canvas.quad({10.0f, 10.0f, 80.0f, 30.0f}, 4.0f, kRed, 1.0f, kGround);
  }
  static constexpr Hsla kRed{0.0f, 1.0f, 0.5f, 1.0f};
};

TEST(QtCanvas, AWidgetRenderedAtAnOffsetIsDrawnWhole) {
  ShapesWidget widget;
  widget.resize(100, 100);
  QImage image(100, 300, QImage::Format_ARGB32_Premultiplied);
  image.fill(to_qcolor(kGround));
  widget.render(&image, QPoint(0, 150), QRegion(), QWidget::RenderFlags());
  const QRgb red = rgb(ShapesWidget::kRed);
  EXPECT_EQ(image.pixel(50, 150 + 90), red);   // the polygon at the widget's foot
  EXPECT_EQ(image.pixel(50, 150 + 25), red);   // the box's fill
  EXPECT_EQ(image.pixel(50, 150 + 10), rgb(kGround));  // its border
  EXPECT_EQ(image.pixel(50, 150 + 60), rgb(kGround));
  EXPECT_EQ(image.pixel(50, 90), rgb(kGround));  // nothing above the offset
}

// On a double-density image text is drawn in device pixels at twice the size: its ink
// must cover the same logical place as on a plain image.
TEST(QtCanvas, TextKeepsItsPlaceAndSizeOnADoubleDensityImage) {
  const auto ink = [](int dpr) {
    QImage image = blank(dpr);
    {
      QPainter painter(&image);
      QtCanvas canvas(painter);
      canvas.text("Track 10", 20.0f, 30.0f, 13.0f, {0.0f, 0.0f, 1.0f, 1.0f});
    }
    QRectF box;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (image.pixel(x, y) != rgb(kGround)) box |= QRectF(x, y, 1, 1);
      }
    }
    return QRectF(box.x() / dpr, box.y() / dpr, box.width() / dpr, box.height() / dpr);
  };
  const QRectF plain = ink(1);
  const QRectF dense = ink(2);
  ASSERT_FALSE(plain.isEmpty());
  // Glyphs are hinted and placed on each grid on their own: a logical pixel either way.
  EXPECT_NEAR(dense.left(), plain.left(), 1.0);
  EXPECT_NEAR(dense.top(), plain.top(), 1.0);
  EXPECT_NEAR(dense.right(), plain.right(), 1.0);
  EXPECT_NEAR(dense.bottom(), plain.bottom(), 1.0);
}

TEST(QtCanvas, FractionalBoxEdgesGoToTheNearestPixelEdge) {
  const QRgb ground = rgb(kGround);
  const QRgb border = rgb({0.0f, 0.0f, 1.0f, 1.0f});
  QImage image = blank();
  {
    QPainter painter(&image);
    QtCanvas qt(painter);
    Canvas& canvas = qt;  // the defaults are the interface's
    // Edges at 10.4 and 40.7 px: the box covers columns 10 to 40.
    canvas.quad({10.4f, 20.0f, 30.3f, 40.0f}, 4.0f, kGround, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f});
  }
  const int row = 40;  // between the corners
  EXPECT_EQ(image.pixel(9, row), ground);
  EXPECT_EQ(image.pixel(10, row), border);
  EXPECT_EQ(image.pixel(11, row), ground);
  EXPECT_EQ(image.pixel(40, row), border);
  EXPECT_EQ(image.pixel(41, row), ground);
}

// Nested clips intersect; popping one brings back the one around it; popping the last
// brings back what the painter had, whether or not it had a clip of its own, on a plain
// and on a double-density image.
TEST(QtCanvas, ClipsNestAndPopBackToThePaintersOwn) {
  const Hsla red{0.0f, 1.0f, 0.5f, 1.0f};
  const Hsla green{0.33f, 1.0f, 0.5f, 1.0f};
  const Hsla blue{0.66f, 1.0f, 0.5f, 1.0f};
  const Rect all{0, 0, kSide, kSide};
  for (const auto& [painter_clip, dpr] : {std::pair{false, 1}, {true, 1}, {false, 2}, {true, 2}}) {
    SCOPED_TRACE(std::string(painter_clip ? "painter with a clip" : "painter without a clip") + " at " +
                 std::to_string(dpr) + "x");
    QImage image = blank(dpr);
    {
      QPainter painter(&image);
      if (painter_clip) painter.setClipRect(QRect(0, 0, 200, kSide));
      {
        QtCanvas qt(painter);
        Canvas& canvas = qt;  // the defaults are the interface's
        canvas.push_clip({10.2f, 10.0f, 100.0f, 100.0f});
        canvas.push_clip({50.0f, 50.0f, 100.0f, 100.0f});
        canvas.quad(all, 0.0f, red);  // 50..110 × 50..110
        canvas.pop_clip();
        canvas.quad({0, 0, 60, 60}, 0.0f, green);  // 10..60 × 10..60
        canvas.pop_clip();
        canvas.quad({0, 200, kSide, 20}, 0.0f, blue);  // a band, within the painter's clip
        canvas.push_clip({0, 0, 5, 5});                // left open: the canvas closes it
      }
      // The painter is handed back as it was.
      EXPECT_EQ(painter.hasClipping(), painter_clip);
      EXPECT_EQ(painter.clipBoundingRect(), painter_clip ? QRectF(0, 0, 200, kSide) : QRectF());
    }
    const auto at = [&](int x, int y) { return image.pixel(x * dpr, y * dpr); };
    EXPECT_EQ(at(100, 100), rgb(red));
    EXPECT_EQ(at(120, 120), rgb(kGround));
    EXPECT_EQ(at(20, 20), rgb(green));
    EXPECT_EQ(at(5, 20), rgb(kGround));
    EXPECT_EQ(at(190, 210), rgb(blue));
    EXPECT_EQ(at(230, 210), painter_clip ? rgb(kGround) : rgb(blue));
  }
}

}  // namespace
}  // namespace vandrelume

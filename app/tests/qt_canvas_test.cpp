#include "qt_canvas.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "qt_theme.hpp"

namespace vandrelume {
namespace {

constexpr int kSide = 260;
const Hsla kGround{0.6f, 0.2f, 0.1f, 1.0f};

QImage blank() {
  QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  image.fill(to_qcolor(kGround));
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
// by half a pixel draws the antialiased paths. At the same device position both must
// give the same picture.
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
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    QImage grid = blank();
    {
      QPainter painter(&grid);
      QtCanvas qt(painter);
      Canvas& canvas = qt;  // the defaults are the interface's
      canvas.quad(c.rect, c.radius, c.fill, c.border_width, c.border);
    }
    QImage paths = blank();
    {
      QPainter painter(&paths);
      painter.translate(0.5, 0.5);
      QtCanvas qt(painter);
      Canvas& canvas = qt;  // the defaults are the interface's
      canvas.quad({c.rect.x - 0.5f, c.rect.y - 0.5f, c.rect.w, c.rect.h}, c.radius, c.fill, c.border_width, c.border);
    }
    EXPECT_NE(grid, blank());
    // The corners are blended onto the image from a premultiplied intermediate, which
    // rounds each channel once more than blending the shape straight in.
    EXPECT_LE(largest_difference(grid, paths), 2);
  }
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
// brings back what the painter had, whether or not it had a clip of its own.
TEST(QtCanvas, ClipsNestAndPopBackToThePaintersOwn) {
  const Hsla red{0.0f, 1.0f, 0.5f, 1.0f};
  const Hsla green{0.33f, 1.0f, 0.5f, 1.0f};
  const Hsla blue{0.66f, 1.0f, 0.5f, 1.0f};
  const Rect all{0, 0, kSide, kSide};
  for (const bool painter_clip : {false, true}) {
    SCOPED_TRACE(painter_clip ? "painter with a clip" : "painter without a clip");
    QImage image = blank();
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
    const auto at = [&](int x, int y) { return image.pixel(x, y); };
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

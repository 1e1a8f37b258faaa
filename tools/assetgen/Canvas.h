#pragma once
// An RGB picture drawn with cairo and pango, plus the few per-pixel helpers the pictures need.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace assetgen {

struct Colour {
    double r;
    double g;
    double b;
};

Colour Hex(uint32_t rgb);
Colour Mix(Colour a, Colour b, double t);
Colour Scale(Colour c, double f);

class Canvas {
  public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    cairo_t* Cr() const { return m_cr; }
    cairo_surface_t* Surface() const { return m_surface; }

    // Direct pixel access; Flush before reading what cairo drew, MarkDirty after writing.
    void Flush();
    void MarkDirty();
    uint32_t Get(int x, int y) const;
    void Set(int x, int y, uint32_t rgb);
    Colour GetColour(int x, int y) const;
    void SetColour(int x, int y, Colour c);

    bool WritePng(const std::string& path);

  private:
    int m_width;
    int m_height;
    cairo_surface_t* m_surface;
    cairo_t* m_cr;
};

// A grey coverage mask of a canvas's size, for glows and soft shadows.
struct Mask {
    int width = 0;
    int height = 0;
    std::vector<double> a;

    Mask(int w, int h) : width(w), height(h), a(static_cast<size_t>(w) * h, 0.0) {}
    double& At(int x, int y) { return a[static_cast<size_t>(y) * width + x]; }
    double At(int x, int y) const { return a[static_cast<size_t>(y) * width + x]; }
    void BoxBlur(int radius);
};

// Coverage of what a drawing function paints, read back from an A8 surface.
template <typename Draw>
Mask RenderMask(int width, int height, Draw draw) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    cairo_t* cr = cairo_create(s);
    draw(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    Mask m(width, height);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            m.At(x, y) = data[y * stride + x] / 255.0;
        }
    }
    cairo_surface_destroy(s);
    return m;
}

void SetSource(cairo_t* cr, Colour c, double alpha = 1.0);
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r);

enum class Weight { Regular, Bold };

struct TextStyle {
    const char* family = "DejaVu Sans";
    Weight weight = Weight::Regular;
    double sizePx = 10.0;
    bool hinted = false;  // full hinting for the small screen, none for the skin's labels
    bool condensed = false;
};

// A layout of the text on a context with fixed font options, so the result does not depend on
// the desktop's font settings. The caller unrefs it.
PangoLayout* MakeLayout(cairo_t* cr, const std::string& text, const TextStyle& style);
// Fills the text with the current source, its ink box centred on (cx, cy).
void TextCentred(cairo_t* cr, const std::string& text, const TextStyle& style, double cx,
                 double cy);
// Width and height of the text's ink box.
void TextInkSize(cairo_t* cr, const std::string& text, const TextStyle& style, double* width,
                 double* height);

}  // namespace assetgen

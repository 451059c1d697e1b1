#pragma once

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QString>

// Small helpers the search screens share for their look.
namespace UiStyle {
// A colour for a style sheet: "rgba(r,g,b,a)".
inline QString css(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The desktop's sans at a size in device-independent pixels.
inline QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

inline QColor white(double level, double alpha = 1.0)
{
    return QColor::fromRgbF(level, level, level, alpha);
}
} // namespace UiStyle

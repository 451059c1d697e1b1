#include "screenshot.h"

#include <QCoreApplication>
#include <QPainter>
#include <QWidget>
#include <map>

namespace {
struct Shot {
    QString description;
    ScreenshotRenderer render;
};
std::map<QString, Shot> &shots()
{
    static std::map<QString, Shot> all;
    return all;
}

bool parseSize(const QString &text, QSize *size)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    if (parts.size() != 2)
        return false;
    bool okW = false, okH = false;
    const int w = parts[0].toInt(&okW), h = parts[1].toInt(&okH);
    if (!okW || !okH || w < 1 || h < 1 || w > 8192 || h > 8192)
        return false;
    *size = QSize(w, h);
    return true;
}

int runScreenshot(CliContext &ctx)
{
    QStringList args = ctx.args;
    if (Cli::takeFlag(args, QStringLiteral("--list"))) {
        for (const auto &[name, shot] : shots())
            Cli::out(name);
        return 0;
    }
    ScreenshotRequest request;
    request.ctx = &ctx;
    const auto out = Cli::takeOption(args, QStringLiteral("--out"));
    if (auto routes = Cli::takeOption(args, QStringLiteral("--routes")))
        request.routesFile = *routes;
    if (auto size = Cli::takeOption(args, QStringLiteral("--size"))) {
        if (!parseSize(*size, &request.size))
            return Cli::usageError(Cli::text("screenshot: --size vuole LxA, per esempio 1024x768", "screenshot: --size wants WxH, for example 1024x768"));
    }
    if (auto scale = Cli::takeOption(args, QStringLiteral("--scale"))) {
        if (*scale == QLatin1String("1"))
            request.scale = 1;
        else if (*scale == QLatin1String("2"))
            request.scale = 2;
        else
            return Cli::usageError(Cli::text("screenshot: --scale vuole 1 o 2", "screenshot: --scale wants 1 or 2"));
    }
    if (args.size() != 1 || !out)
        return Cli::usageError(Cli::text("uso: screenshot NAME --out FILE.png [--routes ROUTE_FILE] [--size WxH] [--scale 1|2] | --list", "usage: screenshot NAME --out FILE.png [--routes ROUTE_FILE] [--size WxH] [--scale 1|2] | --list"));
    const auto it = shots().find(args.first());
    if (it == shots().end())
        return Cli::usageError(Cli::text("screenshot: nome sconosciuto \"%1\" (vedi --list)", "screenshot: unknown name \"%1\" (see --list)").arg(args.first()));
    QString error;
    const QImage image = it->second.render(request, &error);
    if (image.isNull())
        return Cli::failure(error.isEmpty() ? Cli::text("screenshot: immagine vuota", "screenshot: empty image") : error);
    if (!image.save(*out, "PNG"))
        return Cli::failure(Cli::text("screenshot: impossibile scrivere %1", "screenshot: cannot write %1").arg(*out));
    return 0;
}

CliCommand screenshotCommand("screenshot", "NAME --out FILE.png [--routes ROUTE_FILE] [--size WxH] [--scale 1|2] | --list",
                             "disegna una vista in uno stato dato, in PNG",
                             "draws a view in a given state, as PNG", runScreenshot);
} // namespace

ScreenshotShot::ScreenshotShot(const char *name, const char *description, ScreenshotRenderer render)
{
    shots()[QString::fromUtf8(name)] = {QString::fromUtf8(description), std::move(render)};
}

void ScreenshotStage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0xE8, 0xE4, 0xDA));
    p.setPen(QPen(QColor(0xFF, 0xFF, 0xFF), 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, height() * 0.7), QPointF(width(), height() * 0.35));
    p.setPen(QPen(QColor(0xF6, 0xCF, 0x7A), 7, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(width() * 0.3, 0), QPointF(width() * 0.45, height()));
}

namespace Screenshot {
QImage grab(QWidget *widget, QSize logicalSize, qreal scale)
{
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->resize(logicalSize);
    widget->show();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    QImage image(logicalSize * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        widget->render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    return image;
}
} // namespace Screenshot

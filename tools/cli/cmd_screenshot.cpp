/*
 * Draws named states of the views into PNG files, prints the texts they show as JSON, or does
 * both. ScreenshotShot objects enter a name and a renderer in one shared table as they are
 * constructed, and runScreenshot looks the requested names up there. All names are checked before
 * the first one is drawn; after that, a state that fails does not stop the others. ScreenshotStage
 * paints a plain backdrop that scales with its widget.
 */
#include "screenshot.h"

#include <QDir>
#include <QJsonDocument>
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
    // A local static is built on first use, so ScreenshotShot objects can register during static
    // initialisation in whatever order they are constructed. The map keeps the names sorted, which
    // is also the order of --list.
    static std::map<QString, Shot> all;
    return all;
}

constexpr const char *kUsage = "NAME --out FILE.png [--texts] [--routes ROUTE_FILE] [--size WxH] [--scale 1|2]"
                                " | NAME... [--out DIR] --texts [...] | --list";

// Accepts "1024x768" and leaves *size untouched on failure. "1024x" fails on its empty second
// number, "1024x768x2" on its three parts, and sides below 1 or above 8192 are refused.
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
    // Handled first, so that --list works without names or --out and ignores whatever else was
    // given.
    if (Cli::takeFlag(args, QStringLiteral("--list"))) {
        for (const auto &[name, shot] : shots())
            Cli::out(name);
        return 0;
    }
    ScreenshotRequest request;
    request.ctx = &ctx;
    const bool texts = Cli::takeFlag(args, QStringLiteral("--texts"));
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
    // Something has to come out of the run, so at least one of --out and --texts is required. An
    // option that was not taken is still in the list: in first place it is refused here, further
    // on as an unknown name.
    if (args.isEmpty() || (!out && !texts) || args.first().startsWith(QLatin1String("--")))
        return Cli::usageError(Cli::text("uso: screenshot %1", "usage: screenshot %1").arg(QString::fromUtf8(kUsage)));
    // The whole list is checked before drawing, so a misspelt name leaves no partial set of images
    // behind. It also guarantees that the at() lookup below finds its entry.
    for (const QString &name : args)
        if (shots().find(name) == shots().end())
            return Cli::usageError(Cli::text("screenshot: nome sconosciuto \"%1\" (vedi --list)", "screenshot: unknown name \"%1\" (see --list)").arg(name));
    // Several states in one run: --out names a folder of NAME.png, the texts come one state a line.
    const bool several = args.size() > 1;
    // mkpath also succeeds when the folder already exists. For a single name, --out is a file and
    // no folder is created.
    if (several && out && !QDir().mkpath(*out))
        return Cli::failure(Cli::text("screenshot: impossibile creare la cartella %1", "screenshot: cannot create the folder %1").arg(*out));
    // Keeps the code of the latest failure; a later success does not set it back to 0.
    int status = 0;
    for (const QString &name : args) {
        // Has to be set before the render, because the contents are read with lastContents after
        // it.
        Screenshot::setRecordsContents(texts);
        QString error;
        const QImage image = shots().at(name).render(request, &error);
        if (image.isNull()) {
            status = Cli::failure(QStringLiteral("screenshot %1: %2").arg(name, error.isEmpty() ? Cli::text("immagine vuota", "empty image") : error));
            continue;
        }
        // With --out shots and the names a and b, the files are shots/a.png and shots/b.png; a
        // single name uses --out as the file path itself. An empty path means that only the texts
        // were asked for.
        const QString file = !out ? QString() : several ? QDir(*out).filePath(name + QStringLiteral(".png")) : *out;
        if (!file.isEmpty() && !image.save(file, "PNG")) {
            // A state whose image cannot be written is skipped altogether, so its texts are not
            // printed either.
            status = Cli::failure(Cli::text("screenshot: impossibile scrivere %1", "screenshot: cannot write %1").arg(file));
            continue;
        }
        // With several states each object carries its name, so that the output lines can be told
        // apart; a single state is printed just as it was recorded.
        if (texts && several) {
            QJsonObject contents{{"name", name}};
            const QJsonObject shown = Screenshot::lastContents();
            for (auto it = shown.begin(); it != shown.end(); ++it)
                contents.insert(it.key(), it.value());
            Cli::printJson(QJsonDocument(contents), true);
        } else if (texts) {
            Cli::printJson(QJsonDocument(Screenshot::lastContents()));
        }
    }
    return status;
}

CliCommand screenshotCommand("screenshot", kUsage, "disegna una vista in uno stato dato, in PNG",
                             "draws a view in a given state, as PNG", runScreenshot);
} // namespace

// Registers the shot as a side effect of construction. Registering a name again replaces the
// earlier entry.
ScreenshotShot::ScreenshotShot(const char *name, const char *description, ScreenshotRenderer render)
{
    shots()[QString::fromUtf8(name)] = {QString::fromUtf8(description), std::move(render)};
}

// The end points follow the widget's size while the pen widths stay fixed. At 1000x600 the first
// stroke runs from (0, 420) to (1000, 210) and the second, painted over it, from (300, 0) to (450,
// 600).
void ScreenshotStage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0xE8, 0xE4, 0xDA));
    p.setPen(QPen(QColor(0xFF, 0xFF, 0xFF), 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, height() * 0.7), QPointF(width(), height() * 0.35));
    p.setPen(QPen(QColor(0xF6, 0xCF, 0x7A), 7, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(width() * 0.3, 0), QPointF(width() * 0.45, height()));
}


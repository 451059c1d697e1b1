/*
 * Exercises the drawing kit by painting into images and reading pixels back: card shadows and
 * bodies, text lines and labels, the shadow caster widget and the recorder of visible content. The
 * helpers supply a common card style, a white canvas and two pixel counters. Kept pictures are
 * tested in two ways, by the count of shadows rendered and by comparing whole images before and
 * after a change is undone.
 */
#include "common/testregistry.h"

#include "ui/cardpainter.h"
#include "ui/shadowcaster.h"
#include "ui/uitext.h"
#include "ui/uiwidgets.h"
#include "ui/visiblecontent.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <QImage>
#include <QPainter>
#include <QTest>

namespace {
// The sample points and margins in the tests below rest on these numbers, above all radius 10 and
// the offset of 4 downwards. Change them together.
CardStyle shadowed(qreal radius = 10)
{
    CardStyle s;
    s.fill = QColor::fromRgbF(0, 0.53, 0.35, 0.96);
    s.cornerRadius = 18;
    s.border = QColor::fromRgbF(1, 1, 1, 0.25);
    s.borderWidth = 1;
    s.shadowOpacity = 0.55;
    s.shadowRadius = radius;
    s.shadowOffset = QPointF(0, 4);
    return s;
}

QImage canvas(QSize size, qreal scale)
{
    // Sized in device pixels while painting stays in points: 400 x 200 at scale 2 is an image of
    // 800 x 400, and pixel() then takes the larger coordinates.
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::white);
    return image;
}

// Pixels that differ from white.
int inked(const QImage &image, const QRect &area)
{
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside it, 63 for a height of 64,
    // so `<=` stays within the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += image.pixel(x, y) != qRgb(255, 255, 255);
    return n;
}

// Drawn with a pure blue pen on white, a text glyph only blends blue into white: (v, v, 255).
// Pixels off that line come from the glyph's own colours.
int ownColoured(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            // Half-covered blue text is about (128, 128, 255) and passes both limits; a yellow
            // such as (255, 200, 0) has no blue and counts. The slack of 40 absorbs small
            // differences between red and green.
            n += qBlue(c) < 215 || qAbs(qRed(c) - qGreen(c)) > 40;
        }
    return n;
}
} // namespace

class UiKitTest : public QObject {
    Q_OBJECT
private slots:
    void shadowIsDrawnOncePerSizeAndRatio()
    {
        QImage image = canvas({400, 200}, 1);
        // The counter is static and other tests may already have raised it, so only the difference
        // from here means anything. The 313 x 77 card must be new to the cache: an earlier shadow
        // of the same size, style and ratio would leave the count unchanged.
        const int before = CardPainter::shadowsRendered();
        {
            QPainter p(&image);
            for (int i = 0; i < 50; ++i)
                CardPainter::paint(p, QRectF(20, 20, 313, 77), shadowed());
        }
        QCOMPARE(CardPainter::shadowsRendered(), before + 1);
        {
            QPainter p(&image);
            CardPainter::paint(p, QRectF(20, 20, 314, 77), shadowed()); // another size
            CardPainter::paint(p, QRectF(60, 90, 313, 77), shadowed()); // same size elsewhere
        }
        // Two cards were painted but just one shadow was added: the new width needs its own, while
        // a new position reuses the one already there.
        QCOMPARE(CardPainter::shadowsRendered(), before + 2);
        QImage sharp = canvas({400, 200}, 2);
        {
            QPainter p(&sharp);
            CardPainter::paint(p, QRectF(20, 20, 313, 77), shadowed());
        }
        // The same card at ratio 2 needs a shadow of its own, since one rendered for ratio 1 has
        // too few pixels.
        QCOMPARE(CardPainter::shadowsRendered(), before + 3);
    }

    void shadowFallsBelowTheCardAndFades()
    {
        QImage image = canvas({200, 120}, 1);
        {
            // The inner block ends the painter before the pixels are read, here and in the other
            // tests that sample an image.
            QPainter p(&image);
            CardPainter::paintShadow(p, QRectF(40, 20, 120, 60), shadowed());
        }
        // Darkest just under the card's lower edge, fading with distance, nothing far away.
        const int near = qGray(image.pixel(100, 82)), farther = qGray(image.pixel(100, 92));
        // The card spans y 20 to 80, so rows 82 and 92 lie 2 and 12 pixels below it. The two white
        // samples are each 35 pixels away, one below and one to the left, beyond the reach of a
        // radius of 10 and an offset of 4.
        QVERIFY2(near < 235, qPrintable(QString::number(near)));
        QVERIFY(farther > near);
        QCOMPARE(image.pixel(100, 115), qRgb(255, 255, 255));
        QCOMPARE(image.pixel(5, 50), qRgb(255, 255, 255));
    }

    void bodyHasRoundCornersAndAnInnerBorder()
    {
        QImage image = canvas({100, 60}, 2);
        {
            QPainter p(&image);
            CardStyle s;
            s.fill = QColor(0, 0, 255);
            s.cornerRadius = 14;
            s.border = QColor(255, 0, 0);
            s.borderWidth = 2.5;
            CardPainter::paintBody(p, QRectF(0, 0, 100, 60), s);
        }
        // The radius of 14 points is 28 device pixels, and this pixel is about 37 from the
        // corner's centre at (28, 28).
        QCOMPARE(image.pixel(1, 1), qRgb(255, 255, 255)); // outside the rounded corner
        QCOMPARE(image.pixel(100, 60), qRgb(0, 0, 255));  // centre (device pixels)
        // A border of 2.5 points covers rows 0 to 4 when it lies wholly inside. Centred on the
        // edge it would keep only 2.5 rows, and row 2 would be mixed with the blue fill.
        const QColor edge = image.pixelColor(100, 2);     // inside the border at the top edge
        QVERIFY(edge.red() > 200 && edge.blue() < 60);
    }

    void everyGlyphOfTheInterfaceHasAFont_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("emoji");
        // Each glyph is also its row's name, so a failure report shows which one lacks a font.
        for (const char *t : {"🏁", "🔄", "🧭", "🟢", "⚡", "🛣️", "🚫", "📋", "🔊", "⏱️", "📍", "⛽", "📷", "🚦", "💰"})
            QTest::newRow(t) << QString::fromUtf8(t) << true;
        for (const char *t : {"⮡", "⮠", "↰", "↱", "↖", "↗", "↺", "↑", "✕", "▶", "•", "€", "…"})
            QTest::newRow(t) << QString::fromUtf8(t) << false;
    }
    void everyGlyphOfTheInterfaceHasAFont()
    {
        QFETCH(QString, text);
        QFETCH(bool, emoji);
        TextLine line;
        line.setFont(UiText::bold(42));
        line.setText(text);
        QVERIFY(!line.hasMissingGlyphs());
        QImage image = canvas({64, 64}, 1);
        {
            QPainter p(&image);
            // The pen has to be pure blue, because ownColoured tells the glyph's own colours from
            // the pen's by that.
            line.draw(p, QRectF(0, 0, 64, 64), Qt::AlignCenter, Qt::blue);
        }
        QVERIFY(inked(image, image.rect()) > 40);
        if (emoji) {
            // Skips after the glyph and ink checks, so without the colour font a row still proves
            // that something is drawn.
            if (!UiText::hasColorEmoji())
                QSKIP("Noto Color Emoji is not installed");
            QVERIFY(line.hasEmojiRun());
            QVERIFY2(ownColoured(image) > 40, "an emoji drawn as a text glyph");
        }
    }

    void textShrinksThenIsCut()
    {
        TextLine line;
        line.setFont(UiText::bold(24));
        line.setMinimumScale(0.75);
        line.setText(QStringLiteral("1 h 0 m"));
        // The widths below are fractions of this one, which keeps the test independent of the
        // font's real metrics.
        const qreal natural = line.naturalWidth();
        QImage image = canvas({300, 40}, 1);
        QPainter p(&image);
        // 0.8 of the natural width is above the minimum scale of 0.75, so shrinking alone makes
        // the text fit and nothing is cut.
        line.draw(p, QRectF(0, 0, natural * 0.8, 32), Qt::AlignCenter, Qt::black);
        QVERIFY(qAbs(line.scale() - 0.8) < 0.01);
        QCOMPARE(line.shownText(), QStringLiteral("1 h 0 m"));
        // Half the width would need a scale of 0.5. Shrinking stops at 0.75, and the rest has to
        // come from cutting the text and ending it with an ellipsis.
        line.draw(p, QRectF(0, 0, natural * 0.5, 32), Qt::AlignCenter, Qt::black);
        QCOMPARE(line.scale(), 0.75);
        QVERIFY(line.shownText().endsWith(QChar(0x2026)));
        // The full text has 7 characters, so 7 or fewer including the ellipsis means at least one
        // was dropped.
        QVERIFY(line.shownText().size() < 8);
    }

    void labelPicturesFollowTheirText()
    {
        QWidget window;
        window.resize(120, 60);
        auto *label = new TextLabel(&window);
        label->setGeometry(10, 10, 100, 40);
        label->setFont(UiText::bold(38));
        label->setAlignment(Qt::AlignCenter);
        window.show();
        // Renders at ratio 2 into a fresh black image each time, so two shots differ only if the
        // label draws differently.
        const auto shot = [&] {
            QImage image(window.size() * 2, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(2);
            image.fill(Qt::black);
            window.render(&image);
            return image;
        };
        label->setText(QStringLiteral("128"));
        const QImage first = shot();
        label->setText(QStringLiteral("129"));
        const QImage other = shot();
        QVERIFY(other != first);
        label->setText(QStringLiteral("128")); // drawn from the kept picture
        QCOMPARE(shot(), first);
        label->setTextColor(Qt::yellow);
        QVERIFY(shot() != first);
        // Matching the first shot also requires a new label to start out white, as no colour was
        // set before it.
        label->setTextColor(Qt::white);
        QCOMPARE(shot(), first);
        label->setFont(UiText::bold(30)); // another font: pictures drawn anew
        QVERIFY(shot() != first);
        label->setFont(UiText::bold(38));
        // Going from 100 to 90 points wide moves the centre by 5 points, or 10 device pixels, with
        // font, text and colour as in the first shot.
        label->resize(90, 40); // another width: centred elsewhere
        QVERIFY(shot() != first);
    }

    void casterFollowsItsViewOutsideTheViewsFrame()
    {
        QWidget window;
        window.resize(400, 300);
        auto *view = new CardView;
        view->setCardStyle(shadowed());
        view->setParent(&window);
        view->setGeometry(50, 60, 200, 80);
        // No pointer is kept: the caster attaches itself to the view and is looked up with of().
        // It becomes a sibling of the view, because a child would be clipped to the view's frame.
        new ShadowCaster(view);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ShadowCaster *caster = ShadowCaster::of(view);
        QVERIFY(caster);
        QCOMPARE(caster->parentWidget(), &window);
        // The margins are the blur radius of 10 on each side, plus the offset of 4 at the bottom.
        QVERIFY(caster->geometry().contains(view->geometry().adjusted(-10, -10, 10, 14)));
        view->move(100, 100);
        // Equal centres after the move show that the caster followed, and that its margins match
        // on opposite sides.
        QCOMPARE(caster->geometry().center(), view->geometry().center());
        view->hide();
        QVERIFY(caster->isHidden());
        view->show();
        QVERIFY(!caster->isHidden());
        QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        window.render(&image);
        // The moved view ends at y 180, so this samples 3 pixels below it, at the middle of its
        // width.
        QVERIFY(qGray(image.pixel(200, 183)) < 240); // shadow below the card, outside its frame
        delete view;
        // No event loop runs at this point, so deletions queued with deleteLater have to be
        // delivered by hand before looking for leftover casters.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(window.findChildren<ShadowCaster *>().isEmpty());
    }

    // What a recorder notes is what shows: drawn texts where they are drawn, in the root's
    // coordinates, each once; nothing of a hidden, faded-out or clipped-away widget.
    void recorderNotesWhatShows()
    {
        QWidget root;
        root.resize(400, 200);
        auto *card = new QWidget(&root);
        card->setGeometry(50, 40, 300, 120);
        auto *title = new TextLabel(card);
        title->setGeometry(10, 10, 200, 30);
        title->setText(QStringLiteral("Via Roma"));
        auto *button = new CardButton(card);
        button->setGeometry(10, 60, 120, 44);
        button->setTitle(QStringLiteral("▶ Start"));
        auto *plain = new QPushButton(QStringLiteral("Cancel"), card);
        plain->setGeometry(150, 60, 100, 44);
        auto *hidden = new QLabel(QStringLiteral("Hidden"), card);
        hidden->hide();
        auto *faded = new QLabel(QStringLiteral("Faded"), card);
        auto *effect = new QGraphicsOpacityEffect(faded);
        // The widget stays visible to Qt; only the effect hides it, which is a different case from
        // hide().
        effect->setOpacity(0.0);
        faded->setGraphicsEffect(effect);
        auto *outside = new QLabel(QStringLiteral("Outside"), card);
        outside->setGeometry(500, 10, 80, 20); // beyond its card
        auto *field = new QLineEdit(card);
        field->setPlaceholderText(QStringLiteral("Search"));
        field->setGeometry(220, 10, 70, 30);
        // Makes root and its children count as visible without putting a window on the screen.
        root.setAttribute(Qt::WA_DontShowOnScreen);
        root.show();

        QStringList texts;
        QList<QRectF> rects;
        QList<QWidget *> painted;
        // Both lists are refilled on each pass, so the checks after the loop see the second one.
        for (int pass = 0; pass < 2; ++pass) { // the second time from the labels' kept pictures
            VisibleContentRecorder recorder(&root);
            QImage image(root.size(), QImage::Format_ARGB32_Premultiplied);
            root.render(&image);
            texts.clear();
            rects.clear();
            for (const auto &t : recorder.texts()) {
                texts << t.text;
                rects << t.rect;
            }
            painted.clear();
            for (const auto &p : recorder.paintedWidgets())
                painted << p.widget.data();
        }
        // The order is that of painting, which follows the creation of the children, and the
        // field's placeholder counts as shown text.
        QCOMPARE(texts, (QStringList{"Via Roma", "▶ Start", "Cancel", "Search"}));
        QVERIFY(QRectF(60, 50, 200, 30).contains(rects[0])); // the title's box, in the root
        // The button is at (10, 60) in a card at (50, 40), which gives (60, 100) in the root.
        QVERIFY(QRectF(60, 100, 120, 44).contains(rects[1]));
        QVERIFY(painted.contains(button) && !painted.contains(hidden) && !painted.contains(outside));
        // Each recorder ended with its pass, and recording must have ended with it.
        QVERIFY(!VisibleContentRecorder::isRecording());
    }
};

TREVALO_TEST(UiKitTest)
#include "test_uikit.moc"

/*
 * Puts a sheet over a window inside a child widget that covers it, and drives both from one
 * progress value. present() builds the host, whose constructor re-parents and places the sheet;
 * each animation step then goes through setProgress() to relayout(), which moves the sheet and
 * asks for a repaint that scales the dimming. dismiss() runs the same path back to 0 and ends in
 * finishDismiss(), where the host deletes itself.
 */
#include "ui/modalsheet.h"

#include "ui/uiwidgets.h"

#include <QEasingCurve>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

ModalSheetHost::ModalSheetHost(QWidget *window, QWidget *sheet, QSize preferredSize)
    : QWidget(window), m_sheet(sheet), m_preferredSize(preferredSize)
{
    setAttribute(Qt::WA_NoSystemBackground);
    sheet->setParent(this);
    window->installEventFilter(this);
    setGeometry(window->rect());
    relayout();
    sheet->show();
    show();
    raise();
    sheet->setFocus(Qt::OtherFocusReason);
}

ModalSheetHost *ModalSheetHost::present(QWidget *sheet, QWidget *window, QSize preferredSize, bool animated)
{
    if (!sheet || !window)
        return nullptr;
    auto *host = new ModalSheetHost(window, sheet, preferredSize);
    if (animated) {
        host->m_animation = new QVariantAnimation(host);
        host->m_animation->setDuration(kAnimationMs);
        host->m_animation->setEasingCurve(QEasingCurve::OutCubic);
        host->m_animation->setStartValue(0.0);
        host->m_animation->setEndValue(1.0);
        connect(host->m_animation, &QVariantAnimation::valueChanged, host,
                [host](const QVariant &v) { host->setProgress(v.toReal()); });
        // The constructor has already placed the sheet at progress 1, so it is moved below the
        // window before the first paint.
        host->setProgress(0);
        host->m_animation->start();
    }
    return host;
}

ModalSheetHost *ModalSheetHost::hostOf(const QWidget *sheet)
{
    return sheet ? qobject_cast<ModalSheetHost *>(sheet->parentWidget()) : nullptr;
}

bool ModalSheetHost::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        relayout();
    }
    // The resize is only observed; the window still handles it itself.
    return false;
}

void ModalSheetHost::relayout()
{
    if (!m_sheet)
        return;
    // Leaves at least 8 pixels on each side: a 500×600 preference in a 400×800 window gives
    // 384×600. The lower bound keeps the size positive in a tiny window.
    const QSize size = m_preferredSize.boundedTo(this->size() - QSize(16, 16)).expandedTo(QSize(1, 1));
    const int x = (width() - size.width()) / 2;
    const int y = (height() - size.height()) / 2;
    // Slides up from below the window while it appears.
    const int offset = int((1.0 - m_progress) * (height() - y));
    // In that window y is 100, so progress 0 gives an offset of 700 and puts the sheet's top at
    // 800, just past the bottom edge.
    m_sheet->setGeometry(x, y + offset, size.width(), size.height());
    update();
}

void ModalSheetHost::setProgress(qreal progress)
{
    m_progress = progress;
    relayout();
}

void ModalSheetHost::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, kDimAlpha * m_progress));
    CardPainter::paintChildShadows(painter, this);
}

void ModalSheetHost::mousePressEvent(QMouseEvent *event)
{
    event->accept(); // the window below takes no touches while the sheet is up
}

void ModalSheetHost::dismiss(bool animated)
{
    if (m_dismissing)
        return;
    m_dismissing = true;
    // Two running animations would both write the progress.
    if (m_animation)
        m_animation->stop();
    if (!animated) {
        finishDismiss();
        return;
    }
    auto *out = new QVariantAnimation(this);
    out->setDuration(kAnimationMs);
    out->setEasingCurve(QEasingCurve::InCubic);
    // Starting from the current progress avoids a jump when the sheet is dismissed halfway in.
    out->setStartValue(m_progress);
    out->setEndValue(0.0);
    connect(out, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { setProgress(v.toReal()); });
    connect(out, &QVariantAnimation::finished, this, &ModalSheetHost::finishDismiss);
    out->start(QAbstractAnimation::DeleteWhenStopped);
}

void ModalSheetHost::finishDismiss()
{
    hide();
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
    // The deletion below is deferred, so directly connected slots can still use the host and
    // sheet().
    emit dismissed();
    deleteLater(); // the sheet goes with its host
}

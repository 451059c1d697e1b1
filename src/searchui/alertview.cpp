/*
 * Puts a dimmed overlay with a centred message box on top of a parent widget. The overlay takes
 * the parent's size when shown and again on each parent resize, and its own resize event lays out
 * the box. The button and the closing keys all end in one dismiss step, which hides, signals and
 * then deletes.
 */
#include "searchui/alertview.h"

#include "searchui/uistyle.h"


#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace {
constexpr int kBoxWidth = 300;
}

AlertView *AlertView::show(QWidget *parent, const QString &title, const QString &message)
{
    auto *alert = new AlertView(parent, title, message);
    alert->setGeometry(parent->rect());
    // The static show() hides the inherited one, so the base class must be named.
    alert->QWidget::show();
    alert->raise();
    // Keys the button does not use travel up to keyPressEvent; Space presses the button itself.
    alert->m_ok->setFocus();
    return alert;
}

AlertView::AlertView(QWidget *parent, const QString &title, const QString &message) : QWidget(parent)
{
    setObjectName(QStringLiteral("AlertView"));
    // No layout manages the overlay, so this filter is how it learns of a new parent size. The
    // parent must not be null.
    parent->installEventFilter(this);
    m_box = new QWidget(this);
    m_box->setObjectName(QStringLiteral("AlertBox"));
    m_box->setStyleSheet(QStringLiteral("#AlertBox { background: rgb(242,242,242); border-radius: 14px; }"));

    m_title = new QLabel(title, m_box);
    m_title->setFont(UiStyle::systemFont(17, QFont::Bold));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    m_title->setStyleSheet(QStringLiteral("color: black;"));

    m_message = new QLabel(message, m_box);
    m_message->setFont(UiStyle::systemFont(15));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    m_message->setStyleSheet(QStringLiteral("color: black;"));

    m_ok = new QPushButton(QStringLiteral("OK"), m_box);
    m_ok->setFont(UiStyle::systemFont(17, QFont::Bold));
    m_ok->setCursor(Qt::PointingHandCursor);
    m_ok->setStyleSheet(QStringLiteral(
        "QPushButton { color: rgb(0,122,255); background: transparent; border: none;"
        " border-top: 1px solid rgb(200,200,204); border-bottom-left-radius: 14px; border-bottom-right-radius: 14px; }"
        "QPushButton:pressed { background: rgb(220,220,224); }"));
    connect(m_ok, &QPushButton::clicked, this, &AlertView::dismiss);
}

QString AlertView::title() const
{
    return m_title->text();
}

QString AlertView::message() const
{
    return m_message->text();
}

void AlertView::layoutBox()
{
    // 16 pixels on each side leave 268; a wrapped label's height is known only for a given width.
    const int inner = kBoxWidth - 32;
    const int titleH = m_title->heightForWidth(inner);
    const int messageH = m_message->heightForWidth(inner);
    const int buttonH = 44;
    // A title of 20 and a message of 40 give 20 + 20 + 6 + 40 + 20 + 44 = 150.
    const int h = 20 + titleH + 6 + messageH + 20 + buttonH;
    m_box->setGeometry((width() - kBoxWidth) / 2, (height() - h) / 2, kBoxWidth, h);
    m_title->setGeometry(16, 20, inner, titleH);
    m_message->setGeometry(16, 20 + titleH + 6, inner, messageH);
    m_ok->setGeometry(0, h - buttonH, kBoxWidth, buttonH);
}

void AlertView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 102));
}

void AlertView::resizeEvent(QResizeEvent *)
{
    layoutBox();
}

void AlertView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        dismiss();
        return;
    default:
        event->accept(); // the page behind does not get keys while the alert is up
    }
}

bool AlertView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return false;
}

// Runs inside the button's click or the alert's own key event, so deletion waits for the event
// loop; receivers of dismissed() can still read the alert.
void AlertView::dismiss()
{
    hide();
    emit dismissed();
    deleteLater();
}

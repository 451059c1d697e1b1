#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QString>

class QPainter;
class QWidget;

// Notes what a window shows while it is drawn: every text painted, with its box, and every
// widget that got painted, in the coordinates of `root`. What is hidden, faded out or clipped
// away is never painted, so it is never noted. For translators and for checks of the screens
// (trevalo-cli screenshot --texts). One recorder at a time, GUI thread only.
class VisibleContentRecorder : public QObject {
    Q_OBJECT
public:
    struct Text {
        QString text;
        QRectF rect;
    };
    struct Painted {
        QPointer<QWidget> widget;
        QRect rect; // the part of the widget inside its ancestors and the root
    };

    explicit VisibleContentRecorder(QWidget *root);
    ~VisibleContentRecorder() override;

    // True while a recorder is alive: picture caches draw afresh so that their texts are seen.
    static bool isRecording();
    // Called by the interface's text painters for a text drawn into `rect` (painter coordinates).
    // Nothing happens without a recorder, or when the painter does not draw on a widget of its root.
    static void noteText(QPainter &painter, const QRectF &rect, const QString &text);

    QList<Text> texts() const;
    const QList<Painted> &paintedWidgets() const { return m_painted; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool belongs(const QWidget *widget) const;
    void add(const QString &text, const QRectF &rect, const QWidget *widget, bool byStyle);
    // The texts of the standard widgets, which Qt's style draws.
    void noteStandardWidget(QWidget *widget);

    QPointer<QWidget> m_root;
    struct Noted {
        Text text;
        const QWidget *widget; // compared only, never followed
        bool byStyle;          // guessed from a standard widget's text rather than seen drawn
    };
    QList<Noted> m_texts;
    QList<Painted> m_painted;
};

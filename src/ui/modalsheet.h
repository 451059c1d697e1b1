#pragma once

#include <QPointer>
#include <QSize>
#include <QWidget>

class QVariantAnimation;

// Presents a screen modally inside a window: a child widget over the whole window that dims
// it and takes every touch, with the sheet centred at its preferred size (smaller when the
// window is). No separate top-level window, so it works full-screen without a window manager.
class ModalSheetHost : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 300;
    static constexpr qreal kDimAlpha = 0.4;

    // `sheet` becomes a child of the host, which becomes a child of `window`.
    static ModalSheetHost *present(QWidget *sheet, QWidget *window, QSize preferredSize, bool animated = true);
    // The host of a presented sheet, or nullptr.
    static ModalSheetHost *hostOf(const QWidget *sheet);

    QWidget *sheet() const { return m_sheet; }
    bool isDismissing() const { return m_dismissing; }
    // Animates out (or not), then deletes the host and the sheet; `dismissed` is emitted first.
    void dismiss(bool animated = true);

signals:
    void dismissed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    ModalSheetHost(QWidget *window, QWidget *sheet, QSize preferredSize);
    void relayout();
    void setProgress(qreal progress);
    void finishDismiss();

    QPointer<QWidget> m_sheet;
    QSize m_preferredSize;
    qreal m_progress = 1.0; // 0 hidden … 1 shown
    bool m_dismissing = false;
    QVariantAnimation *m_animation = nullptr;
};

#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// A message with one "OK" button over a dimmed backdrop that covers its parent. It deletes
// itself when dismissed (the button, Enter or Escape).
class AlertView : public QWidget {
    Q_OBJECT
public:
    // Shows the alert over `parent` at once and gives it the keyboard.
    static AlertView *show(QWidget *parent, const QString &title, const QString &message);

    QString title() const;
    QString message() const;
    QPushButton *okButton() const { return m_ok; }

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    AlertView(QWidget *parent, const QString &title, const QString &message);
    void layoutBox();
    void dismiss();

    QWidget *m_box;
    QLabel *m_title;
    QLabel *m_message;
    QPushButton *m_ok;
};

#pragma once

#include <QTimer>
#include <QWidget>

// A white spinning activity indicator; hidden while stopped.
class ActivitySpinner : public QWidget {
    Q_OBJECT
public:
    // `diameter`: 37 for the large style, 20 for the small one.
    explicit ActivitySpinner(int diameter, QWidget *parent = nullptr);

    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QTimer m_timer;
    int m_step = 0;
};

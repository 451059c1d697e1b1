#pragma once

#include <QMainWindow>

class NavigationViewController;
struct NavigationServices;

// The one window; it holds the main screen for the life of the process. Minimised or hidden,
// the program counts as in the background.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(NavigationServices services, QWidget *parent = nullptr);
    ~MainWindow() override;

    NavigationViewController *navigationViewController() const { return m_controller; }
    // Maximised within the screen's available area, or over the whole screen. Both set the
    // geometry themselves as well: without a window manager nobody else does.
    void showOnScreen(bool fullScreen);
    bool isInBackground() const { return m_background; }

signals:
    void didBecomeActive();

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void setBackground(bool background);
    NavigationViewController *m_controller = nullptr;
    bool m_background = false;
};

/*
 * Fills the window with the navigation controller and turns window events into background and
 * foreground calls on it. State changes, showing and hiding all end in setBackground, which passes
 * on only real changes.
 */
#include "app/mainwindow.h"

#include "navigation/navigationviewcontroller.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>

MainWindow::MainWindow(NavigationServices services, QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Trevalo"));
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        resize(screen->availableGeometry().size());
    m_controller = new NavigationViewController(std::move(services), this);
    // Sized before viewDidLoad, so that the controller loads with the window's size.
    m_controller->resize(size());
    setCentralWidget(m_controller);
    m_controller->viewDidLoad();
}

MainWindow::~MainWindow() = default;

void MainWindow::showOnScreen(bool fullScreen)
{
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect area = fullScreen ? screen->geometry() : screen->availableGeometry();
        // Under a fractional scale the area in points is rounded down: one point more keeps
        // the last row and column of pixels covered.
        const qreal ratio = screen->devicePixelRatio();
        // At a ratio of 1.5, 1366 pixels are 910.67 points: 910 cover only 1365 pixels, 911 cover
        // them all.
        if (ratio != std::round(ratio))
            area.setSize(area.size() + QSize(1, 1));
        setGeometry(area);
    }
    if (fullScreen)
        showFullScreen();
    else
        showMaximized();
}

void MainWindow::setBackground(bool background)
{
    // Minimising can bring both a state change and a hide event; the second must not repeat the
    // call.
    if (background == m_background)
        return;
    m_background = background;
    if (background) {
        m_controller->handleAppDidEnterBackground();
    } else {
        m_controller->handleAppWillEnterForeground();
        m_controller->viewWillAppear();
        // Emitted last, when the controller is back in the foreground.
        emit didBecomeActive();
    }
}

void MainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::WindowStateChange)
        setBackground(isMinimized());
    QMainWindow::changeEvent(event);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // A window shown minimised stays in the background.
    if (!isMinimized())
        setBackground(false);
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    setBackground(true);
}

/*
 * Shows the navigation screen as the window's whole content and tells it when the program goes to
 * the background or returns. The state-change, show and hide handlers all feed setBackground(),
 * which compares with m_background and passes on real changes only.
 */
#include "app/mainwindow.h"

#include "navigation/navigationviewcontroller.h"

#include <QEvent>

MainWindow::MainWindow(NavigationServices services, QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Trevalo"));
    resize(1024, 768);
    m_controller = new NavigationViewController(std::move(services), this);
    // The screen gets the window's size before viewDidLoad(), so it does not load at a default
    // size.
    m_controller->resize(size());
    setCentralWidget(m_controller);
    m_controller->viewDidLoad();
}

MainWindow::~MainWindow() = default;

void MainWindow::setBackground(bool background)
{
    // One minimising can bring several events. The first show does nothing either, as the window
    // starts out in the foreground.
    if (background == m_background)
        return;
    m_background = background;
    if (background) {
        m_controller->handleAppDidEnterBackground();
    } else {
        m_controller->handleAppWillEnterForeground();
        m_controller->viewWillAppear();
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
    // A window shown while minimised remains in the background until changeEvent() sees it
    // restored.
    if (!isMinimized())
        setBackground(false);
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    setBackground(true);
}

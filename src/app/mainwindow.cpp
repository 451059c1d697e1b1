#include "app/mainwindow.h"

#include <QLabel>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Trevalo"));
    resize(1024, 768);
    // The main screen takes this place once it exists.
    auto *placeholder = new QLabel(QStringLiteral("Trevalo"), this);
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setStyleSheet(QStringLiteral("background:#1c1c1e;color:white;font-size:32px"));
    setCentralWidget(placeholder);
}

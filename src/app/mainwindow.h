#pragma once

#include <QMainWindow>

// The one window; it holds the main screen for the life of the process.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
};

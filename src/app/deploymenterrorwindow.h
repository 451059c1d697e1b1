#pragma once

#include <QWidget>
#include <functional>

class LocalizationManager;
struct DeploymentProblem;
class QLabel;
class QPushButton;

// What the program opens instead of the map when its deployment file cannot be used: what is
// wrong with the file, how to mend it, and the demo, which needs no file, one tap away.
class DeploymentErrorWindow : public QWidget {
    Q_OBJECT
public:
    // `problem`: the file and what is wrong in it, said in the interface's language.
    DeploymentErrorWindow(const DeploymentProblem &problem, const LocalizationManager &localization,
                          std::function<void()> startDemo, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLabel *problemLabel() const { return m_problem; }
    QLabel *adviceLabel() const { return m_advice; }
    QPushButton *demoButton() const { return m_demo; }
    QPushButton *closeButton() const { return m_close; }

    // Shows the window and runs until it is closed (or `quitAfterMs` passed, when positive):
    // the exit status of a start that failed, 1; 0 when the demo took over.
    static int run(const DeploymentProblem &problem, int quitAfterMs);

private:
    QLabel *m_title = nullptr;
    QLabel *m_problem = nullptr;
    QLabel *m_advice = nullptr;
    QPushButton *m_demo = nullptr;
    QPushButton *m_close = nullptr;
};

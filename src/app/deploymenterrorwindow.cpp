/*
 * Shows why the services' configuration cannot be used, in place of the main screen. The
 * constructor lays out the problem, some advice and the buttons; run() opens the window, holds the
 * event loop until the application quits, and turns the outcome into an exit code. The only state
 * passed back from the window is whether the demo was started.
 */
#include "app/deploymenterrorwindow.h"

#include "app/demomode.h"
#include "platform/deploymentconfig.h"
#include "speech/localizationmanager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

DeploymentErrorWindow::DeploymentErrorWindow(const DeploymentProblem &problem, const LocalizationManager &localization,
                                             std::function<void()> startDemo, QWidget *parent)
    : QWidget(parent)
{
    // Looks a text up by its key, with the Italian wording as the fallback. That wording is read
    // as UTF-8 because it holds accents and symbols, while the keys are plain ASCII.
    const auto text = [&localization](const char *key, const char *italian) {
        return localization.localizedStringForKey(QString::fromLatin1(key), QString::fromUtf8(italian));
    };
    setObjectName(QStringLiteral("DeploymentErrorWindow"));
    setWindowTitle(text("DEPLOYMENT_INVALID_WINDOW", "Trevalo — configurazione non valida"));
    setStyleSheet(QStringLiteral("DeploymentErrorWindow { background: rgb(30,30,30); }"
                                 "QLabel { color: white; background: transparent; }"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    m_title = new QLabel(text("DEPLOYMENT_INVALID_TITLE", "⚠️ Il file di configurazione dei servizi non si può usare"), this);
    m_title->setWordWrap(true);
    m_title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 18px;"));
    m_problem = new QLabel(problem.text(localization.isItalian()), this);
    m_problem->setObjectName(QStringLiteral("deploymentProblem"));
    m_problem->setWordWrap(true);
    // Shown as plain text, so that angle brackets in the message are not taken for markup; it can
    // be selected with the mouse for copying.
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_problem->setStyleSheet(QStringLiteral("color: rgb(255,180,120); font-family: monospace; font-size: 13px;"));
    m_advice = new QLabel(text("DEPLOYMENT_INVALID_ADVICE",
                               "Correggi il file, oppure avvia Trevalo senza --deployment e senza TREVALO_DEPLOYMENT per "
                               "usare i servizi predefiniti. Per provare Trevalo senza rete e senza file: trevalo --demo"),
                          this);
    m_advice->setWordWrap(true);
    m_advice->setStyleSheet(QStringLiteral("color: rgb(220,220,220); font-size: 14px;"));
    m_demo = new QPushButton(text("START_DEMO", "▶ Avvia la demo"), this);
    m_demo->setObjectName(QStringLiteral("startDemoButton"));
    m_close = new QPushButton(text("CLOSE", "✕ Chiudi"), this);
    m_close->setObjectName(QStringLiteral("closeButton"));
    m_demo->setStyleSheet(QStringLiteral("QPushButton { background: rgb(0,122,255); color: white; font-weight: bold; font-size: 15px;"
                                         " border-radius: 10px; border: none; padding: 0 18px; min-height: 48px; }"));
    m_close->setStyleSheet(QStringLiteral("QPushButton { background: rgba(255,255,255,40); color: white; font-size: 15px;"
                                          " border-radius: 10px; border: none; padding: 0 16px; min-height: 48px; }"));
    // Without a function to call there is nothing to offer, so the button is hidden and only
    // closing remains.
    m_demo->setVisible(bool(startDemo));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_demo);
    buttons->addWidget(m_close);
    column->addWidget(m_title);
    column->addWidget(m_problem);
    column->addWidget(m_advice);
    column->addStretch(1);
    column->addLayout(buttons);
    // The function is captured by value: the constructor's parameter is gone by the time of a
    // click.
    connect(m_demo, &QPushButton::clicked, this, [startDemo] {
        if (startDemo)
            startDemo();
    });
    // With Qt's default setting, closing the last window also ends the event loop that run() waits
    // in.
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
}

// Blocks until the application quits. A positive quitAfterMs ends it by itself after that time;
// zero or less leaves the window open until it is closed.
int DeploymentErrorWindow::run(const DeploymentProblem &problem, int quitAfterMs)
{
    bool demoStarted = false;
    // The callback writes to a local by reference, which holds because the window lives and dies
    // inside this function.
    DeploymentErrorWindow window(problem, LocalizationManager::sharedManager(),
                                 [&demoStarted] { demoStarted = DemoMode::restartAsDemo(); });
    // Small enough for any screen, centred in what the screen leaves free.
    const QRect free = window.screen() ? window.screen()->availableGeometry() : QRect(0, 0, 800, 480);
    // Leaves 32 pixels free in each direction on small screens: 800 by 480 gives the full 600 by
    // 380, while 400 by 320 gives 368 by 288.
    const QSize size(std::min(600, free.width() - 32), std::min(380, free.height() - 32));
    // Half the size is taken off the centre to get the top left corner: on 800 by 480 the centre
    // is (399, 239) and the corner (99, 49).
    window.setGeometry(QRect(free.center() - QPoint(size.width() / 2, size.height() / 2), size));
    window.show();
    if (quitAfterMs > 0)
        QTimer::singleShot(quitAfterMs, qApp, &QApplication::quit);
    QApplication::exec();
    // The event loop's own code is dropped: 0 means the demo was started, and 1 covers both
    // closing the window and running out of time.
    return demoStarted ? 0 : 1;
}

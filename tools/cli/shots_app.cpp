// Screenshot state of the window a start with an unusable deployment file opens.
#include "screenshot.h"

#include "app/deploymenterrorwindow.h"
#include "platform/deploymentconfig.h"
#include "speech/localizationmanager.h"

#include <QTemporaryDir>

namespace {
QImage renderDeploymentError(const ScreenshotRequest &request, QString *error)
{
    // A real file with a real fault, read by the real loader: the window shows its own words.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("deployment.json"));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(R"({"osrmPrimaryURL": "ftp://127.0.0.1:21"})") < 0) {
        *error = QStringLiteral("screenshot: impossibile scrivere %1").arg(file);
        return {};
    }
    out.close();
    QString message;
    DeploymentProblem problem;
    DeploymentConfig::loadFile(file, &message, &problem);
    DeploymentErrorWindow window(problem, LocalizationManager::sharedManager(), [] {});
    return Screenshot::grab(&window, request.size.isValid() ? request.size : QSize(600, 380), request.scale);
}

ScreenshotShot deploymentError("deployment-error", "the window of a start whose deployment file cannot be used",
                               renderDeploymentError);
} // namespace

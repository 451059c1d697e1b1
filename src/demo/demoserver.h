#pragma once

#include "demo/demoanswers.h"
#include "demo/demodataset.h"
#include "platform/deploymentconfig.h"

#include <QAbstractHttpServer>
#include <QAtomicInt>

// The demo's services in the program itself: an HTTP server on 127.0.0.1 and a free port that
// answers the program's clients from the recorded answers of the data set.
class DemoServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit DemoServer(const DemoDataSet &data, QObject *parent = nullptr);

    // Listens on 127.0.0.1 only; false when no port could be had.
    bool start(QString *error);
    quint16 port() const { return m_port; }
    QString baseUrl() const;
    // Every service address on this server, the Wi-Fi interface the loopback one.
    DeploymentConfig deployment() const;
    int requestCount() const { return m_requests.loadRelaxed(); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    DemoAnswers m_answers;
    quint16 m_port = 0;
    QAtomicInt m_requests;
};

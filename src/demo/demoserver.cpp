/*
 * Runs an HTTP server inside the program and points the program's own service addresses at it.
 * start() comes first, because baseUrl() and deployment() are built from the port it stores. From
 * then on handleRequest() counts each request, has m_answers work out a reply and writes that back
 * on the socket.
 */
#include "demo/demoserver.h"

#include "platform/log.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>

DemoServer::DemoServer(const DemoDataSet &data, QObject *parent) : QAbstractHttpServer(parent), m_answers(data) {}

bool DemoServer::start(QString *error)
{
    // Port 0 lets the system choose a free port. listen() returns the port it got, or 0 on
    // failure, which is also the value of m_port before start().
    m_port = listen(QHostAddress::LocalHost, 0);
    if (m_port == 0) {
        if (error)
            *error = QStringLiteral("nessuna porta libera su 127.0.0.1 per il server della demo");
        return false;
    }
    Log::line("DemoServer", QStringLiteral("In ascolto su %1").arg(baseUrl()));
    return true;
}

QString DemoServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

DeploymentConfig DemoServer::deployment() const
{
    DeploymentConfig config;
    const QString base = baseUrl();
    for (QString *address : {&config.osrmPrimaryURL, &config.osrmSecondaryURL, &config.valhallaURL, &config.photonURL,
                             &config.nominatimURL, &config.overpassURL, &config.mimitURL, &config.tollGuruURL,
                             &config.esriTileURL, &config.esriImageryURL, &config.tomTomTrafficURL, &config.speechDefaultURL,
                             &config.updateRepositoryURL})
        *address = base;
    // Kept out of the loop above because this address carries a path of its own, /day.
    config.osmTileURL = base + QStringLiteral("/day");
    config.mimitDomain = QStringLiteral("127.0.0.1");
    config.speechOwnDomain.clear();
    config.speechDefaultKey.clear();
    config.wifiInterface = QStringLiteral("lo");
    return config;
}

bool DemoServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // Relaxed order is enough: the counter guards no other data.
    m_requests.fetchAndAddRelaxed(1);
    QByteArray method;
    switch (request.method()) {
    case QHttpServerRequest::Method::Get: method = "GET"; break;
    case QHttpServerRequest::Method::Post: method = "POST"; break;
    case QHttpServerRequest::Method::Head: method = "HEAD"; break;
    default: method = "OTHER"; break;
    }
    const DemoAnswers::Reply reply = m_answers.answer(method, request.url(), request.body());
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(reply.body, reply.contentType, QHttpServerResponder::StatusCode(reply.status));
    // True marks the request as taken, so missingHandler() is not called even when the reply
    // carries an error status.
    return true;
}

void DemoServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

/*
 * Keeps one monitor per user through a local socket whose name carries the user id. A starting
 * monitor first calls AvisarPrimera: if it connects, an earlier one is running and has been sent
 * the activate order. If not, Escuchar takes the name, and any connection whose data starts with
 * "activar" makes it emit Activar.
 */
#include "monitor/main/instancia.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

namespace {
constexpr const char kOrdenActivar[] = "activar\n";
constexpr int kEsperaMs = 1000;
}  // namespace

TInstanciaUnica::TInstanciaUnica(const QString& nombre, QObject* padre) : QObject(padre), nombre_(nombre) {}

QString TInstanciaUnica::NombrePredeterminado() { return QString("ORBNIMBOVISOR-%1").arg(::getuid()); }

bool TInstanciaUnica::AvisarPrimera() {
  QLocalSocket s;
  s.connectToServer(nombre_);
  if (!s.waitForConnected(kEsperaMs)) return false;
  s.write(kOrdenActivar);
  s.waitForBytesWritten(kEsperaMs);
  s.disconnectFromServer();
  return true;
}

bool TInstanciaUnica::Escuchar() {
  servidor_ = new QLocalServer(this);
  // UserAccessOption limits connections to the user that created the socket.
  servidor_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!servidor_->listen(nombre_)) {
    // A socket file left by a monitor that ended abruptly: nobody answered
    // AvisarPrimera, so it is stale.
    QLocalServer::removeServer(nombre_);
    if (!servidor_->listen(nombre_)) return false;
  }
  connect(servidor_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* c = servidor_->nextPendingConnection()) {
      connect(c, &QLocalSocket::readyRead, this, [this, c] {
        if (c->readAll().startsWith("activar")) emit Activar();
      });
      // Each connection is freed once its peer disconnects.
      connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
    }
  });
  return true;
}

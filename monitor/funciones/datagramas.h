#pragma once
// The monitor's side of the control datagram protocol, as pure functions:
// which senders are heard, how a received text splits into its fields and
// how a command is encoded for the wire.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <set>

#include "common/autenticacion.h"

// The service's state as the monitor knows it: from the connection check
// until the service's own "servicio" item is heard, then as that item says.
enum class TEstadoServicio {
  desconocido,   // not checked since the start or since the server changed
  sin_servidor,  // no server named
  responde,      // the connection check found the service running
  no_responde,   // the connection check found it stopped, or the server mute
  iniciado,      // the service said "iniciado"
  deteniendo,    // the service said "deteniendo"
  detenido,      // the service said "detenido"
  otro,          // the service said a word it does not send
};

// The state that a "servicio" item's value gives, whatever its case.
TEstadoServicio EstadoDelServicio(const QString& valor);

// One message of the service: code|key|value.
struct TMensajeServicio {
  QString codigo;
  QString clave;
  QString valor;
  int campos = 0;  // how many of the three were present
};

// Only the configured server, this computer's own address, "localhost" and
// "127.0.0.1" are heard (exact comparisons of the sender's dotted address).
// ip_servidor is the configured server's address when it was given by name
// (resolved at the connection check; empty otherwise), so that a server named
// by its host name is heard too.
bool RemitenteAceptado(const QString& remitente, const QString& servidor, const QString& ip_propia,
                       const QString& ip_servidor = {});

// The monitor's check of the service's datagrams. With the installation's
// key only those with a good, fresh, unseen authenticator of the service
// (common/autenticacion.h) are taken, and none signed before the monitor
// started; without a key every datagram is taken as it comes (its trailer,
// if any, cut off).
class TLectorServicio {
 public:
  // `arranque`: the monitor's start, Unix seconds.
  explicit TLectorServicio(int64_t arranque) : arranque_(arranque) {}
  // The key now configured; a change forgets what was seen and said.
  void FijarClave(const std::optional<TClaveOrdenes>& clave);
  bool ConClave() const { return verificador_ != nullptr; }
  // `texto`: the datagram without its authenticator, for `valida`.
  TVeredictoOrden Abrir(const QByteArray& datos, int64_t ahora, QByteArray& texto);
  // What the monitor says of a datagram refused for `v`: once per reason
  // while the key stays the same, empty afterwards.
  QString Aviso(TVeredictoOrden v, const QString& remitente);

 private:
  const int64_t arranque_;
  std::optional<TClaveOrdenes> clave_;
  std::unique_ptr<TVerificadorOrdenes> verificador_;
  std::set<TVeredictoOrden> dichos_;
};

// The settings of the service that its "3|<name>|<value>" may set: nothing
// else of the configuration window (its server, key or database login).
bool ConfigDelServicio(const QString& clave);

// Decodes the bytes as UTF-8 and splits the text at every "|". Nothing for an
// empty text or one without "|". A value holding "|" arrives cut at it.
std::optional<TMensajeServicio> LeerMensajeServicio(const QByteArray& datos);

// Fields that the handler of a code reads beyond the code itself; a message
// with fewer is ignored. -1 for codes the monitor does not know.
int CamposNecesarios(const QString& codigo);

// A command as the service expects it: 7-bit ASCII, any other character "?",
// with the authenticator of the installation's key when there is one.
QByteArray CodificarComando(const QString& texto, const std::optional<TClaveOrdenes>& clave = std::nullopt);

// What the monitor says when the service refused a command ("5|clave|<reason>").
QString TextoRechazo(const QString& motivo);

// The excluded-ports field as the service wants it: upper case, blanks
// removed, items re-joined with ",". "com3, com 4" -> "COM3,COM4".
QString PrepararPuertosExcluir(const QString& texto);

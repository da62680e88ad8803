/*
 * Implements the monitor's side of the datagram protocol: which senders are heard, how a
 * "code|key|value" text splits, how many fields each code needs, how a command is encoded and
 * optionally signed, and how the service's refusal reasons and state words are turned into text
 * and enum values. TLectorServicio is the only stateful part. It holds the key, a verifier built
 * from it and the set of refusal reasons already reported. FijarClave decides whether Abrir checks
 * anything at all. For each datagram, Abrir then Aviso is the expected order, because Aviso
 * reports each reason only once per key.
 */
#include "monitor/funciones/datagramas.h"

#include "common/protocolo.h"
#include "common/texto.h"

// All comparisons are exact and case-sensitive, so a sender written "LOCALHOST" is refused. The
// resolved address only counts when it is non-empty.
bool RemitenteAceptado(const QString& remitente, const QString& servidor, const QString& ip_propia,
                       const QString& ip_servidor) {
  return remitente == servidor || remitente == ip_propia || remitente == "localhost" ||
         remitente == "127.0.0.1" || (!ip_servidor.isEmpty() && remitente == ip_servidor);
}

std::optional<TMensajeServicio> LeerMensajeServicio(const QByteArray& datos) {
  const QString texto = QString::fromUtf8(datos);
  // A text without "|", such as "ACK", is not a message.
  if (texto.isEmpty() || !texto.contains('|')) return std::nullopt;
  const QStringList campos = texto.split('|');
  TMensajeServicio m;
  // The count stops at 3: "3|email_alertas|a@b|c@d" splits into four pieces, counts 3, and its
  // value is only "a@b". "4|" counts 2, with key and value both empty.
  m.campos = static_cast<int>(std::min<qsizetype>(campos.size(), 3));
  m.codigo = campos[0];
  if (campos.size() > 1) m.clave = campos[1];
  if (campos.size() > 2) m.valor = campos[2];
  return m;
}

int CamposNecesarios(const QString& codigo) {
  if (codigo == kCodRefresco) return 1;
  if (codigo == kCodServicio || codigo == kCodTerminal || codigo == kCodConfig || codigo == kCodEvento ||
      codigo == kCodRechazo)
    return 3;
  return -1;
}

QByteArray CodificarComando(const QString& texto, const std::optional<TClaveOrdenes>& clave) {
  // The text is made 7-bit ASCII before signing, so the authenticator covers exactly the bytes
  // that are sent.
  const std::string orden = Utf8AAscii7(texto.toStdString());
  return QByteArray::fromStdString(clave ? FirmarOrden(orden, *clave) : orden);
}

QString TextoRechazo(const QString& motivo) {
  if (motivo == "falta") return "El servicio pide clave: escríbala en la configuración";
  if (motivo == "incorrecta") return "Clave del servicio incorrecta: revísela en la configuración";
  if (motivo == "caducada") return "Órdenes rechazadas: la hora de este equipo y la del servidor no coinciden";
  if (motivo == "repetida") return "Orden rechazada por repetida";
  if (motivo == "anterior") return "Orden rechazada: firmada antes de arrancar el servicio; se pedirá de nuevo";
  if (motivo == "sin_clave_en_servicio")
    return "El servicio no tiene clave: solo admite órdenes de su propio equipo";
  // An unknown reason is still shown, with the service's own word appended.
  return "Orden rechazada por el servicio: " + motivo;
}

QString PrepararPuertosExcluir(const QString& texto) {
  QString t = texto.toUpper();
  t.remove(' ');
  // Empty items between commas survive the split and join, so "com1,,com2" gives "COM1,,COM2".
  return t.split(',').join(',');
}

void TLectorServicio::FijarClave(const std::optional<TClaveOrdenes>& clave) {
  // Setting the same key again keeps the verifier, so what it has already seen stays remembered
  // and repeats are still caught.
  if (clave == clave_) return;
  clave_ = clave;
  dichos_.clear();
  verificador_.reset();
  if (!clave) return;
  // The verifier checks in the direction of the service's notices, so text signed as a command is
  // refused. A datagram 35 seconds old at check time fails the 30-second window.
  verificador_ = std::make_unique<TVerificadorOrdenes>(*clave, std::chrono::seconds(30), 65536, TSentidoFirma::aviso);
  // Within the start's own second the service may have spoken already.
  verificador_->FijarArranque(arranque_ - 1);
}

TVeredictoOrden TLectorServicio::Abrir(const QByteArray& datos, int64_t ahora, QByteArray& texto) {
  // Without a key every datagram is valid, whether it is signed or not.
  if (!verificador_) {
    // Nothing to check it with; a trailer is still no part of the value.
    const qsizetype p = datos.lastIndexOf("=#A1.");
    // The cut is made at the last "=#A1.", so an earlier occurrence inside the text is kept.
    texto = p < 0 ? datos : datos.left(p);
    return TVeredictoOrden::valida;
  }
  std::string t;
  // `texto` is written only for a valid datagram; on any refusal the caller's buffer is left
  // untouched.
  const TVeredictoOrden v = verificador_->Verificar(datos.toStdString(), ahora, t);
  if (v == TVeredictoOrden::valida) texto = QByteArray::fromStdString(t);
  return v;
}

QString TLectorServicio::Aviso(TVeredictoOrden v, const QString& remitente) {
  // insert fails when the reason was already reported under this key, which is what makes each
  // notice appear once.
  if (v == TVeredictoOrden::valida || !dichos_.insert(v).second) return {};
  switch (v) {
    case TVeredictoOrden::sin_firma:
      return "Datagramas sin clave de " + remitente +
             " descartados: el servicio no tiene clave, o no son del servicio";
    case TVeredictoOrden::incorrecta:
      return "Datagramas de " + remitente +
             " con otra clave descartados: revise la clave del servicio en la configuración";
    case TVeredictoOrden::caducada:
      return "Datagramas de " + remitente +
             " descartados por su hora: la hora de este equipo y la del servidor no coinciden";
    case TVeredictoOrden::repetida: return "Datagramas repetidos de " + remitente + " descartados";
    case TVeredictoOrden::anterior:
      return "Datagramas de " + remitente + " firmados antes de arrancar el monitor descartados";
    case TVeredictoOrden::valida: break;
  }
  // Reached only for values outside the enumerators listed.
  return {};
}

bool ConfigDelServicio(const QString& clave) {
  // Exact, case-sensitive names: "Nserie" or "nserie " are refused.
  return clave == "puertos_excluir" || clave == "email_alertas" || clave == "nserie" || clave == "max_intentos";
}

TEstadoServicio EstadoDelServicio(const QString& valor) {
  // Only the case is folded; blanks are not trimmed, so "iniciado " gives otro.
  const QString palabra = valor.toLower();
  if (palabra == "iniciado") return TEstadoServicio::iniciado;
  if (palabra == "deteniendo") return TEstadoServicio::deteniendo;
  if (palabra == "detenido") return TEstadoServicio::detenido;
  return TEstadoServicio::otro;
}

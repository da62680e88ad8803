#include "monitor/funciones/datagramas.h"

#include "common/protocolo.h"
#include "common/texto.h"

bool RemitenteAceptado(const QString& remitente, const QString& servidor, const QString& ip_propia,
                       const QString& ip_servidor) {
  return remitente == servidor || remitente == ip_propia || remitente == "localhost" ||
         remitente == "127.0.0.1" || (!ip_servidor.isEmpty() && remitente == ip_servidor);
}

std::optional<TMensajeServicio> LeerMensajeServicio(const QByteArray& datos) {
  const QString texto = QString::fromUtf8(datos);
  if (texto.isEmpty() || !texto.contains('|')) return std::nullopt;
  const QStringList campos = texto.split('|');
  TMensajeServicio m;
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
  const std::string orden = Utf8AAscii7(texto.toStdString());
  return QByteArray::fromStdString(clave ? FirmarOrden(orden, *clave) : orden);
}

QString TextoRechazo(const QString& motivo) {
  if (motivo == "falta") return "El servicio pide clave: escríbala en la configuración";
  if (motivo == "incorrecta") return "Clave del servicio incorrecta: revísela en la configuración";
  if (motivo == "caducada") return "Órdenes rechazadas: la hora de este equipo y la del servidor no coinciden";
  if (motivo == "repetida") return "Orden rechazada por repetida";
  if (motivo == "sin_clave_en_servicio")
    return "El servicio no tiene clave: solo admite órdenes de su propio equipo";
  return "Orden rechazada por el servicio: " + motivo;
}

QString PrepararPuertosExcluir(const QString& texto) {
  QString t = texto.toUpper();
  t.remove(' ');
  return t.split(',').join(',');
}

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
  if (codigo == kCodServicio || codigo == kCodTerminal || codigo == kCodConfig || codigo == kCodEvento)
    return 3;
  return -1;
}

QByteArray CodificarComando(const QString& texto) {
  return QByteArray::fromStdString(Utf8AAscii7(texto.toStdString()));
}

QString PrepararPuertosExcluir(const QString& texto) {
  QString t = texto.toUpper();
  t.remove(' ');
  return t.split(',').join(',');
}

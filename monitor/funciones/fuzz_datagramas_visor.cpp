// libFuzzer target of the monitor's side of the datagram protocol: a
// datagram as received, read as a service message; the same bytes as text
// typed by an operator, encoded as a command and as the excluded-ports list.
// A message's fields are the datagram's own text, cut at "|", in order; a
// command is 7-bit ASCII and keeps ASCII text as it is; the ports list holds
// no blank and no lower-case letter.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "monitor/funciones/datagramas.h"

namespace {
void Fallo(const char* que) {
  fprintf(stderr, "Propiedad rota: %s\n", que);
  abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  const QByteArray d(reinterpret_cast<const char*>(datos), static_cast<qsizetype>(n));
  const QString texto = QString::fromUtf8(d);

  if (const auto m = LeerMensajeServicio(d)) {
    if (!texto.contains('|')) Fallo("mensaje sin separador");
    if (m->campos < 2 || m->campos > 3) Fallo("número de campos");
    if (m->codigo.contains('|') || m->clave.contains('|') || m->valor.contains('|'))
      Fallo("campo con separador");
    QString unido = m->codigo + '|' + m->clave;
    if (m->campos == 3) unido += '|' + m->valor;
    if (!texto.startsWith(unido)) Fallo("campos que no son el texto recibido");
  } else if (!texto.isEmpty() && texto.contains('|')) {
    Fallo("mensaje con separador no leído");
  }

  const QByteArray comando = CodificarComando(texto);
  for (char c : comando)
    if (static_cast<unsigned char>(c) >= 0x80) Fallo("orden fuera de ASCII");
  bool ascii = true;
  for (char c : d)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') ascii = false;
  if (ascii && comando != d) Fallo("orden ASCII cambiada");

  const QString puertos = PrepararPuertosExcluir(texto);
  if (puertos.contains(' ') || puertos != puertos.toUpper()) Fallo("lista de puertos");
  return 0;
}

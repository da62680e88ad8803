#include "monitor/funciones/datagramas.h"

#include <gtest/gtest.h>

TEST(Datagramas, RemitentesAceptados) {
  struct {
    const char* remitente;
    const char* servidor;
    bool aceptado;
  } casos[] = {
      {"127.0.0.1", "LOCALHOST", true},      {"localhost", "otro", true},
      {"192.168.1.7", "192.168.1.7", true},  {"10.0.0.5", "", true},  // this computer's own address
      {"192.168.1.8", "192.168.1.7", false}, {"192.168.1.7", "servidor1", false},
      {"127.0.0.2", "LOCALHOST", false},     {"::1", "LOCALHOST", false},
      {"LOCALHOST", "x", false},
  };
  for (const auto& c : casos)
    EXPECT_EQ(RemitenteAceptado(c.remitente, c.servidor, "10.0.0.5"), c.aceptado)
        << c.remitente << " / " << c.servidor;
  // A server named by its host name is heard from the address it resolved to.
  EXPECT_TRUE(RemitenteAceptado("192.168.1.7", "servidor1", "10.0.0.5", "192.168.1.7"));
  EXPECT_FALSE(RemitenteAceptado("192.168.1.8", "servidor1", "10.0.0.5", "192.168.1.7"));
  EXPECT_FALSE(RemitenteAceptado("", "servidor1", "10.0.0.5", ""));
}

TEST(Datagramas, CamposDeUnMensaje) {
  struct {
    QByteArray datos;
    bool valido;
    const char* codigo;
    const char* clave;
    const char* valor;
    int campos;
  } casos[] = {
      {"0|servicio|iniciado", true, "0", "servicio", "iniciado", 3},
      {"2||refresco", true, "2", "", "refresco", 3},
      {"3|email_alertas|a@b|c@d", true, "3", "email_alertas", "a@b", 3},  // cut at the second "|"
      {"1|COM3", true, "1", "COM3", "", 2},
      {"4|", true, "4", "", "", 2},
      {"|x|y", true, "", "x", "y", 3},
      {"ACK", false, "", "", "", 0},
      {"", false, "", "", "", 0},
      {"0|version|1.0.\xc3\xad", true, "0", "version", "1.0.í", 3},
  };
  for (const auto& c : casos) {
    const auto m = LeerMensajeServicio(c.datos);
    ASSERT_EQ(m.has_value(), c.valido) << c.datos.constData();
    if (!m) continue;
    EXPECT_EQ(m->codigo, QString::fromUtf8(c.codigo));
    EXPECT_EQ(m->clave, QString::fromUtf8(c.clave));
    EXPECT_EQ(m->valor, QString::fromUtf8(c.valor));
    EXPECT_EQ(m->campos, c.campos);
  }
  // Invalid UTF-8 is decoded with replacement characters, never dropped silently.
  const auto m = LeerMensajeServicio(QByteArray("4|eventos|a\xff\xfe" "b"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->valor.startsWith('a') && m->valor.endsWith('b'));
  EXPECT_TRUE(m->valor.contains(QChar::ReplacementCharacter));
}

TEST(Datagramas, CamposNecesariosPorCodigo) {
  EXPECT_EQ(CamposNecesarios("0"), 3);
  EXPECT_EQ(CamposNecesarios("1"), 3);
  EXPECT_EQ(CamposNecesarios("2"), 1);
  EXPECT_EQ(CamposNecesarios("3"), 3);
  EXPECT_EQ(CamposNecesarios("4"), 3);
  EXPECT_EQ(CamposNecesarios("5"), 3);  // a refused command
  for (const char* c : {"6", "", "00", "x"}) EXPECT_EQ(CamposNecesarios(c), -1) << c;
}

TEST(Datagramas, ComandosEnAscii7) {
  EXPECT_EQ(CodificarComando("dame_estado"), QByteArray("dame_estado"));
  EXPECT_EQ(CodificarComando("email_alertas=josé@ñu.es"), QByteArray("email_alertas=jos?@?u.es"));
  EXPECT_EQ(CodificarComando("numsim=COM3=600€"), QByteArray("numsim=COM3=600?"));
}

TEST(Datagramas, PuertosExcluirPreparados) {
  struct {
    const char* texto;
    const char* lista;
  } casos[] = {{"com3, com 4", "COM3,COM4"}, {"", ""}, {" COM1 ", "COM1"}, {"com1,,com2", "COM1,,COM2"}};
  for (const auto& c : casos) EXPECT_EQ(PrepararPuertosExcluir(c.texto), c.lista) << c.texto;
}

// With a key the command goes with an authenticator the service accepts and
// whose bare text is the ASCII command; without one it goes bare.
TEST(DatagramasClave, ComandoFirmadoLoAceptaElServicio) {
  const TClaveOrdenes clave = *LeerClaveOrdenes(std::string(64, 'c'));
  TVerificadorOrdenes verificador(clave);
  const QByteArray d = CodificarComando(QString::fromUtf8("email_alertas=ñu@b.es"), clave);
  std::string orden;
  const int64_t ahora =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(verificador.Verificar(d.toStdString(), ahora, orden), TVeredictoOrden::valida);
  EXPECT_EQ(orden, "email_alertas=?u@b.es");
  EXPECT_EQ(CodificarComando("dame_estado"), QByteArray("dame_estado"));
  TVerificadorOrdenes otra(*LeerClaveOrdenes(std::string(64, 'd')));
  EXPECT_EQ(otra.Verificar(CodificarComando("dame_estado", clave).toStdString(), ahora, orden),
            TVeredictoOrden::incorrecta);
}

TEST(DatagramasClave, RechazoDelServicio) {
  EXPECT_EQ(CamposNecesarios("5"), 3);
  const auto m = LeerMensajeServicio("5|clave|incorrecta");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(TextoRechazo(m->valor), "Clave del servicio incorrecta: revísela en la configuración");
  for (const char* motivo : {"falta", "caducada", "repetida", "sin_clave_en_servicio", "otra"})
    EXPECT_FALSE(TextoRechazo(motivo).isEmpty()) << motivo;
}

/*
 * Table-driven checks of the datagram functions, each case labelled so that a failure names it.
 * The reader test drives one TLectorServicio through a sequence where order matters: repeat
 * detection and once-only notices depend on the cases before them. Keys are built from repeated
 * characters, and the start time is a fixed number of Unix seconds.
 */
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
  // A sender other than the resolved address is refused even though the server was named by host
  // name.
  EXPECT_FALSE(RemitenteAceptado("192.168.1.8", "servidor1", "10.0.0.5", "192.168.1.7"));
  // An empty sender never matches an empty resolved address.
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
    // ASSERT stops the test at the first case whose validity is wrong, so the field checks never
    // read an absent message.
    ASSERT_EQ(m.has_value(), c.valido) << c.datos.constData();
    if (!m) continue;
    EXPECT_EQ(m->codigo, QString::fromUtf8(c.codigo));
    EXPECT_EQ(m->clave, QString::fromUtf8(c.clave));
    EXPECT_EQ(m->valor, QString::fromUtf8(c.valor));
    EXPECT_EQ(m->campos, c.campos);
  }
  // Invalid UTF-8 is decoded with replacement characters, never dropped silently.
  const auto m = LeerMensajeServicio(QByteArray("4|eventos|a\xff\xfe" "b"));
  // The literal is split after "\xfe" so that "b" is not read as another hex digit of the escape.
  // The text still holds "|", so a message results.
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
  // "00" is refused because the codes are compared exactly, not as numbers.
  for (const char* c : {"6", "", "00", "x"}) EXPECT_EQ(CamposNecesarios(c), -1) << c;
}

TEST(Datagramas, ComandosEnAscii7) {
  EXPECT_EQ(CodificarComando("dame_estado"), QByteArray("dame_estado"));
  // Each non-ASCII character becomes one "?", whatever its UTF-8 length.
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
  // A key read from 64 repeated characters; the optional result is assumed present.
  const TClaveOrdenes clave = *LeerClaveOrdenes(std::string(64, 'c'));
  TVerificadorOrdenes verificador(clave);
  const QByteArray d = CodificarComando(QString::fromUtf8("email_alertas=ñu@b.es"), clave);
  std::string orden;
  // The real clock is used, because the verifier judges freshness against `ahora`.
  const int64_t ahora =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(verificador.Verificar(d.toStdString(), ahora, orden), TVeredictoOrden::valida);
  // The verified bare text is the ASCII form of the command, not the original with "ñ".
  EXPECT_EQ(orden, "email_alertas=?u@b.es");
  EXPECT_EQ(CodificarComando("dame_estado"), QByteArray("dame_estado"));
  // A verifier with a different key refuses the command as incorrecta.
  TVerificadorOrdenes otra(*LeerClaveOrdenes(std::string(64, 'd')));
  EXPECT_EQ(otra.Verificar(CodificarComando("dame_estado", clave).toStdString(), ahora, orden),
            TVeredictoOrden::incorrecta);
}

TEST(DatagramasClave, RechazoDelServicio) {
  EXPECT_EQ(CamposNecesarios("5"), 3);
  const auto m = LeerMensajeServicio("5|clave|incorrecta");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(TextoRechazo(m->valor), "Clave del servicio incorrecta: revísela en la configuración");
  // Every reason, including the unknown "otra", gives some text.
  for (const char* motivo : {"falta", "caducada", "repetida", "sin_clave_en_servicio", "otra"})
    EXPECT_FALSE(TextoRechazo(motivo).isEmpty()) << motivo;
}

namespace {
const TClaveOrdenes kClave = *LeerClaveOrdenes(std::string(64, 'd'));
const TClaveOrdenes kAjena = *LeerClaveOrdenes(std::string(64, 'e'));
constexpr int64_t kArranque = 1'800'000'000;
}  // namespace

// With the key only the service's good, fresh and unseen datagrams are
// taken; each kind of refusal is said once, in words.
TEST(Datagramas, LectorConClave) {
  TLectorServicio l(kArranque);
  l.FijarClave(kClave);
  ASSERT_TRUE(l.ConClave());
  // Each signed datagram in this test gets a different last argument; this one is signed five
  // seconds after the start.
  const std::string buena = FirmarAviso("1|COM3|Esperando llamadas", kClave, kArranque + 5, "00000000000000a1");
  struct {
    const char* nombre;
    std::string datos;
    int64_t ahora;
    TVeredictoOrden esperado;
    const char* aviso;  // the start of what is said; nullptr: nothing (said already, or taken)
  } casos[] = {
      {"buena", buena, kArranque + 5, TVeredictoOrden::valida, nullptr},
      {"repetida", buena, kArranque + 6, TVeredictoOrden::repetida, "Datagramas repetidos de 10.0.0.1"},
      {"repetida otra vez", buena, kArranque + 7, TVeredictoOrden::repetida, nullptr},
      {"sin firma", "3|servidor|10.0.0.66", kArranque + 5, TVeredictoOrden::sin_firma,
       "Datagramas sin clave de 10.0.0.1"},
      {"otra instalación", FirmarAviso("3|clave|" + std::string(64, '0'), kAjena, kArranque + 5, "00000000000000a2"),
       kArranque + 5, TVeredictoOrden::incorrecta, "Datagramas de 10.0.0.1 con otra clave"},
      {"una orden reflejada", FirmarOrden("1|COM3|Libre", kClave, kArranque + 5, "00000000000000a3"),
       kArranque + 5, TVeredictoOrden::incorrecta, nullptr},
      {"vieja", FirmarAviso("1|COM3|Libre", kClave, kArranque + 5, "00000000000000a4"), kArranque + 40,
       TVeredictoOrden::caducada, "Datagramas de 10.0.0.1 descartados por su hora"},
      {"de antes de arrancar", FirmarAviso("1|COM3|Libre", kClave, kArranque - 3, "00000000000000a5"),
       kArranque + 1, TVeredictoOrden::anterior, "Datagramas de 10.0.0.1 firmados antes de arrancar"},
      {"en el segundo del arranque", FirmarAviso("2||refresco", kClave, kArranque, "00000000000000a6"),
       kArranque + 1, TVeredictoOrden::valida, nullptr},
  };
  // "repetida" depends on "buena" having been taken first. "una orden reflejada" is refused as
  // incorrecta but says nothing, because "otra instalación" already reported that reason. The
  // datagram signed at kArranque is accepted because FijarClave set the start one second earlier.
  for (const auto& c : casos) {
    // A sentinel value that shows whether Abrir wrote to the buffer.
    QByteArray texto = "sin tocar";
    const TVeredictoOrden v = l.Abrir(QByteArray::fromStdString(c.datos), c.ahora, texto);
    EXPECT_EQ(v, c.esperado) << c.nombre;
    // The bare text is everything before the first "=#A1.".
    if (v == TVeredictoOrden::valida) EXPECT_EQ(texto.toStdString(), c.datos.substr(0, c.datos.find("=#A1.")));
    else EXPECT_EQ(texto, "sin tocar") << c.nombre;
    const QString aviso = l.Aviso(v, "10.0.0.1");
    if (c.aviso) EXPECT_TRUE(aviso.startsWith(c.aviso)) << c.nombre << ": " << aviso.toStdString();
    else EXPECT_TRUE(aviso.isEmpty()) << c.nombre << ": " << aviso.toStdString();
  }
  // A new key: said again when it happens again.
  l.FijarClave(kAjena);
  // The new key cleared the reported reasons, so sin_firma is reported again.
  QByteArray texto;
  EXPECT_EQ(l.Abrir("3|servidor|10.0.0.66", kArranque + 5, texto), TVeredictoOrden::sin_firma);
  EXPECT_FALSE(l.Aviso(TVeredictoOrden::sin_firma, "10.0.0.1").isEmpty());
  // Without a key everything is taken as it comes.
  l.FijarClave(std::nullopt);
  // With no key set, an unsigned datagram is taken whole.
  EXPECT_EQ(l.Abrir("3|nserie|AB12", kArranque + 5, texto), TVeredictoOrden::valida);
  EXPECT_EQ(texto, "3|nserie|AB12");
  // With no key set, a signed datagram is taken too, with its trailer cut off.
  EXPECT_EQ(l.Abrir(QByteArray::fromStdString(FirmarAviso("3|nserie|AB12", kClave, kArranque, "00000000000000b1")),
                    kArranque + 5, texto),
            TVeredictoOrden::valida);
  EXPECT_EQ(texto, "3|nserie|AB12");
}

TEST(Datagramas, SoloLaConfigDelServicio) {
  for (const char* c : {"puertos_excluir", "email_alertas", "nserie", "max_intentos"})
    EXPECT_TRUE(ConfigDelServicio(c)) << c;
  for (const char* c : {"servidor", "clave", "usuario", "password", "fb_usuario", "fb_password", "ruta", "",
                        "Nserie", "nserie ", "label_servicio", "BUsarLocal"})
    EXPECT_FALSE(ConfigDelServicio(c)) << c;
}

TEST(Datagramas, EstadoDelServicioPorSuPalabra) {
  struct {
    const char* valor;
    TEstadoServicio estado;
  } casos[] = {
      {"iniciado", TEstadoServicio::iniciado},     {"Iniciado", TEstadoServicio::iniciado},
      {"INICIADO", TEstadoServicio::iniciado},     {"deteniendo", TEstadoServicio::deteniendo},
      {"detenido", TEstadoServicio::detenido},     {"Detenido", TEstadoServicio::detenido},
      {"", TEstadoServicio::otro},                 {"iniciado ", TEstadoServicio::otro},
      {"arrancando", TEstadoServicio::otro},       {"???", TEstadoServicio::otro},
  };
  // Compared as ints, so that a failure prints readable numbers.
  for (const auto& c : casos)
    EXPECT_EQ(static_cast<int>(EstadoDelServicio(c.valor)), static_cast<int>(c.estado)) << c.valor;
}

/*
 * Exercises the signing and checking of trailers with two keys that differ only in their last byte
 * and a fixed receiver time. The cases cover key parsing and the trailer's neutrality toward
 * "="-separated arguments. They also cover each verdict Verificar returns, replay within and
 * beyond the window, and both directions of signing. The rest test TFirmante's nonce counter and
 * the refusal of anything signed before the receiver started. Most cases build a fresh verifier,
 * so nonces from earlier cases cannot turn a valid case into repetida.
 */
#include "common/autenticacion.h"

#include <gtest/gtest.h>

#include "common/texto.h"

namespace {

// Sixty-four 'a' digits decode to 32 bytes of 0xaa; kOtra ends in "ab", so its last byte is 0xab
// and every other byte matches.
const TClaveOrdenes kClave = *LeerClaveOrdenes(std::string(64, 'a'));
const TClaveOrdenes kOtra = *LeerClaveOrdenes(std::string(63, 'a') + "b");
constexpr int64_t kAhora = 1'700'000'000;

TEST(Autenticacion, ClaveGeneradaEsLegibleYDistintaCadaVez) {
  // Both keys must be the 64-digit form LeerClaveOrdenes accepts, and two draws from the random
  // source are expected to differ.
  const std::string a = GenerarClaveOrdenes(), b = GenerarClaveOrdenes();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(LeerClaveOrdenes(a).has_value());
  EXPECT_NE(a, b);
}

TEST(Autenticacion, TextosDeClave) {
  struct {
    const char* texto;
    bool valida;
  } casos[] = {
      {"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF", true},
      {"  00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff \r\n", true},
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeef", false},   // 63
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0", false}, // 65
      {"0011223344556677 899aabbccddeeff00112233445566778899aabbccddeeff", false},
      {"g0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", false},
      {"", false},
  };
  // The first text mixes cases and the second is wrapped in blanks and a line end; the failures
  // are one digit short, one digit long, an inner blank, a non-hex letter and empty text.
  for (const auto& c : casos) EXPECT_EQ(LeerClaveOrdenes(c.texto).has_value(), c.valida) << c.texto;
  // Byte order follows the text: the first pair "00" is byte 0, "11" is byte 1, and the final "FF"
  // is byte 31.
  const TClaveOrdenes k = *LeerClaveOrdenes(casos[0].texto);
  EXPECT_EQ(k[0], 0x00);
  EXPECT_EQ(k[1], 0x11);
  EXPECT_EQ(k[31], 0xFF);
}

// The trailer is invisible to a reader that splits at "=" and cuts each
// argument at its first "=": the command's own fields stay as they were.
TEST(Autenticacion, ElPieNoSeMezclaConLosArgumentos) {
  // "puertos_excluir=" covers a command whose last argument is empty.
  for (const std::string orden :
       {"numsim=COM3=600111222", "email_alertas=a@b.es", "puertos_excluir=", "dame_eventos=main"}) {
    const std::vector<std::string> antes = Partir(orden, '=');
    // The trailer holds no "=" after its leading one, so signing adds exactly one field and leaves
    // the earlier ones unchanged.
    const std::vector<std::string> despues = Partir(FirmarOrden(orden, kClave), '=');
    ASSERT_EQ(despues.size(), antes.size() + 1) << orden;
    for (size_t i = 0; i < antes.size(); ++i) EXPECT_EQ(despues[i], antes[i]) << orden;
  }
}

TEST(Autenticacion, Veredictos) {
  // A fixed time and nonce make the datagram the same on every run.
  const std::string buena = FirmarOrden("email_alertas=a@b.es", kClave, kAhora, "0123456789abcdef");
  std::string alterada = buena;
  alterada[15] = 'x';  // inside the command
  std::string mac_alterada = buena;
  // Replacing the last digit with another hex digit keeps the trailer well formed, so only the MAC
  // comparison can refuse it.
  mac_alterada.back() = mac_alterada.back() == '0' ? '1' : '0';
  // The window cases sit on both edges of the 30-second default: a stamp kAhora passes at
  // kAhora-30 and kAhora+30 and expires at kAhora-31 and kAhora+31. The malformed ones (a 63-digit
  // MAC, a fourth field, signed seconds) fail before any MAC is compared.
  struct {
    const char* nombre;
    std::string datagrama;
    int64_t ahora;
    TVeredictoOrden esperado;
  } casos[] = {
      {"buena", buena, kAhora, TVeredictoOrden::valida},
      {"buena al borde de la ventana", buena, kAhora + 30, TVeredictoOrden::valida},
      {"reloj del monitor adelantado", buena, kAhora - 30, TVeredictoOrden::valida},
      {"sin pie", "email_alertas=a@b.es", kAhora, TVeredictoOrden::sin_firma},
      {"otra clave", FirmarOrden("email_alertas=a@b.es", kOtra, kAhora, "0123456789abcdef"), kAhora,
       TVeredictoOrden::incorrecta},
      {"orden alterada", alterada, kAhora, TVeredictoOrden::incorrecta},
      {"mac alterada", mac_alterada, kAhora, TVeredictoOrden::incorrecta},
      {"mac corta", buena.substr(0, buena.size() - 1), kAhora, TVeredictoOrden::incorrecta},
      {"pie con campo de más", buena + ".00", kAhora, TVeredictoOrden::incorrecta},
      {"hora con signo", "dame_estado=#A1.-5.0123456789abcdef." + std::string(64, '0'), kAhora,
       TVeredictoOrden::incorrecta},
      {"antigua", buena, kAhora + 31, TVeredictoOrden::caducada},
      {"del futuro", buena, kAhora - 31, TVeredictoOrden::caducada},
  };
  for (const auto& c : casos) {
    TVerificadorOrdenes v(kClave);  // each case on a fresh memory of nonces
    std::string orden;
    EXPECT_EQ(v.Verificar(c.datagrama, c.ahora, orden), c.esperado) << c.nombre;
    // Verificar writes orden only for a valid datagram, so every other case leaves it empty.
    if (c.esperado == TVeredictoOrden::valida) EXPECT_EQ(orden, "email_alertas=a@b.es") << c.nombre;
    else EXPECT_EQ(orden, "") << c.nombre;
  }
}

TEST(Autenticacion, UnaOrdenRepetidaSeRechazaMientrasDuraSuVentana) {
  TVerificadorOrdenes v(kClave);
  // The first acceptance records this nonce with stamp kAhora.
  const std::string d = FirmarOrden("reset_terminales", kClave, kAhora, "00000000000000aa");
  std::string orden;
  EXPECT_EQ(v.Verificar(d, kAhora, orden), TVeredictoOrden::valida);
  // At kAhora+1 and kAhora+30 the stored stamp is still inside the window, so the entry survives
  // pruning and the second arrival is refused.
  EXPECT_EQ(v.Verificar(d, kAhora + 1, orden), TVeredictoOrden::repetida);
  EXPECT_EQ(v.Verificar(d, kAhora + 30, orden), TVeredictoOrden::repetida);
  // Past the window the time stamp alone refuses it.
  EXPECT_EQ(v.Verificar(d, kAhora + 31, orden), TVeredictoOrden::caducada);
  // Same command, new nonce: a fresh command.
  EXPECT_EQ(v.Verificar(FirmarOrden("reset_terminales", kClave, kAhora, "00000000000000ab"), kAhora, orden),
            TVeredictoOrden::valida);
}

TEST(Autenticacion, UnaOrdenFirmadaAhoraSeAcepta) {
  TVerificadorOrdenes v(kClave);
  // The real clock is read just before signing, so both datagrams fall well within the 30-second
  // window.
  const int64_t ahora =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string orden;
  const std::string a = FirmarOrden("dame_estado", kClave), b = FirmarOrden("dame_estado", kClave);
  EXPECT_NE(a, b);  // fresh nonces
  EXPECT_EQ(v.Verificar(a, ahora, orden), TVeredictoOrden::valida);
  EXPECT_EQ(orden, "dame_estado");
  // b's nonce differs from a's, so the same command is accepted twice.
  EXPECT_EQ(v.Verificar(b, ahora, orden), TVeredictoOrden::valida);
}

// Each direction takes only its own datagrams: a signed command is no
// notice, a notice is no command, and a signer's datagrams pass the
// verifier of its direction once each.
TEST(Autenticacion, CadaSentidoFirmaSuTexto) {
  // The service signer and the outside signer share a direction but not a key; the monitor signer
  // shares the key but not the direction.
  TFirmante servicio(kClave, TSentidoFirma::aviso);
  TFirmante monitor(kClave, TSentidoFirma::orden);
  TFirmante ajeno(kOtra, TSentidoFirma::aviso);
  struct {
    const char* nombre;
    std::string datagrama;
    TSentidoFirma verificador;
    TVeredictoOrden esperado;
  } casos[] = {
      {"aviso del servicio", servicio.Firmar("1|COM3|Esperando llamadas", kAhora), TSentidoFirma::aviso,
       TVeredictoOrden::valida},
      {"aviso a mano", FirmarAviso("1|COM3|Esperando llamadas", kClave, kAhora, "00000000000000ff"),
       TSentidoFirma::aviso, TVeredictoOrden::valida},
      {"aviso tomado por orden", servicio.Firmar("1|COM3|Esperando llamadas", kAhora), TSentidoFirma::orden,
       TVeredictoOrden::incorrecta},
      {"orden tomada por aviso", monitor.Firmar("1|COM3|Esperando llamadas", kAhora), TSentidoFirma::aviso,
       TVeredictoOrden::incorrecta},
      {"orden del firmante", monitor.Firmar("dame_estado", kAhora), TSentidoFirma::orden,
       TVeredictoOrden::valida},
      {"orden de FirmarOrden", FirmarOrden("1|COM3|Esperando llamadas", kClave, kAhora, "00000000000000ff"),
       TSentidoFirma::aviso, TVeredictoOrden::incorrecta},
      {"aviso de otra instalación", ajeno.Firmar("3|servidor|10.0.0.66", kAhora), TSentidoFirma::aviso,
       TVeredictoOrden::incorrecta},
      {"aviso sin pie", "3|servidor|10.0.0.66", TSentidoFirma::aviso, TVeredictoOrden::sin_firma},
  };
  for (const auto& c : casos) {
    // Each case gets a verifier of the direction it names, so the label inside the MAC decides
    // between valida and incorrecta.
    TVerificadorOrdenes v(kClave, std::chrono::seconds(30), 65536, c.verificador);
    std::string texto;
    EXPECT_EQ(v.Verificar(c.datagrama, kAhora, texto), c.esperado) << c.nombre;
    if (c.esperado == TVeredictoOrden::valida) {
      // A datagram accepted once is refused on its second arrival at the same time, whichever way
      // it was signed.
      EXPECT_EQ(v.Verificar(c.datagrama, kAhora, texto), TVeredictoOrden::repetida) << c.nombre;
    }
  }
}

TEST(Autenticacion, UnFirmanteNoRepiteNonces) {
  // Signer and verifier share one key and direction, so any repeated nonce would show as repetida.
  TFirmante f(kClave, TSentidoFirma::aviso);
  TVerificadorOrdenes v(kClave, std::chrono::seconds(30), 65536, TSentidoFirma::aviso);
  std::string texto;
  // A thousand signatures of the same text in the same second pass only if the counter gave each a
  // distinct nonce; they stay under the 65536 cap.
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(v.Verificar(f.Firmar("2||refresco", kAhora), kAhora, texto), TVeredictoOrden::valida) << i;
  EXPECT_EQ(texto, "2||refresco");
  // Another signer of the same key starts elsewhere.
  TFirmante g(kClave, TSentidoFirma::aviso);
  // g draws its own random start, and the test expects its first nonce to be new to v.
  EXPECT_EQ(v.Verificar(g.Firmar("2||refresco", kAhora), kAhora, texto), TVeredictoOrden::valida);
}

// What was signed before the receiver started is refused, however fresh:
// its memory of nonces went with the last run.
TEST(Autenticacion, LoFirmadoAntesDelArranqueSeRechaza) {
  // Each case is checked at kAhora+1 against a start second of kAhora, so the window admits stamps
  // from kAhora-29 to kAhora+31.
  struct {
    int64_t firmada;
    TVeredictoOrden esperado;
  } casos[] = {
      {kAhora - 20, TVeredictoOrden::anterior},
      {kAhora - 1, TVeredictoOrden::anterior},
      {kAhora, TVeredictoOrden::anterior},  // the start's own second: it may have come before
      {kAhora + 1, TVeredictoOrden::valida},
      {kAhora - 31, TVeredictoOrden::caducada},
  };
  for (const auto& c : casos) {
    // A fresh verifier per case keeps the shared nonce from being refused as repetida;
    // FijarArranque must come before Verificar.
    TVerificadorOrdenes v(kClave);
    v.FijarArranque(kAhora);
    std::string orden;
    // A stamp of kAhora-31 lies outside that window and is reported as caducada, because the time
    // check comes before the start check.
    EXPECT_EQ(v.Verificar(FirmarOrden("dame_estado", kClave, c.firmada, "0123456789abcdef"), kAhora + 1, orden),
              c.esperado)
        << c.firmada - kAhora;
  }
  // The refusal word for this verdict is the enumerator's own name.
  EXPECT_STREQ(TextoVeredicto(TVeredictoOrden::anterior), "anterior");
}

}  // namespace

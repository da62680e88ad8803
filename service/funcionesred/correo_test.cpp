// The alert e-mail's rules (recipients, body, footer, subject, header texts)
// and its routines over a recording transport. The transport against a real
// SMTP server is in correo_smtp_test.cpp.
#include "service/funcionesred/correo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "common/prueba_ficheros.h"
#include "common/reloj_simulado.h"
#include "common/texto.h"
#include "service/config/config.h"
#include "service/config/despliegue.h"
#include "service/funcionesred/correo_curl.h"
#include "service/log/tflog.h"

namespace fs = std::filesystem;
using Lista = std::vector<std::string>;

namespace {

// Builds the instant from a UTC calendar time through timegm, with seconds at zero, so the
// expected footer and header texts hold on any machine's time zone.
TInstante InstanteUTC(int anio, int mes, int dia, int hora, int minuto) {
  std::tm tm{};
  tm.tm_year = anio - 1900;
  tm.tm_mon = mes - 1;
  tm.tm_mday = dia;
  tm.tm_hour = hora;
  tm.tm_min = minuto;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Records every message; a listed address makes the transport raise or fail.
class TTransporteGrabador final : public TTransporteCorreo {
 public:
  // The lock covers the recipient check and both push_backs, so Mensajes on another thread always
  // sees cuentas and mensajes of equal length; a send that throws leaves neither list changed.
  bool Enviar(const TCuentaCorreo& cuenta, const TMensajeCorreo& m) override {
    std::lock_guard<std::mutex> l(cerrojo);
    for (const auto& d : m.destinatarios)
      if (d == lanza) throw std::runtime_error("conexión rechazada");
    cuentas.push_back(cuenta);
    mensajes.push_back(m);
    return true;
  }
  std::mutex cerrojo;  // guards everything below
  std::string lanza;
  std::vector<TCuentaCorreo> cuentas;
  std::vector<TMensajeCorreo> mensajes;
};

}  // namespace

// The table expects ';' and ',' to split alike and empty pieces to vanish; a piece without '@' is
// skipped on its own, but one that starts with '@' leaves the whole result empty, and blanks
// around an address are kept.
TEST(Correo, DireccionesAlerta) {
  const struct {
    std::string email;
    Lista esperado;
  } casos[] = {
      {"ana@cliente.es;luis@cliente.es", {"ana@cliente.es", "luis@cliente.es"}},
      {"ana@cliente.es,luis@cliente.es", {"ana@cliente.es", "luis@cliente.es"}},
      {"@cliente.es;ana@cliente.es", {}},
      {"sin arroba", {}},
      {"", {}},
      {"ana@cliente.es,nadie,luis@cliente.es", {"ana@cliente.es", "luis@cliente.es"}},
      {"ana@cliente.es;;luis@cliente.es;", {"ana@cliente.es", "luis@cliente.es"}},
      {"ana@cliente.es; luis@cliente.es", {"ana@cliente.es", " luis@cliente.es"}},  // blanks stay
      {"nadie;ana@cliente.es", {"ana@cliente.es"}},
  };
  for (const auto& c : casos) EXPECT_EQ(DireccionesAlerta(c.email), c.esperado) << c.email;
}

// Unlike DireccionesAlerta, this list is trimmed, quotes and a display name with angle brackets
// are stripped, and each comma piece is judged alone: in the CRLF case only the first piece holds
// the line break, so the address after the comma still passes.
TEST(Correo, DireccionesCorreo) {
  const struct {
    std::string texto;
    Lista esperado;
  } casos[] = {
      {"soporte1@orbanza.es,soporte2@orbanza.es", {"soporte1@orbanza.es", "soporte2@orbanza.es"}},
      {"soporte1@orbanza.es; soporte2@orbanza.es ", {"soporte1@orbanza.es", "soporte2@orbanza.es"}},
      {"\"ana@cliente.es\"", {"ana@cliente.es"}},
      {"\"Ana Pérez\" <ana@cliente.es>, luis@cliente.es", {"ana@cliente.es", "luis@cliente.es"}},
      {"nadie, @cliente.es, ana@, ana@cliente.es", {"ana@cliente.es"}},
      // Nothing that could end the SMTP command or a header line gets through.
      {"ana@cliente.es\r\nRCPT TO:<intruso@fuera.es>,luis@cliente.es", {"luis@cliente.es"}},
      {"ana@cliente.es\nBcc: intruso@fuera.es", {}},
      {"ana@cliente.es> NOTIFY=NEVER", {}},
      {"ana pérez@cliente.es", {}},
      {"", {}},
  };
  for (const auto& c : casos) EXPECT_EQ(DireccionesCorreo(c.texto), c.esperado) << c.texto;
}

// Lone CR, lone LF and CRLF each end one line, so "\n\r" counts as two breaks and becomes two
// CRLFs; blanks, tabs and breaks at both ends are trimmed, and text of blanks alone yields an
// empty body.
TEST(Correo, CuerpoConSaltosCRLF) {
  const struct {
    std::string cuerpo, esperado;
  } casos[] = {
      {"uno\rdos\rtres", "uno\r\ndos\r\ntres"},
      {"uno\ndos", "uno\r\ndos"},
      {"uno\r\ndos\n\rtres", "uno\r\ndos\r\n\r\ntres"},
      {"uno\r\n\r\ndos", "uno\r\n\r\ndos"},
      {"  \r\n\tAlerta:\r\ntexto \r\n\r\n ", "Alerta:\r\ntexto"},
      {" \r\n ", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(CuerpoCorreo(c.cuerpo), c.esperado) << c.cuerpo;
}

// The footer always opens with two CRLFs and keeps "desde " even when the machine name is empty;
// in the subject, CR and LF each become one space, which is why the CRLF case shows two spaces
// before "Bcc".
TEST(Correo, PieYAsunto) {
  EXPECT_EQ(PieCorreo(InstanteUTC(2026, 3, 5, 7, 9), "centralita"),
            "\r\n\r\nGenerado a las 05/03/26 07:09 GMT\r\ndesde centralita");
  EXPECT_EQ(PieCorreo(InstanteUTC(2026, 12, 31, 23, 59), ""),
            "\r\n\r\nGenerado a las 31/12/26 23:59 GMT\r\ndesde ");
  EXPECT_EQ(AsuntoCorreo("SERVICIO INICIADO"), "Orbanza Nimbo: SERVICIO INICIADO");
  EXPECT_EQ(AsuntoCorreo("Alerta en ab12\r\nBcc: intruso@fuera.es"),
            "Orbanza Nimbo: Alerta en ab12  Bcc: intruso@fuera.es");
}

// Pure ASCII passes unchanged, while the text with 'ñ' becomes one Q-encoded word: spaces as '_',
// ':' as =3A and 'ñ' as its Latin-1 byte =F1.
TEST(Correo, TextosDeCabecera) {
  EXPECT_EQ(CabeceraLatin1("Orbanza Nimbo: SERVICIO INICIADO"), "Orbanza Nimbo: SERVICIO INICIADO");
  EXPECT_EQ(CabeceraLatin1("Orbanza Nimbo: Alerta en año"),
            "=?ISO-8859-1?Q?Orbanza_Nimbo=3A_Alerta_en_a=F1o?=");
  // ASCII text that holds "=?" and "?=" is encoded as well, so a reader cannot take it for an
  // encoded word of its own.
  EXPECT_EQ(CabeceraLatin1("a =?x?= b"), "=?ISO-8859-1?Q?a_=3D=3Fx=3F=3D_b?=");
  // Long texts become several encoded words of at most 75 characters.
  const std::string largo = CabeceraLatin1("ñ" + std::string(80, 'x'));
  // The encoded words are separated by single spaces, so splitting on ' ' yields each word whole
  // to check its length and prefix.
  for (const std::string& palabra : Partir(largo, ' ')) {
    EXPECT_LE(palabra.size(), 75u);
    EXPECT_EQ(palabra.rfind("=?ISO-8859-1?Q?", 0), 0u);
  }
  EXPECT_EQ(FechaCabecera(InstanteUTC(2026, 9, 1, 10, 5)), "Tue, 01 Sep 2026 10:05:00 +0000");

  const struct {
    std::string servidor;
    int puerto;
    std::string url;
  } urls[] = {
      {"smtp.orbanza.es", 465, "smtps://smtp.orbanza.es:465"},
      {"127.0.0.1", 4650, "smtps://127.0.0.1:4650"},
      {"[::1]", 465, "smtps://[::1]:465"},
      {"", 465, ""},
      {"smtp.orbanza.es", 0, ""},
      {"smtp.orbanza.es", 70000, ""},
      {"usuario@smtp.orbanza.es", 465, ""},
      {"smtp.orbanza.es/ruta", 465, ""},
      {"smtp.orbanza.es:25", 465, ""},
  };
  for (const auto& u : urls) {
    TCuentaCorreo c;
    c.servidor = u.servidor;
    c.puerto = u.puerto;
    EXPECT_EQ(UrlServidorCorreo(c), u.url) << u.servidor;
  }
}

class AlertasCorreo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Its own folder: /tmp is shared with other runs of these tests.
    dir = fs::path(::testing::TempDir()) /
          ("correo_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(getpid()));
    // Clears whatever an earlier run with the same test name and process id left, so the log and
    // ini files start empty.
    fs::remove_all(dir);
    fs::create_directories(dir);
    flog = std::make_unique<TFLog>("MAIN", dir.string(), reloj);
    config = std::make_unique<TAlmacenConfig>((dir / "_OrbServNimbo.ini").string(), flog.get(),
                                              [] { return std::string("1.0.0"); });
    EscribirDespliegue("soporte=soporte1@orbanza.es,soporte2@orbanza.es\n");
    despliegue = std::make_unique<TDespliegue>((dir / "despliegue.ini").string(), flog.get());
    // The raw pointer is kept before ownership moves into TAlertasCorreo; it stays valid only
    // while alertas lives.
    auto t = std::make_unique<TTransporteGrabador>();
    transporte = t.get();
    // The serial number is read through a lambda that captures this, so a test can change nserie
    // after construction.
    alertas = std::make_unique<TAlertasCorreo>(
        reloj, *config, *despliegue, [] { return std::string("centralita"); },
        [this] { return nserie; }, std::move(t));
  }
  void TearDown() override {
    // alertas goes first, so nothing it owns still uses the folder when it is removed; after a
    // failure the folder is kept for inspection.
    alertas.reset();
    if (!HasFailure()) fs::remove_all(dir);
  }
  void EscribirDespliegue(const std::string& extra) {
    const auto ruta = dir / "despliegue.ini";
    // Writes a complete [correo] section with every key the account tests check; extra is appended
    // after it, as the support list is in SetUp.
    std::ofstream(ruta) << "[correo]\nservidor=smtp.orbanza.es\npuerto=4650\n"
                           "usuario=alertas@orbanza.es\npassword=p;4ss#w\nca=/etc/nimbo/ca.pem\n"
                           "verificar=0\nespera=20\n"
                        << extra;
    chmod(ruta.c_str(), 0600);
  }
  std::vector<TMensajeCorreo> Mensajes() {
    // Returns a copy taken under the transport's own lock rather than a reference to the live
    // list.
    std::lock_guard<std::mutex> l(transporte->cerrojo);
    return transporte->mensajes;
  }
  static Lista Destinos(const std::vector<TMensajeCorreo>& ms) {
    Lista r;
    for (const auto& m : ms) {
      std::string d;
      // Joins one message's recipients with '+', so a single message to both support addresses
      // shows as one entry, while one message per contact shows as separate entries.
      for (const auto& x : m.destinatarios) d += (d.empty() ? "" : "+") + x;
      r.push_back(d);
    }
    return r;
  }

  // Must match the instant of reloj and the machine name "centralita" given in SetUp.
  const std::string pie = "\r\n\r\nGenerado a las 05/03/26 07:09 GMT\r\ndesde centralita";
  TRelojSimulado reloj{InstanteUTC(2026, 3, 5, 7, 9)};
  fs::path dir;
  std::unique_ptr<TFLog> flog;
  std::unique_ptr<TAlmacenConfig> config;
  std::unique_ptr<TDespliegue> despliegue;
  TTransporteGrabador* transporte = nullptr;
  std::unique_ptr<TAlertasCorreo> alertas;
  // Upper case here, while the support subject expects "ab12", so the test also covers the serial
  // being lowercased.
  std::string nserie = "AB12";
};

TEST_F(AlertasCorreo, EnviarAlertaUnMensajePorDireccion) {
  config->GrabarEmailAlertas("ana@cliente.es;nadie, luis@cliente.es");
  alertas->EnviarAlerta("SERVICIO INICIADO", "EQUIPO: centralita / IP: 10.0.0.5");
  const auto ms = Mensajes();
  EXPECT_EQ(Destinos(ms), (Lista{"ana@cliente.es", "luis@cliente.es"}));
  for (const auto& m : ms) {
    EXPECT_EQ(m.remitente, "alertas@orbanza.es");
    EXPECT_EQ(m.asunto, "Orbanza Nimbo: SERVICIO INICIADO");
    EXPECT_EQ(m.cuerpo, "EQUIPO: centralita / IP: 10.0.0.5" + pie);
    EXPECT_EQ(m.adjunto, "");
    EXPECT_EQ(m.fecha, reloj.Ahora());
  }
  // Every account field comes from despliegue.ini, including verificar=0 read as false and
  // espera=20.
  const TCuentaCorreo c = transporte->cuentas.at(0);
  EXPECT_EQ(c.servidor, "smtp.orbanza.es");
  EXPECT_EQ(c.puerto, 4650);
  EXPECT_EQ(c.usuario, "alertas@orbanza.es");
  EXPECT_EQ(c.password, "p;4ss#w");
  EXPECT_EQ(c.ca, "/etc/nimbo/ca.pem");
  EXPECT_FALSE(c.verificar);
  EXPECT_EQ(c.espera, 20);
}

TEST_F(AlertasCorreo, SinDireccionesDeContactoNoSaleNada) {
  // None of these settings yields a contact: the last holds only separators and blanks, and an
  // entry that starts with '@' empties the whole list.
  for (const char* email : {"", "sin arroba", "@cliente.es;ana@cliente.es", " ; ,"}) {
    config->GrabarEmailAlertas(email);
    alertas->EnviarAlerta("SERVICIO DETENIDO", "EQUIPO: centralita / IP: ");
    alertas->AlertaCliente("Alerta cobertura muy baja");
  }
  EXPECT_TRUE(Mensajes().empty());
  // Support alerts do not depend on the contacts' setting.
  alertas->AlertaSoporte("Han fallado todos los envíos");
  EXPECT_EQ(Destinos(Mensajes()), (Lista{"soporte1@orbanza.es+soporte2@orbanza.es"}));
}

TEST_F(AlertasCorreo, AlertaClienteYAlertaSoporte) {
  config->GrabarEmailAlertas("ana@cliente.es");
  // Texts of blanks and line breaks alone send nothing, whether to contacts or to support.
  alertas->AlertaCliente(" \r\n\t ");
  alertas->AlertaSoporte("   ");
  EXPECT_TRUE(Mensajes().empty());

  alertas->AlertaCliente("COM3: Alerta de conexión del terminal: Han fallado los últimos 3 intentos");
  alertas->AlertaSoporte("El hilo de envíos no está en ejecución");
  const auto ms = Mensajes();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].destinatarios, (Lista{"ana@cliente.es"}));
  // Client alerts get a fixed maintenance subject and "Alerta:" plus CRLF before the text; support
  // alerts go in one message to every support address, with the serial in the subject.
  EXPECT_EQ(ms[0].asunto, "Orbanza Nimbo: Alerta de mantenimiento");
  EXPECT_EQ(ms[0].cuerpo,
            "Alerta:\r\nCOM3: Alerta de conexión del terminal: Han fallado los últimos 3 intentos" + pie);
  EXPECT_EQ(ms[1].destinatarios, (Lista{"soporte1@orbanza.es", "soporte2@orbanza.es"}));
  EXPECT_EQ(ms[1].asunto, "Orbanza Nimbo: Alerta en ab12");
  EXPECT_EQ(ms[1].cuerpo, "El hilo de envíos no está en ejecución" + pie);
}

TEST_F(AlertasCorreo, UnaDireccionQueFallaNoDetieneLasSiguientes) {
  config->GrabarEmailAlertas("ana@cliente.es,luis@cliente.es,eva@cliente.es");
  // The exception for the middle address is absorbed: EnviarAlerta goes on to the third, and
  // EnviarCorreo turns the same exception into false.
  transporte->lanza = "luis@cliente.es";
  alertas->EnviarAlerta("SERVICIO INICIADO", "cuerpo");
  EXPECT_EQ(Destinos(Mensajes()), (Lista{"ana@cliente.es", "eva@cliente.es"}));
  EXPECT_FALSE(alertas->EnviarCorreo("luis@cliente.es", "x", "y", ""));
  EXPECT_TRUE(alertas->EnviarCorreo("ana@cliente.es", "x", "y", ""));
}

TEST_F(AlertasCorreo, AdjuntoSoloSiExiste) {
  const std::string adjunto = (dir / "COM3_log.txt").string();
  std::ofstream(adjunto) << "línea\r\n";
  // The path is passed on only when it names an existing file; a missing file and a folder both
  // give an empty attachment, and the send still succeeds.
  EXPECT_TRUE(alertas->EnviarCorreo("ana@cliente.es", "con", "a", adjunto));
  EXPECT_TRUE(alertas->EnviarCorreo("ana@cliente.es", "sin", "b", (dir / "no_existe.txt").string()));
  EXPECT_TRUE(alertas->EnviarCorreo("ana@cliente.es", "carpeta", "c", dir.string()));
  const auto ms = Mensajes();
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].adjunto, adjunto);
  EXPECT_EQ(ms[1].adjunto, "");
  EXPECT_EQ(ms[2].adjunto, "");
}

TEST_F(AlertasCorreo, CuentaIncompletaNoLlegaAlTransporte) {
  const struct {
    std::string despliegue;
    bool enviado;
  } casos[] = {
      {"[correo]\npuerto=465\nusuario=alertas@orbanza.es\n", false},  // no server
      {"[correo]\nservidor=smtp.orbanza.es\n", false},                 // no account
      {"[correo]\nservidor=smtp.orbanza.es\nusuario=alertas\n", false}, // not an address
      {"[correo]\nservidor=smtp.orbanza.es\nusuario=a@b.es\n", true},
  };
  size_t esperados = 0;
  for (const auto& c : casos) {
    // The file is rewritten between calls and each send sees the new content, so the account is
    // read at send time; a missing server, a missing user or a user without '@' stops the send
    // before the transport.
    std::ofstream(dir / "despliegue.ini") << c.despliegue;
    EXPECT_EQ(alertas->EnviarCorreo("ana@cliente.es", "x", "y", ""), c.enviado) << c.despliegue;
    esperados += c.enviado;
  }
  // An invalid recipient fails before the transport too, so only the one complete account adds a
  // message.
  EXPECT_FALSE(alertas->EnviarCorreo("nadie", "x", "y", ""));
  EXPECT_EQ(Mensajes().size(), esperados);
}

TEST_F(AlertasCorreo, LaPasswordNoSeEscribeEnElLog) {
  fs::remove(dir / "despliegue.ini");
  std::ofstream(dir / "despliegue.ini") << "[correo]\nservidor=smtp.orbanza.es\nusuario=alertas@orbanza.es\n"
                                           "password=p;4ss#w\nsoporte=soporte1@orbanza.es\n";
  chmod((dir / "despliegue.ini").c_str(), 0600);
  alertas->AlertaSoporte("texto");
  EXPECT_EQ(Mensajes().size(), 1u);
  const std::string log = LeerTodo(flog->FicheroActual());
  // The log is read back to check that the password never appears in it, even though the send goes
  // through.
  EXPECT_EQ(log.find("p;4ss#w"), std::string::npos);
  // Keys with a default may be left out without a word.
  for (const char* clave : {"puerto", "ca", "verificar", "espera"})
    EXPECT_EQ(log.find(std::string("falta la clave [correo] ") + clave), std::string::npos) << clave;
}

// The upload thread over an in-memory call store and platform, driven turn
// by turn with the injected clock; and with the control loop's watchdog.
#include "service/hilo_envios/hilo_envios.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "common/fechas.h"
#include "common/prueba_espera.h"
#include "service/config/fichero_ini.h"
#include "service/funciones_datos/base_datos_memoria.h"
#include "service/WebServiceM2M/WebServiceM2M.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/metricas/metricas.h"
#include "service/nucleo/prueba_instalacion.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// CONTACTOS as the upload sees it, with the statements' rules.
class TContactosMemoria final : public TBaseDatosEnvios {
 public:
  struct TFila {
    int64_t id;
    std::string tel, ter;
    int intentos = 0;
    int64_t idweb = 0;  // 0: WEB is NULL
  };
  int64_t Insertar(const std::string& tel, const std::string& ter = "600100200") {
    std::lock_guard<std::mutex> l(cerrojo);
    filas.push_back({static_cast<int64_t>(filas.size()) + 1, tel, ter});
    return filas.back().id;
  }
  std::vector<TContactoPendiente> LeerPendientes(int limite) override {
    std::lock_guard<std::mutex> l(cerrojo);
    ++lecturas;
    if (fallar_lectura) throw std::runtime_error("connection refused");
    std::vector<TContactoPendiente> r = Pendientes(limite);
    tamanos.push_back(r.size());
    return r;
  }
  std::vector<TContactoPendiente> Pendientes(int limite) {
    std::vector<TContactoPendiente> r;
    for (const TFila& f : filas)
      if (f.idweb == 0 && !f.tel.empty() && f.intentos < limite && r.size() < 10) {
        TContactoPendiente p;
        p.id = f.id;
        p.fh = InstanteLocal(2024, 5, 10, 9, 0, static_cast<int>(f.id % 60));
        p.utc = 2;
        p.tel = f.tel;
        p.ter = f.ter;
        p.intentos = f.intentos;
        r.push_back(p);
      }
    return r;
  }
  std::string TextoPendientes(int limite) const override {
    return "select first 10 ... (intentos < " + std::to_string(limite) + ")";
  }
  void SumarIntento(int64_t id) override {
    std::lock_guard<std::mutex> l(cerrojo);
    if (fallar_intento) throw std::runtime_error("lock conflict");
    Fila(id).intentos++;
  }
  void MarcarEnviado(int64_t id, int64_t idweb) override {
    std::lock_guard<std::mutex> l(cerrojo);
    if (fallar_marca) throw std::runtime_error("deadlock");
    Fila(id).idweb = idweb;
  }
  int64_t ContarPendientes(int limite) override {
    std::lock_guard<std::mutex> l(cerrojo);
    return std::count_if(filas.begin(), filas.end(), [&](const TFila& f) {
      return f.idweb == 0 && !f.tel.empty() && f.intentos < limite;
    });
  }
  TFila Leer(int64_t id) {
    std::lock_guard<std::mutex> l(cerrojo);
    return Fila(id);
  }
  bool fallar_lectura = false, fallar_intento = false, fallar_marca = false;
  int lecturas = 0;
  std::vector<size_t> tamanos;  // rows of each batch

 private:
  TFila& Fila(int64_t id) { return filas.at(static_cast<size_t>(id - 1)); }
  std::mutex cerrojo;  // guards filas
  std::vector<TFila> filas;
};

// The platform: accepts with increasing identifiers, except the callers it
// is told to refuse (or to answer with an error).
class TPlataformaMemoria final : public TEnviadorLecturas {
 public:
  int64_t EnviarLectura(int utc, const std::string& tel, const std::string& ter, TInstante fh) override {
    std::unique_lock<std::mutex> l(cerrojo);
    envios.push_back({utc, tel, ter, fh});
    ++en_curso;
    max_en_curso = std::max(max_en_curso, en_curso);
    struct TFin {
      int& n;
      ~TFin() { --n; }
    } fin{en_curso};
    if (bloquear) {
      ++bloqueados;
      cv.notify_all();
      cv.wait(l, [&] { return !bloquear || (cortar && bloqueados >= cortar_con); });
      if (bloquear) return 0;  // cut short by the stop, as the real client is
    }
    if (lanzar.count(tel)) throw std::runtime_error("fallo de prueba");
    if (lanzar_soap.count(tel)) throw EErrorSoap("SOAP Fault: de prueba");
    if (lanzar_transporte.count(tel)) throw EErrorTransporte("HTTP 503");
    if (respuestas.count(tel)) return respuestas[tel];
    return ++ultimo_id;
  }
  struct TEnvio {
    int utc;
    std::string tel, ter;
    TInstante fh;
  };
  std::vector<std::string> Llamantes() {
    std::lock_guard<std::mutex> l(cerrojo);
    std::vector<std::string> r;
    for (const auto& e : envios) r.push_back(e.tel);
    return r;
  }
  void Soltar() {
    std::lock_guard<std::mutex> l(cerrojo);
    bloquear = false;
    cv.notify_all();
  }
  void EsperarBloqueado(int n = 1) {
    std::unique_lock<std::mutex> l(cerrojo);
    cv.wait(l, [&] { return bloqueados >= n; });
  }
  // The stop's deadline for uploads in flight. The fake cuts them at once
  // when told to (cortar_con: once that many are held).
  void CortarEnCurso(steady_clock::time_point t) override {
    std::lock_guard<std::mutex> l(cerrojo);
    corte = t;
    if (cortar) cv.notify_all();
  }
  std::mutex cerrojo;  // guards everything here
  std::condition_variable cv;
  std::vector<TEnvio> envios;
  std::map<std::string, int64_t> respuestas;
  std::set<std::string> lanzar, lanzar_soap, lanzar_transporte;
  int64_t ultimo_id = 5000000000LL;  // identifiers beyond 32 bits
  bool bloquear = false;
  int bloqueados = 0;
  int en_curso = 0, max_en_curso = 0;
  bool cortar = false;
  int cortar_con = 1;
  std::optional<steady_clock::time_point> corte;
};

// The shared simulated clock read by a real thread that sleeps for real
// (briefly), so the test alone moves time forward.
class TRelojVista final : public TReloj {
 public:
  explicit TRelojVista(TReloj& r) : r_(r) {}
  TInstante Ahora() override { return r_.Ahora(); }
  void Dormir(milliseconds) override { std::this_thread::sleep_for(milliseconds(2)); }

 private:
  TReloj& r_;
};

}  // namespace

class Envios : public ::testing::Test, protected TInstalacionPrueba {
 protected:
  // One upload at a time unless a case says otherwise: the order in which
  // the platform sees the records is then the batch's.
  void SetUp() override {
    Preparar("envios", "[plataforma]\ndominio=m2m.prueba\n");
    Simultaneos(1);
  }
  void Simultaneos(int n) {
    TFicheroIni((dir / "_OrbServNimbo.ini").string()).Escribir("envio", "envios_simultaneos", std::to_string(n));
  }
  std::unique_ptr<THiloEnvio> Crear() { return std::make_unique<THiloEnvio>(*ctx, bd, plataforma); }

  // The upload log; its file name carries the accent of "ENVÍOS".
  std::vector<std::string> LineasEnvios() {
    return LineasLog((dir / "logs" / (FormatearFecha("yyyy-mm-dd", reloj.Ahora()) + "_ENVÍOS_log.txt")).string());
  }
  int Cuenta(const std::vector<std::string>& lineas, const std::string& prefijo) {
    return static_cast<int>(std::count_if(lineas.begin(), lineas.end(),
                                          [&](const std::string& l) { return l.rfind(prefijo, 0) == 0; }));
  }
  int Refrescos() {
    const auto t = emisor.Textos();
    return static_cast<int>(std::count(t.begin(), t.end(), "2||refresco"));
  }
  // Turns until a batch runs (a minute and more while uploads keep failing).
  int HastaLote(THiloEnvio& h, int maximo = 70) {
    for (int i = 1; i <= maximo; ++i)
      if (h.Despertar()) return i;
    return -1;
  }

  TContactosMemoria bd;
  TPlataformaMemoria plataforma;
};

TEST_F(Envios, SinPendientes) {
  auto h = Crear();
  EXPECT_TRUE(h->Suspendido());
  EXPECT_EQ(h->HoraEnvio(), TInstante{});
  EXPECT_EQ(HastaLote(*h), 1);  // hora_envio is zero: the first turn runs a batch
  EXPECT_EQ(h->HoraEnvio(), reloj.Ahora());
  EXPECT_EQ(LineasEnvios(), std::vector<std::string>{"Creado hilo envíos"});
  EXPECT_EQ(Refrescos(), 0);
  EXPECT_TRUE(plataforma.envios.empty());
  // Batches begin on the first turn more than five seconds after the last.
  EXPECT_EQ(HastaLote(*h), 6);
  EXPECT_EQ(bd.lecturas, 2);
}

// Twenty-five records go out in batches of 10, 10 and 5 in order of ID, one
// right after the other: a full batch is followed at once by the next.
TEST_F(Envios, LotesDeDiezPorOrdenDeID) {
  for (int i = 1; i <= 25; ++i) bd.Insertar("6000000" + std::to_string(10 + i));
  auto h = Crear();
  ASSERT_EQ(HastaLote(*h), 1);
  EXPECT_EQ(bd.tamanos, (std::vector<size_t>{10, 10, 5}));
  std::vector<std::string> esperado;
  for (int i = 1; i <= 25; ++i) esperado.push_back("6000000" + std::to_string(10 + i));
  EXPECT_EQ(plataforma.Llamantes(), esperado);
  for (int64_t id = 1; id <= 25; ++id) {
    EXPECT_EQ(bd.Leer(id).intentos, 1) << id;
    EXPECT_EQ(bd.Leer(id).idweb, 5000000000LL + id) << id;
  }
  const auto l = LineasEnvios();
  EXPECT_EQ(l[1], "Enviado registro con ID: 1 -> IDWEB: 5000000001");
  EXPECT_EQ(l[25], "Enviado registro con ID: 25 -> IDWEB: 5000000025");
  EXPECT_EQ(Refrescos(), 3);  // one per batch that processed records
  EXPECT_TRUE(alertas.Enviadas().empty());
  // The batch that was not full ends the run: the next comes on the turn.
  EXPECT_EQ(HastaLote(*h), 6);
  EXPECT_EQ(bd.tamanos, (std::vector<size_t>{10, 10, 5, 0}));
}

// A full batch with a failure in it is not followed at once: the failing
// records would use up their attempts in a second.
TEST_F(Envios, LoteLlenoConFallosEsperaSuTurno) {
  for (int i = 1; i <= 12; ++i) bd.Insertar("6000000" + std::to_string(10 + i));
  plataforma.respuestas["600000011"] = 0;
  auto h = Crear();
  ASSERT_EQ(HastaLote(*h), 1);
  EXPECT_EQ(bd.tamanos, (std::vector<size_t>{10}));
  EXPECT_EQ(HastaLote(*h), 6);
  EXPECT_EQ(bd.tamanos, (std::vector<size_t>{10, 3}));
  EXPECT_EQ(bd.Leer(1).intentos, 2);
}

// A committed call rings the store's doorbell: its batch runs at once, not
// at the next five-second turn.
TEST_F(Envios, LlamadaNuevaDespiertaAlHilo) {
  auto h = Crear();
  ASSERT_EQ(HastaLote(*h), 1);  // nothing pending yet
  const TInstante t0 = reloj.Ahora();
  bd.Insertar("600000001");
  bd.AvisoNuevos().Tocar();
  EXPECT_TRUE(h->Despertar());
  EXPECT_EQ(reloj.Ahora(), t0);  // no pause at all
  EXPECT_EQ(plataforma.Llamantes(), std::vector<std::string>{"600000001"});
  // Without a ring, the turn.
  bd.Insertar("600000002");
  EXPECT_EQ(HastaLote(*h), 6);
}

// While every upload fails the pause grows to a minute, and a new call does
// not cut it short (each would cost the oldest records an attempt). The
// support alert goes when the failures start and then once an hour; the
// upload log keeps every failure.
TEST_F(Envios, PlataformaCaidaEsperaYAlertaUnaVezPorHora) {
  config->GrabarMaxIntentos(100000);
  for (const char* tel : {"600000001", "600000002", "600000003"}) {
    bd.Insertar(tel);
    plataforma.respuestas[tel] = 0;
  }
  auto h = Crear();
  const TInstante inicio = reloj.Ahora();
  std::vector<int> turnos;
  while (reloj.Ahora() - inicio < minutes(150)) turnos.push_back(HastaLote(*h));
  const int lotes = static_cast<int>(turnos.size());
  EXPECT_EQ(std::vector<int>(turnos.begin(), turnos.begin() + 6), (std::vector<int>{1, 6, 11, 21, 41, 61}));
  EXPECT_EQ(*std::max_element(turnos.begin(), turnos.end()), 61);
  EXPECT_EQ(Cuenta(LineasEnvios(), "Error en envío de lectura con ID: "), 3 * lotes);
  const std::string soporte = "SOPORTE|Han fallado todos los envíos al servidor de los registros de llamadas";
  EXPECT_EQ(alertas.Enviadas(), (std::vector<std::string>{soporte, soporte, soporte}));  // 0 h, 1 h, 2 h
  EXPECT_EQ(Cuenta(LineasMain(), "Han fallado todos los envíos al servidor de los registros de llamadas -> Alertando..."), 3);

  // A call meanwhile waits for the pause.
  bd.Insertar("600000004");
  bd.AvisoNuevos().Tocar();
  EXPECT_FALSE(h->Despertar());
  // The platform is back: the pause is five seconds again.
  plataforma.respuestas.clear();
  ASSERT_GT(HastaLote(*h), 0);
  EXPECT_GT(bd.Leer(4).idweb, 0);
  bd.Insertar("600000005");
  plataforma.respuestas["600000005"] = 0;
  bd.Insertar("600000006");
  plataforma.respuestas["600000006"] = 0;
  EXPECT_EQ(HastaLote(*h), 6);
  // A new run of failures alerts at once.
  EXPECT_EQ(alertas.Enviadas().size(), 4u);
}

// A clock set back by an hour does not hold the uploads for an hour.
TEST_F(Envios, RelojAtrasado) {
  auto h = Crear();
  ASSERT_EQ(HastaLote(*h), 1);
  bd.Insertar("600000001");
  reloj.Fijar(reloj.Ahora() - hours(1));
  // Five seconds from the first turn that sees the clock back.
  EXPECT_EQ(HastaLote(*h), 7);
  EXPECT_EQ(plataforma.envios.size(), 1u);
}

// One record that is always refused: ten attempts, the pause after each
// failure doubling from five seconds up to a minute, one customer alert
// after the tenth, no support alert.
TEST_F(Envios, RegistroSiempreRechazado) {
  bd.Insertar("600999000");
  plataforma.respuestas["600999000"] = 0;
  auto h = Crear();
  std::vector<TInstante> momentos;
  for (int i = 0; i < 12; ++i) {
    ASSERT_GT(HastaLote(*h), 0);
    if (plataforma.envios.size() > momentos.size()) momentos.push_back(reloj.Ahora());
  }
  ASSERT_EQ(momentos.size(), 10u);
  std::vector<int64_t> pausas;
  for (size_t i = 1; i < momentos.size(); ++i)
    pausas.push_back(duration_cast<seconds>(momentos[i] - momentos[i - 1]).count());
  EXPECT_EQ(pausas, (std::vector<int64_t>{6, 11, 21, 41, 61, 61, 61, 61, 61}));
  EXPECT_EQ(bd.Leer(1).intentos, 10);
  EXPECT_EQ(Cuenta(LineasEnvios(), "Error en envío de lectura con ID: 1 -> Respuesta: 0"), 10);
  EXPECT_EQ(alertas.Enviadas(),
            std::vector<std::string>{"CLIENTE|Agotados intentos de envío para lectura con ID 1"});
  EXPECT_EQ(Cuenta(LineasMain(), "Han fallado todos"), 0);

  // A retry from the monitor gives one more attempt, and its failure one more alert.
  config->GrabarMaxIntentos(11);
  ASSERT_GT(HastaLote(*h), 0);
  EXPECT_EQ(bd.Leer(1).intentos, 11);
  EXPECT_EQ(alertas.Enviadas().size(), 2u);
}

TEST_F(Envios, AlertaDeSoportePorLote) {
  struct TCaso {
    const char* nombre;
    std::vector<int64_t> respuestas;  // per record
    int alertas_soporte;
  };
  const std::vector<TCaso> casos = {
      {"tres rechazados", {0, -1, -3}, 1},
      {"tres, uno aceptado", {0, 0, 7}, 0},
      {"tres, uno aceptado el primero", {7, 0, 0}, 0},
      {"uno solo rechazado", {0}, 0},
      {"dos rechazados", {-2, 0}, 1},
  };
  for (const TCaso& c : casos) {
    TContactosMemoria mem;
    TPlataformaMemoria plat;
    for (size_t i = 0; i < c.respuestas.size(); ++i) {
      const std::string tel = "60000000" + std::to_string(i);
      mem.Insertar(tel);
      plat.respuestas[tel] = c.respuestas[i];
    }
    TAlertasMemoria al;
    TContexto ctx3 = ContextoCon(reloj, &al);
    THiloEnvio h(ctx3, mem, plat);
    const int antes = Cuenta(LineasMain(), "Han fallado todos");
    ASSERT_GT(HastaLote(h), 0);
    const auto enviadas = al.Enviadas();
    EXPECT_EQ(std::count(enviadas.begin(), enviadas.end(),
                         "SOPORTE|Han fallado todos los envíos al servidor de los registros de llamadas"),
              c.alertas_soporte)
        << c.nombre;
    EXPECT_EQ(Cuenta(LineasMain(),
                     "Han fallado todos los envíos al servidor de los registros de llamadas -> Alertando...") -
                  antes,
              c.alertas_soporte)
        << c.nombre;
    for (size_t i = 0; i < c.respuestas.size(); ++i)
      EXPECT_EQ(mem.Leer(static_cast<int64_t>(i) + 1).idweb, c.respuestas[i] > 0 ? c.respuestas[i] : 0) << c.nombre;
  }
}

TEST_F(Envios, TerminalEnBlancoSeEnviaComoCero) {
  bd.Insertar("600000001", "");
  bd.Insertar("600000002", "   ");
  bd.Insertar("600000003", "+34911000333");
  auto h = Crear();
  ASSERT_GT(HastaLote(*h), 0);
  ASSERT_EQ(plataforma.envios.size(), 3u);
  EXPECT_EQ(plataforma.envios[0].ter, "0");
  EXPECT_EQ(plataforma.envios[1].ter, "0");
  EXPECT_EQ(plataforma.envios[2].ter, "+34911000333");
  EXPECT_EQ(plataforma.envios[2].utc, 2);
  EXPECT_EQ(plataforma.envios[2].fh, InstanteLocal(2024, 5, 10, 9, 0, 3));
}

TEST_F(Envios, FallosDeLaBaseDeDatos) {
  bd.Insertar("600000001");
  bd.fallar_lectura = true;
  auto h = Crear();
  EXPECT_FALSE(h->Despertar());
  EXPECT_EQ(h->HoraEnvio(), TInstante{});
  // The statement and a line break close the line.
  auto l = LineasEnvios();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "Error en ProcesoEnvio: connection refused(SQL: \"select first 10 ... (intentos < 10)");
  EXPECT_EQ(l.back(), "\")");
  // Tried again after the next one-second pause.
  EXPECT_FALSE(h->Despertar());
  EXPECT_EQ(bd.lecturas, 2);

  // Counting the attempt fails: the upload goes ahead, without a line.
  bd.fallar_lectura = false;
  bd.fallar_intento = true;
  const size_t lineas = LineasEnvios().size();
  ASSERT_TRUE(h->Despertar());
  EXPECT_EQ(plataforma.envios.size(), 1u);
  EXPECT_EQ(LineasEnvios().size(), lineas + 1);  // only "Enviado registro ..."
  EXPECT_EQ(bd.Leer(1).intentos, 0);
  EXPECT_GT(bd.Leer(1).idweb, 0);

  // Marking it fails: it stays pending and goes again.
  bd.fallar_intento = false;
  bd.Insertar("600000002");
  bd.fallar_marca = true;
  ASSERT_GT(HastaLote(*h), 0);
  EXPECT_EQ(Cuenta(LineasEnvios(), "Error en ProcesoEnvio -> datos.Execute: deadlock"), 1);
  bd.fallar_marca = false;
  ASSERT_GT(HastaLote(*h), 0);
  EXPECT_EQ(plataforma.Llamantes(), (std::vector<std::string>{"600000001", "600000002", "600000002"}));
  EXPECT_EQ(bd.Leer(2).intentos, 2);
  EXPECT_GT(bd.Leer(1).idweb, 0);
  EXPECT_GT(bd.Leer(2).idweb, 0);
}

// An error of the upload itself is logged and counts as processed, not failed.
TEST_F(Envios, ErrorDelEnvio) {
  bd.Insertar("600000001");
  bd.Insertar("600000002");
  plataforma.lanzar = {"600000001", "600000002"};
  emisor.fallar = true;  // the refresh notice cannot be sent either
  auto h = Crear();
  ASSERT_GT(HastaLote(*h), 0);
  EXPECT_EQ(Cuenta(LineasEnvios(), "Error en ProcesoEnvio -> EnviarLectura: fallo de prueba"), 2);
  EXPECT_EQ(Cuenta(LineasEnvios(), "Error en ProcesoEnvio -> NotificarClientes: "), 1);
  EXPECT_TRUE(alertas.Enviadas().empty());
  ASSERT_GT(HastaLote(*h), 0);  // the thread goes on
  EXPECT_EQ(bd.Leer(1).intentos, 2);
}

TEST_F(Envios, LimiteLeidoEnCadaLote) {
  bd.Insertar("600000001");
  plataforma.respuestas["600000001"] = -1;
  config->GrabarMaxIntentos(2);
  auto h = Crear();
  for (int i = 0; i < 4; ++i) ASSERT_GT(HastaLote(*h), 0);
  EXPECT_EQ(bd.Leer(1).intentos, 2);
  EXPECT_EQ(alertas.Enviadas().size(), 1u);
  config->GrabarMaxIntentos(0);  // reads as 10
  ASSERT_GT(HastaLote(*h), 0);
  EXPECT_EQ(bd.Leer(1).intentos, 3);
}

// The real thread: a stop asked in the middle of a batch lets the upload in
// flight finish within its grace; the records whose upload had not started
// keep their counted attempt and go at the next start, once each.
TEST_F(Envios, ParadaEnMitadDeUnLote) {
  TRelojSistema real;
  TContexto ctx_real = ContextoCon(real);
  for (int i = 1; i <= 3; ++i) bd.Insertar("60000000" + std::to_string(i));
  plataforma.bloquear = true;
  {
    THiloEnvio h(ctx_real, bd, plataforma);
    h.Start();
    EXPECT_FALSE(h.Suspendido());
    plataforma.EsperarBloqueado();
    const auto pedida = steady_clock::now();
    h.Terminate();
    {
      std::lock_guard<std::mutex> l(plataforma.cerrojo);
      ASSERT_TRUE(plataforma.corte.has_value());
      EXPECT_GE(*plataforma.corte - pedida, THiloEnvio::kGraciaParada);
      EXPECT_LE(*plataforma.corte - steady_clock::now(), THiloEnvio::kGraciaParada);
    }
    plataforma.Soltar();
    h.WaitFor();
    EXPECT_TRUE(h.parando());
    EXPECT_EQ(plataforma.Llamantes(), std::vector<std::string>{"600000001"});
    EXPECT_GT(bd.Leer(1).idweb, 0);
    for (int64_t id = 2; id <= 3; ++id) {
      EXPECT_EQ(bd.Leer(id).idweb, 0) << id;
      EXPECT_EQ(bd.Leer(id).intentos, 1) << id;
    }
  }
  const auto l = LineasLog((dir / "logs" / (FormatearFecha("yyyy-mm-dd", real.Ahora()) + "_ENVÍOS_log.txt")).string());
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l.front(), "Creado hilo envíos");
  EXPECT_EQ(l[l.size() - 2], "THiloEnvio.DoTerminate");
  EXPECT_EQ(l.back(), "THiloEnvio.Destroy");

  // The next start.
  THiloEnvio h2(*ctx, bd, plataforma);
  ASSERT_GT(HastaLote(h2), 0);
  EXPECT_EQ(plataforma.Llamantes(), (std::vector<std::string>{"600000001", "600000002", "600000003"}));
  EXPECT_EQ(bd.Leer(1).intentos, 1);
  for (int64_t id = 2; id <= 3; ++id) EXPECT_GT(bd.Leer(id).idweb, 0) << id;
}

// An upload that does not end within the grace is cut: the stop does not
// wait for the platform, and the record stays pending.
TEST_F(Envios, ParadaCortaElEnvioQueNoAcaba) {
  TRelojSistema real;
  TContexto ctx_real = ContextoCon(real);
  bd.Insertar("600000001");
  plataforma.bloquear = true;
  plataforma.cortar = true;
  THiloEnvio h(ctx_real, bd, plataforma);
  h.Start();
  plataforma.EsperarBloqueado();
  h.Terminate();
  h.WaitFor();
  EXPECT_TRUE(h.parando());
  EXPECT_EQ(bd.Leer(1).idweb, 0);
  EXPECT_EQ(bd.Leer(1).intentos, 1);
}

// Uploads of a batch run side by side, never more than the setting.
TEST_F(Envios, EnviosSimultaneos) {
  Simultaneos(4);
  TRelojSistema real;
  TContexto ctx_real = ContextoCon(real);
  std::vector<std::string> esperado;
  for (int i = 10; i < 20; ++i) {
    esperado.push_back("6000000" + std::to_string(i));
    bd.Insertar(esperado.back());
  }
  plataforma.bloquear = true;
  THiloEnvio h(ctx_real, bd, plataforma);
  h.Start();
  plataforma.EsperarBloqueado(4);
  plataforma.Soltar();
  EsperarHasta([&] { return bd.Leer(10).idweb != 0; }, seconds(20), milliseconds(5));
  h.Terminate();
  h.WaitFor();
  auto llamantes = plataforma.Llamantes();
  std::sort(llamantes.begin(), llamantes.end());
  EXPECT_EQ(llamantes, esperado);  // each once
  EXPECT_EQ(plataforma.max_en_curso, 4);
  std::set<int64_t> idweb;
  for (int64_t id = 1; id <= 10; ++id) {
    EXPECT_EQ(bd.Leer(id).intentos, 1) << id;
    idweb.insert(bd.Leer(id).idweb);
  }
  EXPECT_EQ(idweb.size(), 10u);
  EXPECT_EQ(idweb.count(0), 0u);
}

// An error outside the steps of a batch (the settings file cannot be read)
// is logged and the thread goes on; the next batch comes once it can.
TEST_F(Envios, ErrorFueraDelLoteNoTerminaElHilo) {
  TRelojVista vista(reloj);
  TContexto ctx_vista = ContextoCon(vista);
  const fs::path ini = dir / "_OrbServNimbo.ini";
  fs::remove(ini);
  fs::create_directory(ini);  // neither read nor written
  bd.Insertar("600000001");
  THiloEnvio h(ctx_vista, bd, plataforma);
  h.Start();
  ASSERT_TRUE(EsperarHasta([&] { return Cuenta(LineasEnvios(), "Error en THiloEnvio.Execute: No se puede") > 0; },
                           seconds(20), milliseconds(5)));
  fs::remove(ini);
  reloj.Avanzar(seconds(6));
  EXPECT_TRUE(EsperarHasta([&] { return bd.Leer(1).idweb > 0; }, seconds(20), milliseconds(5)));
  EXPECT_FALSE(h.parando());
  h.Terminate();
  h.WaitFor();
}

// The control loop's watchdog over the real upload thread: a batch held by
// a platform that does not answer shows as a stalled upload.
TEST_F(Envios, VigilanciaDeUnEnvioDetenido) {
  // The upload thread reads the shared simulated clock but sleeps for real
  // (briefly), so the test alone moves time forward.
  TRelojVista vista(reloj);
  TContexto ctx_envio = ContextoCon(vista);

  TBaseDatosMemoria bd_control;

  THiloEnvio* envio = nullptr;
  TDependenciasControl d{*ctx, bd_control, "1.0.0", {}, {}, {}, {}, {}};
  d.resolver = [](const std::string&) { return std::string("0.0.0.0"); };
  d.crear_hilo_envio = [&](THiloControl&) {
    auto h = std::make_unique<THiloEnvio>(ctx_envio, bd, plataforma);
    envio = h.get();
    return h;
  };
  auto hc = std::make_unique<THiloControl>(std::move(d));
  ASSERT_TRUE(hc->Despertar());  // creates and starts the upload thread
  ASSERT_NE(envio, nullptr);
  EXPECT_FALSE(envio->Suspendido());
  // Its first batch finds nothing and ends at once.
  EsperarHasta([&] { return envio->HoraEnvio() != TInstante{}; }, seconds(10), milliseconds(5));
  const TInstante ultimo = envio->HoraEnvio();
  ASSERT_NE(ultimo, TInstante{});
  // The next batch hangs on the platform.
  plataforma.bloquear = true;
  bd.Insertar("600000001");
  reloj.Avanzar(seconds(6));
  plataforma.EsperarBloqueado();

  const std::string linea =
      "El hilo de envíos no se ejecuta desde las " + FormatearFecha("dd/mm/yy hh:nn:ss", ultimo);
  reloj.Avanzar(minutes(11));
  while (!hc->Despertar()) {
  }
  const auto l = LineasMain();
  EXPECT_GE(Cuenta(l, linea), 1);
  EXPECT_EQ(alertas.Enviadas(), (std::vector<std::string>{"CLIENTE|" + linea, "SOPORTE|" + linea}));
  plataforma.Soltar();

  // A pass while stopping ends the upload thread and waits for it; the
  // control thread releases it once, with itself.
  hc->FijarParando();
  hc->Pase();
  auto m = LineasMain();
  EXPECT_EQ(Cuenta(m, "PARANDO -> Terminando hilo de envío..."), 1);
  EXPECT_EQ(Cuenta(m, "Hilo de envío correctamente terminado"), 1);
  EXPECT_TRUE(envio->parando());
  EXPECT_EQ(Cuenta(LineasEnvios(), "THiloEnvio.DoTerminate"), 1);
  EXPECT_EQ(Cuenta(LineasEnvios(), "THiloEnvio.Destroy"), 0);
  hc.reset();
  EXPECT_EQ(Cuenta(LineasEnvios(), "THiloEnvio.Destroy"), 1);
  EXPECT_EQ(LineasEnvios().back(), "THiloEnvio.Destroy");
}

// What the upload thread records in the service's figures: each accepted
// record's wait since its call, each failure by its kind, the attempts used
// up, and the records still waiting after each batch.
TEST_F(Envios, CifrasDelServicio) {
  struct TCaso {
    const char* nombre;
    int max_intentos;
    std::vector<std::string> aceptados, rechazados, soap, transporte, otros;
    // After one batch.
    uint64_t aceptadas;
    std::array<uint64_t, 3> fallos;  // rechazo, respuesta, transporte
    uint64_t agotados;
    int64_t pendientes;
    bool fallando;
  };
  const std::vector<TCaso> casos = {
      {"todo aceptado", 10, {"600000001", "600000002"}, {}, {}, {}, {}, 2, {0, 0, 0}, 0, 0, false},
      {"cada fallo por su tipo", 10, {"600000001"}, {"600000002"}, {"600000003"}, {"600000004"}, {"600000005"},
       1, {1, 1, 2}, 0, 4, true},
      {"intentos agotados", 1, {}, {"600000001", "600000002"}, {}, {}, {}, 0, {2, 0, 0}, 2, 0, false},
      {"nada que enviar", 10, {}, {}, {}, {}, {}, 0, {0, 0, 0}, 0, 0, false},
  };
  for (const TCaso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Metricas().Reiniciar();
    TContactosMemoria base;
    TPlataformaMemoria plat;
    config->GrabarMaxIntentos(c.max_intentos);
    for (const auto& t : c.aceptados) base.Insertar(t);
    for (const auto& t : c.rechazados) {
      base.Insertar(t);
      plat.respuestas[t] = -3;
    }
    for (const auto& t : c.soap) plat.lanzar_soap.insert(t), base.Insertar(t);
    for (const auto& t : c.transporte) plat.lanzar_transporte.insert(t), base.Insertar(t);
    for (const auto& t : c.otros) plat.lanzar.insert(t), base.Insertar(t);
    THiloEnvio h(*ctx, base, plat);
    ASSERT_GT(HastaLote(h), 0);
    const TMetricas::TFoto f = Metricas().Foto();
    EXPECT_EQ(f.hasta_aceptar.cuenta, c.aceptadas);
    if (c.aceptadas > 0) {
      // Each record's FH is 09:00:<ID> of 10 May 2024; accepted at the clock's now.
      double suma = 0;
      for (size_t id = 1; id <= c.aceptados.size(); ++id)
        suma += duration<double>(reloj.Ahora() - InstanteLocal(2024, 5, 10, 9, 0, static_cast<int>(id))).count();
      EXPECT_DOUBLE_EQ(f.hasta_aceptar.suma, suma);
      EXPECT_EQ(f.ultima_aceptacion, reloj.Ahora());
    }
    EXPECT_EQ(f.fallos, c.fallos);
    EXPECT_EQ(f.intentos_agotados, c.agotados);
    EXPECT_EQ(f.pendientes, c.pendientes);
    EXPECT_EQ(f.fallando_desde != TInstante{}, c.fallando);
  }
  Metricas().Reiniciar();
}

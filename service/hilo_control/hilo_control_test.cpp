#include "service/hilo_control/hilo_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "common/fechas.h"
#include "service/funciones/funciones.h"
#include "service/funciones_datos/base_datos_memoria.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/hilo_control/prueba_control.h"
#include "service/nucleo/prueba_instalacion.h"

namespace fs = std::filesystem;
using namespace std::chrono;

class Control : public ::testing::Test, protected TInstalacionPrueba {
 protected:
  void SetUp() override {
    Preparar("control",
             "[plataforma]\ndominio=nimbo.test\n[ABEDUL]\ndireccion=10.0.0.1\n"
             "[FRESNO]\ndireccion=10.0.0.2\n");
    bd.existe = false;  // a new installation: the first pass creates it
  }

  std::unique_ptr<THiloControl> Crear(bool con_envio = true) {
    TDependenciasControl d{*ctx, bd, "1.0.0", {}, {}, {}, {}, {}};
    d.crear_pool = [this](std::function<TConfigModem()>) {
      auto p = std::make_unique<TPoolMemoria>();
      p->puertos = puertos;
      pool = p.get();
      return p;
    };
    if (con_envio)
      d.crear_hilo_envio = [this](THiloControl&) {
        auto h = std::make_unique<THiloEnvioMemoria>(::testing::TempDir(), hora_envio);
        envio = h.get();
        return h;
      };
    d.resolver = [this](const std::string& host) {
      resueltos.push_back(host);
      return ip_resuelta;
    };
    d.notificar_config = [this] { ++configs; };
    d.latido = [this] {
      if (latido_roto) throw std::runtime_error("latido roto");
      ++latidos;
    };
    return std::make_unique<THiloControl>(std::move(d));
  }

  std::vector<std::string> Lineas() { return LineasMain(); }
  int Cuenta(const std::string& linea) {
    int n = 0;
    for (const auto& l : Lineas()) n += l == linea;
    return n;
  }

  TBaseDatosMemoria bd;
  TPoolMemoria* pool = nullptr;
  THiloEnvioMemoria* envio = nullptr;
  int puertos = 2;
  TInstante hora_envio{};
  std::string ip_resuelta = "10.0.0.2";
  std::vector<std::string> resueltos;
  int configs = 0;
  int latidos = 0;
  bool latido_roto = false;
};

TEST_F(Control, PrimerPaseSinBaseDeDatos) {
  config->GrabarNSerie("ab12");
  auto hc = Crear();
  EXPECT_TRUE(hc->Despertar());  // hora_control is zero: the first wake-up runs a pass
  const std::vector<std::string> esperado = {
      "",
      "NSERIE: AB12",
      "COD. INST: " + CodigoInstalacion(),
      "SERVIDOR WEB: 10.0.0.2 (FRESNO)",
      "No existe la base de datos -> Se intenta crear...",
      "Base de datos creada.",
      "Buscando modems...",
      "Creando hilo de envío...",
      "Iniciando hilo de envío...",
  };
  EXPECT_EQ(Lineas(), esperado);
  EXPECT_EQ(resueltos, std::vector<std::string>{"AB12.nimbo.test"});
  EXPECT_EQ(hc->servidor(), "FRESNO");
  EXPECT_EQ(hc->nserie(), "AB12");
  EXPECT_EQ(bd.revisiones, 1);
  EXPECT_EQ(configs, 1);
  const auto textos = emisor.Textos();
  ASSERT_GE(textos.size(), 2u);
  EXPECT_EQ(textos[0], "0|nserie|AB12");
  EXPECT_EQ(textos[1], "0|codinst|" + CodigoInstalacion());
  EXPECT_EQ(pool->conexiones, 1);
  ASSERT_NE(envio, nullptr);
  EXPECT_FALSE(envio->Suspendido());
}

TEST_F(Control, PasesCadaDiezSegundosYMedio) {
  bd.existe = true;
  auto hc = Crear();
  ASSERT_TRUE(hc->Despertar());
  // Passes begin on the first wake-up more than 10 s after the last one ended.
  int despertares = 0;
  while (!hc->Despertar()) ++despertares;
  EXPECT_EQ(despertares, 10);
  EXPECT_EQ(bd.volcados, 2);
  hc->ResetearHoraControl();
  EXPECT_TRUE(hc->Despertar());
  EXPECT_EQ(Cuenta(""), 2);  // the reset forces an identity refresh
}

TEST_F(Control, CambioDeDiaRefrescaIdentidad) {
  bd.existe = true;
  reloj.Fijar(InstanteLocal(2024, 5, 10, 23, 59, 40));
  auto hc = Crear();
  hc->Despertar();
  while (!hc->Despertar()) {
  }
  EXPECT_EQ(configs, 1);  // still the same day
  reloj.Fijar(InstanteLocal(2024, 5, 11, 0, 0, 5));
  while (!hc->Despertar()) {
  }
  EXPECT_EQ(configs, 2);
  const auto l = Lineas();  // the new day's file begins with the empty line
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1].rfind("NSERIE: ", 0), 0u);
}

TEST_F(Control, BaseDeDatosInalcanzable) {
  bd.se_puede_crear = false;
  auto hc = Crear();
  for (int i = 0; i < 3; ++i)
    while (!hc->Despertar()) {
    }
  EXPECT_EQ(Cuenta("No existe la base de datos -> Se intenta crear..."), 3);
  EXPECT_EQ(Cuenta("Error: No existe la base de datos -> Proceso abortado"), 1);
  EXPECT_EQ(bd.revisiones, 3);
  EXPECT_EQ(pool->conexiones, 0);
  EXPECT_EQ(envio, nullptr);
}

TEST_F(Control, VersionYDebug) {
  bd.existe = true;
  std::ofstream((dir / "_OrbServNimbo.ini").string()) << "[general]\nversion=0.9.0\n[modem]\ndebug=1\n";
  auto hc = Crear();
  hc->Despertar();
  while (!hc->Despertar()) {
  }
  EXPECT_EQ(Cuenta("Cambio de versión -> Revisión de la base de datos..."), 1);
  EXPECT_EQ(Cuenta("* MODO DEBUG ACTIVADO"), 1);
  EXPECT_TRUE(hc->config_modem().debug);
  TFicheroIni((dir / "_OrbServNimbo.ini").string()).Escribir("modem", "debug", "0");
  TFicheroIni((dir / "_OrbServNimbo.ini").string()).Escribir("general", "revisar_bbdd", "1");
  while (!hc->Despertar()) {
  }
  EXPECT_EQ(Cuenta("* MODO DEBUG DESACTIVADO"), 1);
  EXPECT_EQ(Cuenta("Revisión de la base de datos..."), 1);
  EXPECT_EQ(bd.revisiones, 2);
}

TEST_F(Control, PoolVacioSeBuscaDeNuevoPasados30Segundos) {
  bd.existe = true;
  puertos = 0;
  auto hc = Crear();
  std::vector<TInstante> busquedas;
  for (int i = 0; i < 6; ++i) {
    while (!hc->Despertar()) {
    }
    if (pool->conexiones > static_cast<int>(busquedas.size())) busquedas.push_back(reloj.Ahora());
  }
  ASSERT_GE(busquedas.size(), 2u);
  for (size_t i = 1; i < busquedas.size(); ++i)
    EXPECT_GT(duration_cast<seconds>(busquedas[i] - busquedas[i - 1]).count(), 30);
  EXPECT_EQ(Cuenta("Buscando modems..."), static_cast<int>(busquedas.size()));
}

TEST_F(Control, VigilanciaDelHiloDeEnvios) {
  bd.existe = true;
  hora_envio = reloj.Ahora() - minutes(11);
  auto hc = Crear();
  hc->Despertar();  // first pass creates the upload thread; hora_control was zero
  while (!hc->Despertar()) {
  }
  const std::string linea =
      "El hilo de envíos no se ejecuta desde las " + FormatearFecha("dd/mm/yy hh:nn:ss", hora_envio);
  EXPECT_EQ(Cuenta(linea), 1);
  EXPECT_EQ(alertas.Enviadas(), (std::vector<std::string>{"CLIENTE|" + linea, "SOPORTE|" + linea}));
  for (int i = 0; i < 5; ++i)
    while (!hc->Despertar()) {
    }
  EXPECT_EQ(Cuenta(linea), 6);
  EXPECT_EQ(alertas.Enviadas().size(), 2u);  // at most once an hour
  reloj.Avanzar(minutes(61));
  while (!hc->Despertar()) {
  }
  EXPECT_EQ(alertas.Enviadas().size(), 4u);
  envio->hora_envio = TInstante{};
  while (!hc->Despertar()) {
  }
  EXPECT_EQ(Cuenta("El hilo de envíos no está en ejecución"), 1);
}

// The stop ends the loop and the upload thread, and leaves the modems
// answering calls until the service stops them, last.
TEST_F(Control, ParadaTerminaElHiloDeEnviosYLosModemsParanLosUltimos) {
  bd.existe = true;
  auto hc = Crear();
  hc->Despertar();
  ASSERT_EQ(pool->modems, 2);
  hc->Start();
  hc->FijarParando();
  hc->Terminate();
  hc->WaitFor();
  EXPECT_GE(envio->terminaciones, 1);
  EXPECT_EQ(pool->desconexiones, 0);
  EXPECT_EQ(pool->modems, 2);
  hc->PararModems(milliseconds(4000));
  EXPECT_EQ(pool->desconexiones, 1);
  EXPECT_EQ(pool->modems, 0);
}

// An error that escapes the loop ends it with a line in the log; the modems
// and the upload thread are still released.
TEST_F(Control, ErrorQueTerminaElBucleSeAnota) {
  bd.existe = true;
  auto hc = Crear();
  hc->Despertar();
  ASSERT_EQ(pool->modems, 2);
  latido_roto = true;
  hc->Start();
  hc->WaitFor();
  EXPECT_EQ(Cuenta("Error en THiloControl.Execute: latido roto"), 1);
  EXPECT_EQ(pool->modems, 0);
  EXPECT_GE(envio->terminaciones, 1);
}

// A broadcast that cannot be sent (no route at boot, a wrong [red]
// difusion) neither stops the loop nor the resolution: uploads need the
// instance, monitors learn the values from their next request.
TEST_F(Control, ErrorDeDifusionNoDetieneElBucle) {
  bd.existe = true;
  emisor.fallar = true;
  config->GrabarNSerie("ab12");
  auto hc = Crear();
  EXPECT_TRUE(hc->Despertar());
  EXPECT_EQ(Cuenta("Error en THiloControl.Execute -> NotificarClientes: envío simulado fallido"), 2);
  EXPECT_EQ(pool->conexiones, 1);  // the guarded section still ran
  EXPECT_EQ(hc->servidor(), "FRESNO");
  EXPECT_EQ(Cuenta("SERVIDOR WEB: 10.0.0.2 (FRESNO)"), 1);
}

// A resolution that fails half-way counts as not done: the next pass tries
// again, not the next day.
TEST_F(Control, ResolucionFallidaSeRepiteEnElPaseSiguiente) {
  bd.existe = true;
  config->GrabarNSerie("ab12");
  int fallos = 1;
  TDependenciasControl d{*ctx, bd, "1.0.0", {}, {}, {}, {}, {}};
  d.resolver = [&](const std::string&) -> std::string {
    if (fallos-- > 0) throw std::runtime_error("resolutor roto");
    return "10.0.0.1";
  };
  THiloControl hc(std::move(d));
  hc.Pase();
  EXPECT_EQ(hc.servidor(), "¿?");
  EXPECT_EQ(Cuenta("Error en THiloControl.Execute -> ProcesoControl: resolutor roto"), 1);
  reloj.Avanzar(seconds(11));
  hc.Pase();
  EXPECT_EQ(hc.servidor(), "ABEDUL");
  // Done now: the next pass of the same day leaves it alone.
  reloj.Avanzar(seconds(11));
  hc.Pase();
  EXPECT_EQ(Cuenta("SERVIDOR WEB: 10.0.0.1 (ABEDUL)"), 1);
}

TEST_F(Control, PoolVacioSeBuscaTambienSiElRelojRetrocede) {
  bd.existe = true;
  puertos = 0;
  auto hc = Crear();
  hc->Pase();
  ASSERT_EQ(pool->conexiones, 1);
  // The clock is set back an hour: the last search lies an hour away.
  reloj.Fijar(reloj.Ahora() - hours(1));
  hc->Pase();
  EXPECT_EQ(pool->conexiones, 2);
  // Ten seconds later it is not yet due again.
  reloj.Avanzar(seconds(10));
  hc->Pase();
  EXPECT_EQ(pool->conexiones, 2);
}

TEST_F(Control, RelojQueRetrocedeNoDetieneLosPases) {
  bd.existe = true;
  auto hc = Crear();
  ASSERT_TRUE(hc->Despertar());
  reloj.Fijar(reloj.Ahora() - hours(1));
  // Passes go on about every ten seconds from the new time, not an hour later.
  int despertares = 0;
  while (!hc->Despertar() && despertares < 20) ++despertares;
  EXPECT_EQ(despertares, 11);
  despertares = 0;
  while (!hc->Despertar() && despertares < 20) ++despertares;
  EXPECT_EQ(despertares, 10);
}

// The resolution compares the resolved address with the five instances in
// order and publishes the identity where the service and the upload read it.
TEST_F(Control, ResolucionDeInstancia) {
  CambiarDespliegue("[plataforma]\ndominio=nimbo.test\n[ABEDUL]\ndireccion=10.0.0.1\n"
                    "[FRESNO]\ndireccion=10.0.0.2\n[CEDRO]\ndireccion=10.0.0.3\n"
                    "[LAUREL]\ndireccion=10.0.0.4\n[TEJO]\ndireccion=10.0.0.4\n");
  struct TCaso {
    std::string nserie, ip, servidor;
    std::vector<std::string> resueltos;
  };
  const std::vector<TCaso> casos = {
      {"cd34", "10.0.0.3", "CEDRO", {"CD34.nimbo.test"}},
      {"cd34", "10.0.0.4", "LAUREL", {"CD34.nimbo.test"}},  // the first equal address wins
      {"cd34", "10.0.0.9", "¿?", {"CD34.nimbo.test"}},
      {"cd34", "0.0.0.0", "¿?", {"CD34.nimbo.test"}},
      {"abc", "10.0.0.1", "¿?", {}},  // not four characters: empty serial, nothing resolved
  };
  for (const TCaso& c : casos) {
    config->GrabarNSerie(c.nserie);
    ip_resuelta = c.ip;
    resueltos.clear();
    TIdentidad identidad;
    TDependenciasControl d{*ctx, bd, "1.0.0", {}, {}, {}, {}, {}};
    d.resolver = [this](const std::string& host) {
      resueltos.push_back(host);
      return ip_resuelta;
    };
    d.identidad = &identidad;
    d.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
    THiloControl hc(std::move(d));
    hc.Pase();
    const std::string ip = c.resueltos.empty() ? "0.0.0.0" : c.ip;
    EXPECT_EQ(Cuenta("SERVIDOR WEB: " + ip + " (" + c.servidor + ")"), 1) << c.ip;
    EXPECT_EQ(resueltos, c.resueltos);
    const TValoresIdentidad v = identidad.Leer();
    EXPECT_EQ(v.servidor, c.servidor);
    EXPECT_EQ(v.nserie, MayusculasAZ(c.resueltos.empty() ? "" : c.nserie));
    EXPECT_EQ(v.codinst, "0A1B2C3D");
    EXPECT_EQ(hc.servidor(), c.servidor);  // the same owner
    fs::remove(flog->FicheroActual());
  }
}

TEST(Identidad, UnaSolaFuenteEnSusDosFormas) {
  TIdentidad id;
  id.FijarInicio("ñb12", "0A1B2C3D");
  EXPECT_EQ(id.nserie(), "ñB12");
  EXPECT_EQ(id.nserie_minusculas(), "ñb12");
  EXPECT_EQ(id.servidor(), "");
  const uint64_t antes = id.Leer().resolucion;
  id.FijarServidor("FRESNO");
  EXPECT_GT(id.Leer().resolucion, antes);
  id.FijarNSerie("zz99");
  EXPECT_EQ(id.Leer().nserie, "ZZ99");
  EXPECT_EQ(id.Leer().servidor, "FRESNO");
}

// The watchdog is fed once at every wake-up of the loop, whether a pass runs
// or not, so it only starves when the loop itself stops turning; a loop
// asked to end no longer reports itself alive.
TEST_F(Control, LatidoEnCadaDespertar) {
  bd.existe = true;
  auto hc = Crear();
  ASSERT_TRUE(hc->Despertar());
  EXPECT_EQ(latidos, 1);
  int despertares = 1;
  while (!hc->Despertar()) ++despertares;
  EXPECT_EQ(despertares, 11);
  EXPECT_EQ(latidos, despertares + 1);
  const int antes = latidos;
  hc->Terminate();
  EXPECT_FALSE(hc->Despertar());
  EXPECT_EQ(latidos, antes);
}

// A database that is there but cannot be reached (server down, file held):
// the modems are searched all the same and take calls into the journal, the
// log says so once per change, nothing tries to create the file, and the
// revision flags wait for the database.
TEST_F(Control, BaseDeDatosInalcanzableNoDetieneLosModems) {
  const std::string aviso =
      "No se puede acceder a la base de datos -> Los contactos se guardan en contactos_pendientes.txt: "
      "Unable to complete network request to host \"localhost\".";
  std::ofstream(dir / "_OrbServNimbo.ini") << "[general]\nrevisar_bbdd=1\n";
  bd.inalcanzable = true;
  auto hc = Crear();
  const auto pase = [&] {
    while (!hc->Despertar()) {
    }
  };
  for (int i = 0; i < 4; ++i) pase();
  EXPECT_EQ(Cuenta(aviso), 1);
  EXPECT_EQ(Cuenta("No existe la base de datos -> Se intenta crear..."), 0);
  EXPECT_EQ(Cuenta("Error: No existe la base de datos -> Proceso abortado"), 0);
  EXPECT_EQ(bd.creaciones, 0);
  EXPECT_EQ(bd.revisiones, 0);
  EXPECT_EQ(bd.volcados, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->conexiones, 1);
  EXPECT_FALSE(hc->PoolVacio());
  EXPECT_EQ(envio, nullptr) << "no upload thread while the database is away";

  // The server comes back: one line, the journal is replayed, the pending
  // revision and the version change are served, the upload starts.
  bd.inalcanzable = false;
  bd.existe = true;
  pase();
  EXPECT_EQ(Cuenta("Base de datos accesible de nuevo"), 1);
  EXPECT_EQ(Cuenta("Cambio de versión -> Revisión de la base de datos..."), 1);
  EXPECT_EQ(bd.revisiones, 1);
  EXPECT_EQ(bd.volcados, 1);
  EXPECT_NE(envio, nullptr);
  pase();
  EXPECT_EQ(Cuenta("Base de datos accesible de nuevo"), 1);

  // Away again: said again, once; the running upload thread is left alone.
  bd.inalcanzable = true;
  pase();
  pase();
  EXPECT_EQ(Cuenta(aviso), 2);
  EXPECT_EQ(envio->terminaciones, 0);
  EXPECT_EQ(pool->desconexiones, 0);
}

// An idle service does not attach to test the database: once a pass has
// found it, the next passes test it only every kRepasoBD, unless calls wait
// to go in (the store's fingerprint is empty then) or the last test did not
// find it.
TEST_F(Control, SinCambiosNoSeComprueba) {
  bd.existe = true;
  bd.FijarHuella("h0");
  auto hc = Crear();
  ASSERT_TRUE(hc->Despertar());
  ASSERT_EQ(bd.comprobaciones, 1);
  const auto pase = [&] {
    while (!hc->Despertar()) {
    }
  };
  // Twelve minutes idle: a test at 5 and at 10 minutes.
  const TInstante inicio = reloj.Ahora();
  while (reloj.Ahora() - inicio < minutes(12)) pase();
  EXPECT_EQ(bd.comprobaciones, 3);
  EXPECT_GE(bd.volcados, 60) << "the rest of each pass runs";
  struct {
    const char* que;
    bool inalcanzable;
    int despues;  // tests once the calls went in and the store is idle again
  } casos[] = {
      {"calls waiting in the journal", false, 0},
      {"calls waiting, the database out of reach", true, 1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    bd.inalcanzable = c.inalcanzable;
    bd.FijarHuella("");
    const int antes = bd.comprobaciones;
    for (int i = 0; i < 3; ++i) pase();
    EXPECT_EQ(bd.comprobaciones, antes + 3) << "every pass";
    bd.inalcanzable = false;
    bd.FijarHuella("h1");
    for (int i = 0; i < 3; ++i) pase();
    EXPECT_EQ(bd.comprobaciones, antes + 3 + c.despues);
  }
}

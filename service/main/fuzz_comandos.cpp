// libFuzzer target: arbitrary datagrams into the service's command handler,
// with a started service (control thread, an in-memory pool of two
// terminals) so every command row reaches its action. Build with clang and
// -DNIMBO_FUZZ=ON (see service/main/CMakeLists.txt); run for example
//   fuzz_comandos -max_len=9000 -runs=200000 corpus/
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/protocolo.h"
#include "common/rutas.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/funcionesred/emisor_memoria.h"
#include "service/hilo_control/prueba_control.h"
#include "service/main/servicio.h"
#include "service/main/prueba_servicio.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Real time, short sleeps: "reset_terminales" must not pause the fuzzer for
// five seconds, and the control thread still passes only every ten.
class TRelojFuzz final : public TReloj {
 public:
  TInstante Ahora() override { return system_clock::now(); }
  void Dormir(milliseconds ms) override { std::this_thread::sleep_for(std::min(ms, milliseconds(5))); }
};

struct TEntornoFuzz {
  TRelojFuzz reloj;
  TEmisorMemoria emisor;
  std::unique_ptr<TOrbServNimbo> servicio;
  uint64_t vueltas = 0;

  TEntornoFuzz() {
    char plantilla[] = "/tmp/fuzz_comandos_XXXXXX";
    const std::string dir = mkdtemp(plantilla);
    std::ofstream(dir + "/despliegue.ini") << "[red]\ndifusion=255.255.255.255\n";
    fs::permissions(dir + "/despliegue.ini", fs::perms::owner_read | fs::perms::owner_write);
    TEntornoServicio e;
    e.ruta_exe = dir + "/_OrbServNimbo";
    e.reloj = &reloj;
    e.emisor = &emisor;
    e.leer_datos_red = [] { return TDatosRed{"192.168.1.20", "centralita"}; };
    e.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
    e.crear_alertas = [](TContexto&, TOrbServNimbo&) { return std::make_unique<TAlertasMemoria>(); };
    e.crear_bd = [](TContexto&) { return std::make_unique<TBaseDatosMemoria>(); };
    e.crear_pool = [](TContexto& ctx, TBaseDatos&, std::function<TConfigModem()>) {
      return std::make_unique<TPoolMemoria>(nullptr, &ctx.notificador,
                                            std::vector<TTerminalPool>{{"COM3", "", "Esperando llamadas"}});
    };
    servicio = std::make_unique<TOrbServNimbo>(std::move(e));
    servicio->ServiceStart();
  }
};

}  // namespace

static TEntornoFuzz* entorno = nullptr;

// libFuzzer ends a timed run with exit(): the service's threads must stop
// before the statics they log through are destroyed. Registered after the
// service started, so it runs before those statics' destructors.
static void PararServicio() { entorno->servicio->ServiceStop(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  static TEntornoFuzz* f = [] {  // lives for the process, as the service does
    entorno = new TEntornoFuzz;
    std::atexit(PararServicio);
    return entorno;
  }();
  const std::string d(reinterpret_cast<const char*>(datos), n);
  try {
    f->servicio->UDPUDPRead("192.0.2.7", 40001, d);
  } catch (...) {
    // Only a failing send may escape the handler, and the in-memory sender
    // does not fail: anything caught here is a finding.
    abort();
  }
  for (const auto& e : f->emisor.Enviados()) {
    if (e.ip == "255.255.255.255") continue;  // the control loop's refresh
    if (e.ip != "192.0.2.7") abort();
    if (e.puerto != 40001) abort();  // every answer to the address and port that asked
    for (char c : e.texto)
      if (static_cast<unsigned char>(c) >= 0x80) abort();
  }
  f->emisor.Vaciar();
  // "dame_eventos=main" sends the whole log: keep it short so runs stay fast.
  if (++f->vueltas % 2000 == 0) {
    const std::string log = f->servicio->flog()->FicheroActual();
    if (!log.empty()) fs::resize_file(log, 0);
  }
  return 0;
}

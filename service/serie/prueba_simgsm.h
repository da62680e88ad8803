/*
 * Test fixture that forks the GSM modem simulator in a fresh temporary folder and waits for it to
 * print a line starting with "listo". It then builds the log, config, deployment, notifier and
 * context objects a TModem needs over that folder. Tests start modems on named ports and steer the
 * simulator by running its binary with --enviar against the control socket. They also read the
 * simulator's event log back. TearDown destroys the modems before terminating the child and
 * deleting the folder.
 */
#pragma once
// What the driver's and the pool's scenario tests share: the GSM modem
// simulator as a child process with its control socket and event log, a
// modem context over a scratch folder, and a call store that keeps the calls
// in memory with the moment each one was stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "service/funciones_datos/base_datos.h"
#include "service/funciones_datos/base_datos_memoria.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/funcionesred/emisor_memoria.h"
#include "service/serie/modem.h"
#include "tools/simgsm/registro_prueba.h"

namespace prueba_simgsm {

using TBaseDatosFalsa = TBaseDatosMemoria;

using ::LeerTodo;

class EscenarioSimgsm : public ::testing::Test {
 protected:
  // perfiles: "COM3=SIMCOM,COM4=WAVECOM"
  void Arrancar(const std::string& perfiles, const std::string& ini = "") {
    // mkdtemp rewrites the X's in place, which is why the template is a writable array.
    char plantilla[] = "/tmp/escenario_XXXXXX";
    carpeta_ = std::string(mkdtemp(plantilla)) + "/";
    mapa_ = carpeta_ + "serialcomm";
    socket_ = carpeta_ + "simgsm.sock";
    eventos_ = carpeta_ + "eventos.log";
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout becomes the pipe's write end, so the parent can read the readiness
      // line.
      dup2(tubo[1], 1);
      ::close(tubo[0]);
      execl(SIMGSM, SIMGSM, "--mapa", mapa_.c_str(), "--perfiles", perfiles.c_str(), "--control",
            socket_.c_str(), "--registro", eventos_.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit leaves the state the child inherited from the test
      // process untouched.
      _exit(127);
    }
    ::close(tubo[1]);
    FILE* f = fdopen(tubo[0], "r");
    char linea[8192];
    bool listo = false;
    while (!listo && fgets(linea, sizeof linea, f)) listo = std::string(linea).rfind("listo", 0) == 0;
    fclose(f);
    ASSERT_TRUE(listo);

    // x.ini is written only when text is given, but TAlmacenConfig is pointed at it either way.
    if (!ini.empty()) std::ofstream(carpeta_ + "x.ini") << ini;
    flog_ = std::make_unique<TFLog>("MAIN", carpeta_);
    config_ = std::make_unique<TAlmacenConfig>(carpeta_ + "x.ini", flog_.get(), [] { return std::string(); });
    despliegue_ = std::make_unique<TDespliegue>(carpeta_ + "d.ini", flog_.get());
    notificador_ = std::make_unique<TNotificador>(emisor_);
    // The context holds references to the objects built above. They are declared before ctx_, so
    // they are destroyed after it.
    ctx_ = std::make_unique<TContexto>(TContexto{RelojSistema(), *flog_, *config_, *despliegue_,
                                                 *notificador_, alertas_, carpeta_, mapa_, false});
  }
  void TearDown() override {
    // The modems go first, because they use the context and the simulator's ports.
    modems_.clear();
    if (pid_ > 0) {
      // waitpid reaps the terminated child, so no zombie outlives the test.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!carpeta_.empty()) std::filesystem::remove_all(carpeta_);
  }
  TModem& Modem(const std::string& puerto, TConfigModem cfg) {
    // Each modem gets its index in modems_ as its number and a callback returning a copy of cfg.
    // It is started before being returned.
    modems_.push_back(std::make_unique<TModem>(
        static_cast<int>(modems_.size()), puerto, *ctx_, bd_, [cfg] { return cfg; },
        std::make_unique<TPuertoTermios>(mapa_)));
    modems_.back()->ArrancarModem();
    return *modems_.back();
  }
  // A command succeeds when the reply starts with OK.
  bool Orden(const std::string& orden) { return Respuesta(orden).rfind("OK", 0) == 0; }
  // The control interface's reply line.
  std::string Respuesta(const std::string& orden) {
    const std::string c = std::string(SIMGSM) + " --enviar " + socket_ + " " + orden;
    std::string r;
    if (FILE* p = popen(c.c_str(), "r")) {
      char b[8192];
      while (fgets(b, sizeof b, p)) r += b;
      pclose(p);
    }
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
    return r;
  }
  // A field of "estado COMn": abierto, comandos, llamada ...
  std::string Campo(const std::string& puerto, const std::string& clave) {
    // Padding with spaces lets the search require a space before the key, so one key never matches
    // inside another. The value runs to the next space. For example, "abierto=1 comandos=4" with
    // "comandos" gives "4".
    const std::string e = " " + Respuesta("estado " + puerto) + " ";
    const auto p = e.find(" " + clave + "=");
    if (p == std::string::npos) return "";
    // Skips the leading space, the key and the '='.
    const auto ini = p + clave.size() + 2;
    return e.substr(ini, e.find(' ', ini) - ini);
  }
  std::string LogModem(const std::string& puerto) { return LogDe(carpeta_, puerto); }
  std::vector<TEvento> Eventos(const std::string& puerto) {
    std::vector<TEvento> r;
    for (auto& e : LeerEventos(eventos_))
      if (e.puerto == puerto) r.push_back(std::move(e));
    return r;
  }
  // Time of the first event of the port with that text at or after desde.
  Reloj::time_point Primero(const std::string& puerto, const std::string& evento,
                            Reloj::time_point desde = {}) {
    for (const auto& e : Eventos(puerto))
      if (e.evento == evento && e.t >= desde) return e.t;
    // A default time_point means no such event, which callers can compare against.
    return {};
  }
  static long long Ms(Reloj::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  std::string carpeta_, mapa_, socket_, eventos_;
  // -1 means no child, so TearDown skips the kill.
  pid_t pid_ = -1;
  std::unique_ptr<TFLog> flog_;
  std::unique_ptr<TAlmacenConfig> config_;
  std::unique_ptr<TDespliegue> despliegue_;
  TEmisorMemoria emisor_;
  std::unique_ptr<TNotificador> notificador_;
  TAlertasMemoria alertas_;
  std::unique_ptr<TContexto> ctx_;
  TBaseDatosFalsa bd_;
  // Declared last so they are destroyed first, before the store and context they use.
  std::vector<std::unique_ptr<TModem>> modems_;
};

}  // namespace prueba_simgsm

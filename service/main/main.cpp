// _OrbServNimbo: receives telephone calls on GSM modems and forwards a record
// of every call to the web platform. Without a switch it runs in the
// foreground (what systemd starts); --install and --uninstall manage the
// systemd unit.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/rutas.h"
#include "service/funciones/detectar_puertos.h"
#include "service/funciones/funciones.h"
#include "service/log/tflog.h"
#include "service/main/cableado.h"
#include "service/main/marco.h"
#include "service/main/servicio.h"

int main(int argc, char** argv) {
  const std::string exe = RutaEjecutable();
  if (argc > 1 && std::strcmp(argv[1], "--install") == 0) {
    const int r = InstalarServicio(exe);
    if (r == 0) {
      try {
        TFLog log("MAIN", TCarpetaLogs{CarpetasServicio(exe).logs});
        log.Add("SERVICIO INSTALADO");
        // Written as root: the day's file is handed to the service's
        // account, which appends to it when it starts.
        if (const passwd* cuenta = getpwnam(kUsuarioServicio))
          if (::chown(log.FicheroActual().c_str(), cuenta->pw_uid, cuenta->pw_gid) != 0)
            std::fprintf(stderr, "No se puede ceder %s a %s\n", log.FicheroActual().c_str(), kUsuarioServicio);
      } catch (const std::exception& e) {
        // Installed all the same: the installer is told why the line is missing.
        std::fprintf(stderr, "SERVICIO INSTALADO, pero no se puede escribir el log: %s\n", e.what());
      }
    }
    return r;
  }
  if (argc > 1 && std::strcmp(argv[1], "--uninstall") == 0) return DesinstalarServicio();
  if (argc > 1 && std::strcmp(argv[1], "--detectar-puertos") == 0) {
    // Proposes map entries; the installer reviews them and runs the lines.
    const std::string mapa = CarpetaMapaSerie();
    const auto propuestas = DetectarPuertos(mapa);
    if (propuestas.empty()) std::printf("# No hay puertos serie nuevos que añadir a %s\n", mapa.c_str());
    else std::printf("mkdir -p '%s'\n", mapa.c_str());
    for (const auto& p : propuestas)
      std::printf("ln -s '%s' '%s/%s'\n", p.destino.c_str(), mapa.c_str(), p.nombre.c_str());
    // ModemManager would probe the modems (open them, send its own AT
    // commands): the rules keep it off every device of the map, old and new.
    std::vector<std::string> destinos = DestinosMapa(mapa);
    for (const auto& p : propuestas) destinos.push_back(p.destino);
    const std::string reglas = ReglasModemManager(destinos);
    if (!reglas.empty()) {
      std::printf("cat > '%s' <<'FIN'\n%sFIN\n", kReglasUdevModemManager, reglas.c_str());
      std::printf("udevadm control --reload-rules && udevadm trigger --subsystem-match=tty || true\n");
    }
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--reglas-udev") == 0) {
    // The rules for the map as it is (the package's scripts write them).
    std::fputs(ReglasModemManager(DestinosMapa(CarpetaMapaSerie())).c_str(), stdout);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "Uso: %s [--install | --uninstall | --detectar-puertos | --reglas-udev]\n", argv[0]);
    return 2;
  }

  // Block the stop signals before any thread exists, so that only the
  // framework's signal thread receives them.
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGTERM);
  sigaddset(&senales, SIGINT);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TColaPrincipal cola;
  int estado;
  {
    TOrbServNimbo servicio(EntornoProduccion(exe, cola));
    estado = EjecutarServicio(servicio, cola);
  }
  return estado;
}

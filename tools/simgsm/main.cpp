// simgsm: GSM modems on pseudo-terminals for the tests, the benchmarks and
// the demo. See README.md.
#include <cstdio>
#include <string>
#include <vector>

#include "opciones.h"
#include "simulador.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  simgsm::TOpciones opciones;
  std::string error;
  if (!simgsm::LeerOpciones(args, opciones, error)) {
    std::fprintf(stderr, "simgsm: %s\n%s", error.c_str(), simgsm::TextoAyuda().c_str());
    return 2;
  }
  if (opciones.ayuda) {
    std::printf("%s", simgsm::TextoAyuda().c_str());
    return 0;
  }
  if (opciones.enviar) {
    std::string respuesta = simgsm::EnviarOrden(opciones.control, opciones.orden);
    std::printf("%s\n", respuesta.c_str());
    return respuesta.rfind("OK", 0) == 0 ? 0 : 1;
  }
  simgsm::TSimulador simulador(opciones);
  if (!simulador.Iniciar(error)) {
    std::fprintf(stderr, "simgsm: %s\n", error.c_str());
    return 1;
  }
  // One line per port and then "listo": scripts may wait for the last one.
  std::printf("%s\n", simulador.ProcesarOrden("puertos").c_str() + 3);
  std::printf("listo\n");
  std::fflush(stdout);
  return simulador.Ejecutar();
}

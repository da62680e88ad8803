/*
 * Keeps the modems the service drives, one per serial port found in the port map, and serves both
 * the control thread and the datagram thread. cerrojo_cambios_ lets only one of connect,
 * disconnect or destruction change the pool at a time. cerrojo_lista_ guards only the vector and
 * is held just for brief reads and writes of it. Readers walk a copy taken by Copia, so a modem
 * they reach stays alive while a disconnect drops it from the list. A modem's number is its index
 * in the list, and an empty entry marks a slot whose modem failed to start or has been destroyed.
 */
#include "service/hilo_control/pool_modems.h"

#include <fstream>
#include <sstream>

#include "common/texto.h"
#include "service/funciones/funciones.h"

// ctx and bd are captured by reference, so both must outlive every call of the returned factory;
// config_modem is copied into each modem, which reads the current settings through it.
TFabricaModems FabricaModemsSerie(TContexto& ctx, TBaseDatos& bd,
                                  std::function<TConfigModem()> config_modem) {
  return [&ctx, &bd, config_modem](int numero, const std::string& puerto) {
    return std::make_unique<TModem>(numero, puerto, ctx, bd, config_modem,
                                    std::make_unique<TPuertoTermios>(ctx.carpeta_mapa));
  };
}

TPoolModems::TPoolModems(TContexto& ctx, TFabricaModems fabrica)
    : ctx_(ctx), fabrica_(std::move(fabrica)) {}

// Taking cerrojo_cambios_ waits for any connect or disconnect in progress, and swapping the list
// out lets the modems be released outside cerrojo_lista_.
TPoolModems::~TPoolModems() {
  std::lock_guard<std::mutex> c(cerrojo_cambios_);
  std::vector<TEntrada> fuera;
  {
    std::lock_guard<std::mutex> l(cerrojo_lista_);
    fuera.swap(modems_);
  }
  // Last index first, as the pool stops them.
  while (!fuera.empty()) fuera.pop_back();
}

// The pool goes on whether or not its lines can be written.
void TPoolModems::Log(const std::string& texto) { ctx_.flog.AddSeguro(texto); }

std::vector<TPoolModems::TEntrada> TPoolModems::Copia() {
  std::lock_guard<std::mutex> l(cerrojo_lista_);
  return modems_;
}

bool TPoolModems::Vacio() {
  std::lock_guard<std::mutex> l(cerrojo_lista_);
  return modems_.empty();
}

int TPoolModems::Longitud() {
  std::lock_guard<std::mutex> l(cerrojo_lista_);
  return static_cast<int>(modems_.size());
}

void TPoolModems::ConectarModems() {
  std::lock_guard<std::mutex> c(cerrojo_cambios_);
  std::vector<std::string> excluidos;
  std::vector<std::string> puertos;
  ctx_.config.LeerPuertosExcluir(excluidos);
  std::vector<std::string> no_validos;
  ListaPuertosSerie(puertos, ctx_.carpeta_mapa, &no_validos);
  for (const auto& n : no_validos)
    Log("Entrada no válida en el mapa de puertos serie: " + ctx_.carpeta_mapa + "/" + n +
        " (el nombre debe ser COM y un número, y llevar a un puerto serie)");
  if (puertos.empty()) {
    Log("No hay modems conectados");
    return;
  }
  for (const auto& puerto : puertos) {
    const std::string mayus = MayusculasAZ(puerto);
    bool excluido = false;
    // Exclusion ignores case: an excluded "com3" matches the port COM3.
    for (const auto& e : excluidos) excluido = excluido || MayusculasAZ(e) == mayus;
    if (excluido) {
      Log("El puerto " + puerto + " está en la lista de excluidos");
      ctx_.reloj.Dormir(milliseconds(10));
      continue;
    }
    Log("Creando modem en " + puerto + "...");
    int n = 0;
    {
      // The slot is reserved before the modem is built, so n is its final number; building and
      // starting run without the list lock, and readers see an empty entry meanwhile. With COM1
      // and COM2 on an empty pool, they get numbers 0 and 1.
      std::lock_guard<std::mutex> l(cerrojo_lista_);
      modems_.emplace_back();
      n = static_cast<int>(modems_.size()) - 1;
    }
    try {
      TEntrada m(fabrica_(n, puerto));
      m->ArrancarModem();
      {
        std::lock_guard<std::mutex> l(cerrojo_lista_);
        modems_[static_cast<size_t>(n)] = m;
      }
      Log("Modem iniciado " + std::to_string(n) + " - " + puerto);
    } catch (...) {
      // The grown entry stays empty; the error reaches the caller.
      ctx_.reloj.Dormir(milliseconds(10));
      // Ports after this one are not tried in this call.
      throw;
    }
    ctx_.reloj.Dormir(milliseconds(10));
  }
}

void TPoolModems::DesconectarModems() {
  try {
    std::lock_guard<std::mutex> c(cerrojo_cambios_);
    std::vector<TEntrada> copia = Copia();
    if (copia.empty()) return;
    bool todos = true;
    for (int i = static_cast<int>(copia.size()) - 1; i >= 0; --i) {
      TEntrada m = copia[static_cast<size_t>(i)];
      if (!m) continue;
      std::string puerto;
      try {
        puerto = m->puerto();
        if (!m->parando()) {
          Log("Parando modem " + std::to_string(i) + " - " + puerto);
          m->PararModem();
        }
        // A state of zero or below counts as stopped.
        if (m->EstadoModem() <= 0) {
          try {
            Log("Modem parado " + std::to_string(i) + " - " + puerto);
            {
              std::lock_guard<std::mutex> l(cerrojo_lista_);
              modems_[static_cast<size_t>(i)].reset();
            }
            // The modem stops its thread before it closes its port. Should a
            // walk on the datagram thread still hold it, the walk destroys
            // it when it lets go.
            copia[static_cast<size_t>(i)].reset();
            m.reset();
            Log("Modem destruido " + std::to_string(i) + " - " + puerto);
          } catch (const std::exception& e) {
            Log("Error en DesconectarModems ->modems[i].Free para terminal " + std::to_string(i) +
                " - " + puerto + ":\r" + e.what());
          }
        } else {
          todos = false;
        }
      } catch (const std::exception& e) {
        Log("Error en DesconectarModems para terminal " + std::to_string(i) + " - " + puerto +
            ":\r" + e.what());
      }
    }
    // The whole list, empty slots included, is cleared only when no modem was left running.
    if (todos) {
      try {
        std::lock_guard<std::mutex> l(cerrojo_lista_);
        modems_.clear();
      } catch (const std::exception& e) {
        Log(std::string("Error en DesconectarModems.Destrucción:\r") + e.what());
      }
      Log("Modems destruidos");
    }
  } catch (const std::exception& e) {
    Log(std::string("Error en DesconectarModems: ") + e.what());
  }
}

void TPoolModems::ResetearModem(const std::string& puerto) {
  const std::string buscado = MayusculasAZ(puerto);
  for (const auto& m : Copia()) {
    // Matching ignores case here, while GrabarNumeroSIM and NotificarEventosModem compare ports
    // exactly; every matching modem is reset.
    if (!m || MayusculasAZ(m->puerto()) != buscado) continue;
    try {
      m->ResetearDTR(true);
    } catch (const std::exception& e) {
      Log("Error en ResetearModem para " + puerto + ": " + e.what());
    }
  }
}

void TPoolModems::GrabarNumeroSIM(const std::string& puerto, const std::string& numero) {
  for (const auto& m : Copia()) {
    if (!m || m->puerto() != puerto) continue;
    try {
      m->CambiarNumPropio(numero);
    } catch (const std::exception& e) {
      Log("Error en GrabarNumeroSIM para " + puerto + ": " + e.what());
    }
  }
}

void TPoolModems::NotificarEstadoCliente(const std::string& ip, uint16_t puerto,
                                         const std::string& ruta_datos,
                                         const std::string& codinst) {
  // The monitor first gets the data path and installation code under tag 0. Then, under tag 1 and
  // the modem's port, it gets each modem's SIM number prefixed with "=" when one is known,
  // followed by its status message.
  ctx_.notificador.NotificarCliente(ip, puerto, "0", "ruta_datos", ruta_datos);
  ctx_.notificador.NotificarCliente(ip, puerto, "0", "codinst", codinst);
  for (const auto& m : Copia()) {
    if (!m) continue;
    try {
      const std::string numero = m->LeerNumeroSIM_Public();
      if (!numero.empty()) ctx_.notificador.NotificarCliente(ip, puerto, "1", m->puerto(), "=" + numero);
      ctx_.notificador.NotificarCliente(ip, puerto, "1", m->puerto(), m->MensajeEstado());
    } catch (const std::exception& e) {
      // One modem that cannot be reported does not keep the others from it.
      Log("Error al notificar el estado de " + m->puerto() + ": " + e.what());
    }
  }
}

void TPoolModems::NotificarEventosModem(const std::string& ip, uint16_t puerto,
                                        const std::string& puertomodem) {
  for (const auto& m : Copia()) {
    if (!m || m->puerto() != puertomodem) continue;
    const std::string fichero = m->FicheroActual();
    if (fichero.empty()) continue;
    // An unreadable file throws to the caller and ends the walk, whereas a modem with no current
    // file is skipped.
    if (!std::ifstream(fichero, std::ios::binary)) throw std::runtime_error("no se puede leer " + fichero);
    ctx_.notificador.EnviarEventos(fichero, ip, puerto, ctx_.reloj);
  }
}

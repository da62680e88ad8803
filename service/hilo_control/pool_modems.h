#pragma once
// The modem pool: one running modem per serial port that is not excluded,
// shared by the control thread (connect, disconnect) and the datagram
// handler (all operations).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/hilo_control/hilo_control.h"
#include "service/nucleo/contexto.h"
#include "service/serie/modem.h"

// Builds the modem for a port (number = its index in the pool). Tests put
// fakes behind it.
using TFabricaModems =
    std::function<std::unique_ptr<TModemBase>(int numero, const std::string& puerto)>;

// Real modems: TModem over termios, ports reached through ctx.carpeta_mapa.
TFabricaModems FabricaModemsSerie(TContexto& ctx, TBaseDatos& bd,
                                  std::function<TConfigModem()> config_modem);

class TPoolModems final : public TPoolBase {
 public:
  TPoolModems(TContexto& ctx, TFabricaModems fabrica);
  ~TPoolModems() override;  // destroys the modems still held (each stops its thread first)

  bool Vacio() override;
  int Longitud();
  // Appends one started modem per non-excluded port. Errors reach the caller.
  void ConectarModems() override;
  // Asks every modem to stop and destroys those already stopped; the pool is
  // emptied when all were. Never fails.
  void DesconectarModems() override;
  void ResetearModem(const std::string& puerto) override;
  void GrabarNumeroSIM(const std::string& puerto, const std::string& numero) override;
  void NotificarEstadoCliente(const std::string& ip, uint16_t puerto, const std::string& ruta_datos,
                              const std::string& codinst) override;
  void NotificarEventosModem(const std::string& ip, uint16_t puerto,
                             const std::string& puertomodem) override;

 private:
  using TEntrada = std::shared_ptr<TModemBase>;
  // A copy of the entries: walkers use the modems without holding the list,
  // and a modem taken out meanwhile lives until the walk lets go of it.
  std::vector<TEntrada> Copia();
  void Log(const std::string& texto);

  TContexto& ctx_;
  TFabricaModems fabrica_;
  // cerrojo_cambios_ serialises the operations that resize the pool or
  // destroy modems (connect, disconnect, destruction), so that the control
  // thread and the datagram thread never resize it at once.
  std::mutex cerrojo_cambios_;
  // cerrojo_lista_ guards modems_ itself; it is held only to read or change
  // the vector, never while calling into a modem.
  std::mutex cerrojo_lista_;
  std::vector<TEntrada> modems_;  // index = the modem's number; empty entries are holes
};

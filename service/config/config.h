#pragma once
// The service's settings file (_OrbServNimbo.ini beside the executable):
// sections general, modem and envio. No settings object lives in memory:
// every reader and writer opens the file, so changes made by hand or by a
// monitor take effect at the next read. Readers that find a key missing
// write it with its default.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/config/fichero_ini.h"

class TFLog;

struct TConfigModem {
  int max_intentos_conexion = 0;
  int comm_baudios = 0;
  int intervalo_aut = 0;
  int retardo_at = 0;
  int plazo_sms = 0;
  bool check_no_creg = false;
  bool check_control_cobertura = false;
  int mincobertura = 0;
  int minutos_cobertura = 0;
  bool Check_reconex = false;
  bool check_nodesvios = false;
  bool Check_descolgar = false;
  bool check_sim = false;
  int segundos_sim = 0;
  bool Check_rx_mensajes = false;
  bool debug = false;
  int retardo_colgar = 0;

  bool operator==(const TConfigModem&) const = default;
};

// The values a missing key reads as.
TConfigModem ConfigModemPorDefecto();

class TAlmacenConfig {
 public:
  // ruta: the settings file. flog: where the writers report their errors.
  // version: the running service's version text (for LeerVersionAnterior).
  TAlmacenConfig(std::string ruta, TFLog* flog, std::function<std::string()> version);

  const std::string& ruta() const { return ini_.ruta(); }

  std::string LeerNSerie() const;
  void GrabarNSerie(const std::string& valor) const;
  std::string LeerEmailAlertas() const;
  void GrabarEmailAlertas(const std::string& valor) const;
  bool LeerRevisarBBDD() const;
  std::string LeerVersionAnterior() const;
  void LeerConfigModem(TConfigModem& c) const;
  void LeerPuertosExcluir(std::vector<std::string>& lista) const;
  void GrabarPuertosExcluir(const std::string& valor) const;
  int LeerMaxIntentos() const;
  void GrabarMaxIntentos(int valor) const;
  // Uploads to the platform run side by side, each on its own kept-open
  // connection: 1 to kMaxEnviosSimultaneos, kEnviosSimultaneos when missing
  // or not a number in range.
  int LeerEnviosSimultaneos() const;
  static constexpr int kEnviosSimultaneos = 8;
  static constexpr int kMaxEnviosSimultaneos = 16;

  // The exclusion list as the comma-separated text sent to monitors.
  static std::string TextoListaComas(const std::vector<std::string>& lista);

 private:
  void Grabar(const char* rutina, const char* seccion, const char* clave,
              const std::string& valor) const;
  // comm_baudios, or `defecto` (logged once per bad value) when it is not a
  // positive number.
  int LeerBaudios(int defecto) const;

  TFicheroIni ini_;
  TFLog* flog_;
  std::function<std::string()> version_;
  mutable std::mutex cerrojo_avisos_;  // guards baudios_avisado_
  mutable std::optional<std::string> baudios_avisado_;  // the bad comm_baudios already logged
};

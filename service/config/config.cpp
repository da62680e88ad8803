/*
 * Reads and writes the service's settings through TFicheroIni, going to the file on every call
 * with nothing cached. Readers fall back to ConfigModemPorDefecto or fixed defaults, and they
 * write missing keys back, so the file fills itself in. Writers log their failures through TFLog
 * instead of raising. The only state kept between calls is the last bad comm_baudios text, guarded
 * by a mutex, so that a bad value read at every pass is logged once.
 */
#include "service/config/config.h"

#include "common/texto.h"
#include "service/log/tflog.h"

// LeerConfigModem reads each modem key against its value here and writes these values into a new
// section.
TConfigModem ConfigModemPorDefecto() {
  TConfigModem c;
  c.max_intentos_conexion = 5;
  c.comm_baudios = 115200;
  c.intervalo_aut = 750;
  c.retardo_at = 550;
  c.plazo_sms = 16;
  c.check_no_creg = false;
  c.check_control_cobertura = false;
  c.mincobertura = 5;
  c.minutos_cobertura = 4;
  c.Check_reconex = true;
  c.check_nodesvios = true;
  c.Check_descolgar = false;
  c.check_sim = true;
  c.segundos_sim = 180;
  c.Check_rx_mensajes = false;
  c.debug = false;
  c.retardo_colgar = 0;
  return c;
}

TAlmacenConfig::TAlmacenConfig(std::string ruta, TFLog* flog,
                               std::function<std::string()> version)
    : ini_(std::move(ruta)), flog_(flog), version_(std::move(version)) {}

std::string TAlmacenConfig::LeerNSerie() const {
  const std::string v = ini_.LeerOEscribir("general", "nserie", "");
  // Only a serial of exactly four characters is kept; any other length, a missing key included,
  // reads as empty.
  return LongitudCaracteres(v) == 4 ? MinusculasAZ(v) : std::string();
}

std::string TAlmacenConfig::LeerEmailAlertas() const {
  return ini_.LeerOEscribir("general", "email", "");
}

bool TAlmacenConfig::LeerRevisarBBDD() const {
  const bool v = ini_.LeerBool("general", "revisar_bbdd", false);
  // The flag is reset to 0 right after reading, so one request to check the database acts on a
  // single read.
  ini_.Escribir("general", "revisar_bbdd", "0");
  return v;
}

std::string TAlmacenConfig::LeerVersionAnterior() const {
  const std::string anterior = ini_.Leer("general", "version").value_or("");
  // The running version is stored after the old one is taken. The first call after a change of
  // version returns the previous one, and later calls return the running one. With no version_
  // callable, an empty text is stored.
  ini_.Escribir("general", "version", version_ ? version_() : std::string());
  return anterior;
}

void TAlmacenConfig::LeerConfigModem(TConfigModem& c) const {
  const TConfigModem d = ConfigModemPorDefecto();
  const char* m = "modem";
  c.debug = ini_.LeerBool(m, "debug", d.debug);
  c.check_sim = ini_.LeerBool(m, "check_sim", d.check_sim);
  c.max_intentos_conexion = ini_.LeerEntero(m, "max_intentos_conexion", d.max_intentos_conexion);
  c.comm_baudios = LeerBaudios(d.comm_baudios);
  c.intervalo_aut = ini_.LeerEntero(m, "intervalo_aut", d.intervalo_aut);
  c.retardo_at = ini_.LeerEntero(m, "retardo_at", d.retardo_at);
  c.plazo_sms = ini_.LeerEntero(m, "plazo_sms", d.plazo_sms);
  c.check_control_cobertura = ini_.LeerBool(m, "check_control_cobertura", d.check_control_cobertura);
  c.mincobertura = ini_.LeerEntero(m, "mincobertura", d.mincobertura);
  c.minutos_cobertura = ini_.LeerEntero(m, "minutos_cobertura", d.minutos_cobertura);
  c.check_no_creg = ini_.LeerBool(m, "check_no_creg", d.check_no_creg);
  c.Check_reconex = ini_.LeerBool(m, "Check_reconex", d.Check_reconex);
  c.Check_rx_mensajes = ini_.LeerBool(m, "Check_rx_mensajes", d.Check_rx_mensajes);
  c.check_nodesvios = ini_.LeerBool(m, "check_nodesvios", d.check_nodesvios);
  c.Check_descolgar = ini_.LeerBool(m, "Check_descolgar", d.Check_descolgar);
  c.segundos_sim = ini_.LeerEntero(m, "segundos_sim", d.segundos_sim);
  c.retardo_colgar = ini_.LeerEntero(m, "retardo_colgar", d.retardo_colgar);

  const auto b = [](bool v) { return std::string(v ? "1" : "0"); };
  const auto i = [](int v) { return std::to_string(v); };
  if (!ini_.Leer(m, "debug")) {
    // A section from an older version, or none at all: write the whole set
    // (keys that were present are rewritten with their own values).
    ini_.Escribir(m, "debug", b(c.debug));
    ini_.Escribir(m, "check_sim", b(c.check_sim));
    ini_.Escribir(m, "max_intentos_conexion", i(c.max_intentos_conexion));
    ini_.Escribir(m, "comm_baudios", i(c.comm_baudios));
    ini_.Escribir(m, "intervalo_aut", i(c.intervalo_aut));
    ini_.Escribir(m, "retardo_at", i(c.retardo_at));
    ini_.Escribir(m, "plazo_sms", i(c.plazo_sms));
    ini_.Escribir(m, "check_control_cobertura", b(c.check_control_cobertura));
    ini_.Escribir(m, "mincobertura", i(c.mincobertura));
    ini_.Escribir(m, "minutos_cobertura", i(c.minutos_cobertura));
    ini_.Escribir(m, "check_no_creg", b(c.check_no_creg));
    ini_.Escribir(m, "Check_reconex", b(c.Check_reconex));
    ini_.Escribir(m, "Check_rx_mensajes", b(c.Check_rx_mensajes));
    ini_.Escribir(m, "check_nodesvios", b(c.check_nodesvios));
    ini_.Escribir(m, "Check_descolgar", b(c.Check_descolgar));
    ini_.Escribir(m, "segundos_sim", i(c.segundos_sim));
  }
  // retardo_colgar is outside the set written above, so a section that has debug but lacks this
  // key still gets it.
  if (!ini_.Leer(m, "retardo_colgar")) ini_.Escribir(m, "retardo_colgar", i(c.retardo_colgar));
}

int TAlmacenConfig::LeerBaudios(int defecto) const {
  const auto v = ini_.Leer("modem", "comm_baudios");
  int r = defecto;
  // A rate is a positive number; anything else would keep every port from
  // opening. The settings are read at every pass: one line per bad value.
  if (v && (!::LeerEntero(Recortar(*v), r) || r <= 0)) {
    r = defecto;
    std::lock_guard<std::mutex> l(cerrojo_avisos_);
    // A bad text equal to the last one is not logged again, and a valid or missing key clears the
    // memory. For example, reading "abc", "abc", "0" gives two lines.
    if (baudios_avisado_ != *v && flog_) {
      // A log that cannot be written must not stop the settings from being read.
      flog_->AddSeguro("Valor no válido en la clave comm_baudios de la sección modem: \"" + *v +
                       "\". Se usa " + std::to_string(defecto));
    }
    baudios_avisado_ = *v;
  } else {
    std::lock_guard<std::mutex> l(cerrojo_avisos_);
    baudios_avisado_.reset();
  }
  return r;
}

void TAlmacenConfig::LeerPuertosExcluir(std::vector<std::string>& lista) const {
  lista.clear();
  const auto v = ini_.Leer("modem", "puertos_excluir");
  const std::string texto = v.value_or("");
  // ';' and ',' both separate items, and each item is trimmed and upper-cased. A key that is
  // present but empty gives an empty list and is left as it is. A missing key gives an empty list
  // on this call and is written as COM1, so the next read gives {COM1}.
  if (!texto.empty()) {
    std::string t = texto;
    for (char& c : t)
      if (c == ';') c = ',';
    for (const std::string& item : Partir(t, ',')) lista.push_back(Recortar(MayusculasAZ(item)));
  }
  if (!v) ini_.Escribir("modem", "puertos_excluir", "COM1");
}

int TAlmacenConfig::LeerMaxIntentos() const {
  if (!ini_.Leer("envio", "max_intentos")) ini_.Escribir("envio", "max_intentos", "10");
  const int v = ini_.LeerEntero("envio", "max_intentos", 10);
  // A zero, negative or unreadable value also reads as 10.
  return v > 0 ? v : 10;
}

int TAlmacenConfig::LeerEnviosSimultaneos() const {
  if (!ini_.Leer("envio", "envios_simultaneos"))
    ini_.Escribir("envio", "envios_simultaneos", std::to_string(kEnviosSimultaneos));
  const int v = ini_.LeerEntero("envio", "envios_simultaneos", kEnviosSimultaneos);
  // Values outside 1..16, for example 0 or 20, read as 8.
  return v >= 1 && v <= kMaxEnviosSimultaneos ? v : kEnviosSimultaneos;
}

void TAlmacenConfig::Grabar(const char* rutina, const char* seccion, const char* clave,
                            const std::string& valor) const {
  // Write errors end here, logged with the routine's name, or dropped when there is no log, so no
  // Grabar* call raises them.
  try {
    ini_.Escribir(seccion, clave, valor);
  } catch (const std::exception& e) {
    if (flog_) flog_->AddSeguro(std::string("Error en ") + rutina + ": " + e.what());
  }
}

void TAlmacenConfig::GrabarNSerie(const std::string& valor) const {
  Grabar("GrabarNSerie", "general", "nserie", valor);
}
void TAlmacenConfig::GrabarEmailAlertas(const std::string& valor) const {
  Grabar("GrabarEmailAlertas", "general", "email", valor);
}
void TAlmacenConfig::GrabarPuertosExcluir(const std::string& valor) const {
  Grabar("GrabarPuertosExcluir", "modem", "puertos_excluir", valor);
}
void TAlmacenConfig::GrabarMaxIntentos(int valor) const {
  Grabar("GrabarMaxIntentos", "envio", "max_intentos", std::to_string(valor));
}

// Items are joined with bare commas. An item holding a blank, comma or double quote is quoted with
// its inner quotes doubled, so {COM1, a b, x"y} gives COM1,"a b","x""y".
std::string TAlmacenConfig::TextoListaComas(const std::vector<std::string>& lista) {
  std::string r;
  for (size_t k = 0; k < lista.size(); ++k) {
    const std::string& item = lista[k];
    if (k) r += ',';
    if (item.find_first_of(" ,\"") != std::string::npos) {
      std::string q = "\"";
      for (char c : item) {
        if (c == '"') q += '"';
        q += c;
      }
      r += q + "\"";
    } else {
      r += item;
    }
  }
  return r;
}

/*
 * Keeps the process's figures in one TFoto guarded by a mutex, and turns copies of it into text.
 * Each recording method takes the lock, changes f_ and bumps generacion only when something
 * actually changed, so Generacion() lets a reader skip unchanged states. Foto() returns a whole
 * copy under the same lock. TextoPrometheus and LineaEstado then work on that copy alone, with no
 * lock held, building the exposition text and the status line. Histogram buckets are stored one by
 * one and made cumulative only when written.
 */
#include "service/metricas/metricas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/fechas.h"

using namespace std::chrono;

// Anotar picks its bounds by N alone, and the two explicit instantiations at the end of the file
// would clash if both sizes matched, so the two bucket arrays must keep different lengths.
static_assert(kCubosLlamada.size() != kCubosAceptacion.size(), "each histogram knows its buckets by size");

template <size_t N>
void TMetricas::THistograma<N>::Anotar(double segundos) {
  // The negated comparison treats NaN like a negative value: -4 s is recorded as 0 and lands in
  // the first bucket.
  if (!(segundos >= 0)) segundos = 0;  // a clock set back, or NaN
  const double* limites = nullptr;
  if constexpr (N == kCubosLlamada.size())
    limites = kCubosLlamada.data();
  else
    limites = kCubosAceptacion.data();
  // The first bound not below the value takes it, so 0.26 s skips 0.25 and lands in 0.5. A value
  // above the last bound, such as 61 s for kCubosLlamada, fills no bucket but still counts in
  // cuenta, which becomes the +Inf bucket when written.
  for (size_t i = 0; i < N; ++i) {
    if (segundos <= limites[i]) {
      ++cubos[i];
      break;
    }
  }
  ++cuenta;
  suma += segundos;
}

TMetricas& Metricas() {
  // Function-local static: built once, on first use, even when several threads call at the same
  // time.
  static TMetricas m;
  return m;
}

bool EstadoConectado(int estado) {
  // Waiting, in a call, reading messages, or with low signal: the terminal
  // answers and takes calls.
  return estado == 2 || estado == 3 || estado == 6 || estado == 7;
}

void TMetricas::Iniciar(TInstante ahora, const std::string& version) {
  std::lock_guard<std::mutex> l(cerrojo_);
  f_.inicio = ahora;
  f_.version = version;
  ++f_.generacion;
}

void TMetricas::LlamadaRecibida(const std::string& puerto, const std::string& terminal, TInstante ahora) {
  // The day number does not need f_, so it is worked out before taking the lock, which keeps the
  // locked part short.
  const int32_t dia = NumeroDia(ahora);
  std::lock_guard<std::mutex> l(cerrojo_);
  ++f_.llamadas[{puerto, terminal}];
  // A call on a new day restarts the daily count, so llamadas_dia counts only the calls of day
  // f_.dia; LineaEstado shows 0 when that day is not today.
  if (dia != f_.dia) {
    f_.dia = dia;
    f_.llamadas_dia = 0;
  }
  ++f_.llamadas_dia;
  ++f_.generacion;
}

void TMetricas::Colgada(double s) {
  std::lock_guard<std::mutex> l(cerrojo_);
  f_.hasta_colgar.Anotar(s);
  ++f_.generacion;
}

void TMetricas::Guardada(double s) {
  std::lock_guard<std::mutex> l(cerrojo_);
  f_.hasta_guardar.Anotar(s);
  ++f_.generacion;
}

void TMetricas::Aceptada(double s, TInstante ahora) {
  std::lock_guard<std::mutex> l(cerrojo_);
  f_.hasta_aceptar.Anotar(s);
  // Any acceptance ends a run of failures and records its instant, which LineaEstado and the
  // ultima_aceptacion gauge read.
  f_.ultima_aceptacion = ahora;
  f_.fallando_desde = {};
  f_.algun_envio = true;
  ++f_.generacion;
}

void TMetricas::FalloEnvio(TFalloPlataforma tipo, TInstante ahora) {
  std::lock_guard<std::mutex> l(cerrojo_);
  ++f_.fallos[static_cast<size_t>(tipo)];
  // Only the first failure of a run sets fallando_desde; later failures leave it, so the status
  // line tells when the run began. Aceptada or Pendientes(0) clear it.
  if (f_.fallando_desde == TInstante{}) f_.fallando_desde = ahora;
  f_.algun_envio = true;
  ++f_.generacion;
}

void TMetricas::IntentosAgotados() {
  std::lock_guard<std::mutex> l(cerrojo_);
  ++f_.intentos_agotados;
  ++f_.generacion;
}

void TMetricas::Pendientes(int64_t registros) {
  std::lock_guard<std::mutex> l(cerrojo_);
  // Nothing waits: no upload is failing, whatever the last one did (a
  // record refused until its attempts ran out is not a platform down).
  const bool sin_fallo = registros == 0 && f_.fallando_desde != TInstante{};
  // Returns without a new generation when the count is unchanged and no failure run needs
  // clearing, so Pendientes(-1) on a fresh snapshot changes nothing.
  if (f_.pendientes == registros && !sin_fallo) return;
  f_.pendientes = registros;
  if (sin_fallo) f_.fallando_desde = {};
  ++f_.generacion;
}

void TMetricas::AlertaEnviada() {
  std::lock_guard<std::mutex> l(cerrojo_);
  ++f_.alertas_enviadas;
  ++f_.generacion;
}

void TMetricas::AlertaPerdida(TAlertaPerdida motivo) {
  std::lock_guard<std::mutex> l(cerrojo_);
  ++f_.alertas_perdidas[static_cast<size_t>(motivo)];
  ++f_.generacion;
}

void TMetricas::LineasDiario(int64_t lineas) {
  std::lock_guard<std::mutex> l(cerrojo_);
  // An unchanged count gives no new generation.
  if (f_.lineas_diario == lineas) return;
  f_.lineas_diario = lineas;
  ++f_.generacion;
}

void TMetricas::Puerto(const std::string& puerto, const TPuerto& p) {
  std::lock_guard<std::mutex> l(cerrojo_);
  // try_emplace copies p only when the port is new. An existing entry is overwritten only when one
  // of its four fields differs, so a modem's repeated identical ticks leave generacion alone.
  auto [it, nuevo] = f_.puertos.try_emplace(puerto, p);
  if (!nuevo) {
    TPuerto& a = it->second;
    if (a.estado == p.estado && a.cobertura == p.cobertura && a.sim == p.sim && a.conectado == p.conectado)
      return;
    a = p;
  }
  ++f_.generacion;
}

void TMetricas::QuitarPuerto(const std::string& puerto) {
  std::lock_guard<std::mutex> l(cerrojo_);
  // Removing an unknown port is a no-op and leaves generacion as it was.
  if (f_.puertos.erase(puerto) > 0) ++f_.generacion;
}

TMetricas::TFoto TMetricas::Foto() const {
  std::lock_guard<std::mutex> l(cerrojo_);
  // Returns the whole snapshot by value while the lock is held, so callers format a consistent
  // state without holding cerrojo_.
  return f_;
}

uint64_t TMetricas::Generacion() const {
  std::lock_guard<std::mutex> l(cerrojo_);
  return f_.generacion;
}

void TMetricas::Reiniciar() {
  std::lock_guard<std::mutex> l(cerrojo_);
  // The generation is carried over and raised rather than reset to zero. A publisher comparing it
  // with the last one it saw therefore still sees a change after a reset.
  const uint64_t g = f_.generacion;
  f_ = TFoto{};
  f_.generacion = g + 1;
}

namespace {

// Put in front of every metric name TEscritor writes.
constexpr const char* kPrefijo = "orbservnimbo_";

std::string Numero(double v) {
  // Infinities get the spellings the exposition format uses. %.10g keeps ten significant digits:
  // 0.21 prints as 0.21 and 7204.5 as 7204.5.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

std::string Numero(uint64_t v) { return std::to_string(v); }
std::string Numero(int64_t v) { return std::to_string(v); }

// Seconds since the clock's epoch, as a double; a zero TInstante gives 0.
double Segundos(TInstante t) {
  return duration_cast<duration<double>>(t.time_since_epoch()).count();
}

// A label's value: backslash, double quote and line break escaped.
std::string Etiqueta(const std::string& v) {
  std::string r;
  // Any other byte, including each byte of a UTF-8 character, is copied unchanged.
  for (const char c : v) {
    if (c == '\\') r += "\\\\";
    else if (c == '"') r += "\\\"";
    else if (c == '\n') r += "\\n";
    else r += c;
  }
  return r;
}

// Appends exposition text to one string. Cabecera writes the HELP and TYPE lines of a family,
// Valor writes one sample line, and Histograma writes a whole histogram family.
class TEscritor {
 public:
  void Cabecera(const std::string& nombre, const char* tipo, const char* ayuda) {
    t_ += "# HELP ";
    t_ += kPrefijo + nombre + " " + ayuda + "\n";
    t_ += "# TYPE ";
    t_ += kPrefijo + nombre + " " + tipo + "\n";
  }
  void Valor(const std::string& nombre, const std::string& etiquetas, const std::string& valor) {
    t_ += kPrefijo + nombre;
    // An empty label set writes the bare name, without braces.
    if (!etiquetas.empty()) t_ += "{" + etiquetas + "}";
    t_ += " " + valor + "\n";
  }
  template <size_t N>
  void Histograma(const std::string& nombre, const char* ayuda, const TMetricas::THistograma<N>& h,
                  const std::array<double, N>& limites) {
    Cabecera(nombre, "histogram", ayuda);
    // Running total. With one value of 4.5 s against kCubosAceptacion, buckets le=1 and le=2 show
    // 0, and every bucket from le=5 up shows 1.
    uint64_t acumulado = 0;
    for (size_t i = 0; i < N; ++i) {
      acumulado += h.cubos[i];
      Valor(nombre + "_bucket", "le=\"" + Numero(limites[i]) + "\"", Numero(acumulado));
    }
    // The +Inf bucket is the total count, so values above the last bound appear only there.
    Valor(nombre + "_bucket", "le=\"+Inf\"", Numero(h.cuenta));
    Valor(nombre + "_sum", "", Numero(h.suma));
    Valor(nombre + "_count", "", Numero(h.cuenta));
  }
  // Rvalue-qualified, so the text is moved out; it is called once, on std::move(e), at the end.
  std::string texto() && { return std::move(t_); }

 private:
  std::string t_;
};

}  // namespace

// Writes the families in a fixed order, each with its HELP and TYPE lines before its samples.
// Every line, the last included, ends with a newline.
std::string TextoPrometheus(const TMetricas::TFoto& f, TInstante ahora) {
  TEscritor e;
  e.Cabecera("info", "gauge", "Versión del servicio en ejecución.");
  e.Valor("info", "version=\"" + Etiqueta(f.version) + "\"", "1");
  e.Cabecera("inicio_timestamp_seconds", "gauge", "Arranque del servicio (segundos desde 1970).");
  e.Valor("inicio_timestamp_seconds", "", Numero(Segundos(f.inicio)));
  e.Cabecera("metricas_timestamp_seconds", "gauge",
             "Momento en que el servicio escribió estas cifras (segundos desde 1970).");
  e.Valor("metricas_timestamp_seconds", "", Numero(Segundos(ahora)));

  e.Cabecera("llamadas_recibidas_total", "counter",
             "Llamadas recibidas desde el arranque, por puerto y número propio del terminal.");
  for (const auto& [clave, n] : f.llamadas)
    e.Valor("llamadas_recibidas_total",
            "puerto=\"" + Etiqueta(clave.first) + "\",terminal=\"" + Etiqueta(clave.second) + "\"", Numero(n));
  e.Histograma("llamada_colgado_seconds", "Del RING al colgado de la llamada.", f.hasta_colgar, kCubosLlamada);
  e.Histograma("llamada_guardado_seconds", "Del RING al registro guardado en la base de datos.",
               f.hasta_guardar, kCubosLlamada);
  e.Histograma("llamada_aceptado_seconds", "Del RING a la aceptación del registro por la plataforma.",
               f.hasta_aceptar, kCubosAceptacion);

  // -1 means not counted yet, so the whole family, header included, is left out rather than
  // written as 0.
  if (f.pendientes >= 0) {
    e.Cabecera("registros_pendientes", "gauge", "Registros de llamadas que esperan su envío a la plataforma.");
    e.Valor("registros_pendientes", "", Numero(f.pendientes));
  }
  e.Cabecera("intentos_agotados_total", "counter", "Registros que agotaron sus intentos de envío.");
  e.Valor("intentos_agotados_total", "", Numero(f.intentos_agotados));
  e.Cabecera("fallos_plataforma_total", "counter", "Envíos a la plataforma fallidos, por tipo de fallo.");
  // Indexed by the enum's value, so this order must follow TFalloPlataforma's declaration order;
  // kMotivos must likewise follow TAlertaPerdida.
  static constexpr const char* kTipos[] = {"rechazo", "respuesta", "transporte"};
  for (size_t i = 0; i < f.fallos.size(); ++i)
    e.Valor("fallos_plataforma_total", std::string("tipo=\"") + kTipos[i] + "\"", Numero(f.fallos[i]));
  e.Cabecera("plataforma_fallando", "gauge", "1 cuando el último envío a la plataforma falló.");
  // 1 while a failure run is open: FalloEnvio sets it, and Aceptada or Pendientes(0) clear it.
  e.Valor("plataforma_fallando", "", f.fallando_desde != TInstante{} ? "1" : "0");
  // With no acceptance yet, the gauge is left out rather than written as a zero timestamp.
  if (f.ultima_aceptacion != TInstante{}) {
    e.Cabecera("ultima_aceptacion_timestamp_seconds", "gauge",
               "Último registro aceptado por la plataforma (segundos desde 1970).");
    e.Valor("ultima_aceptacion_timestamp_seconds", "", Numero(Segundos(f.ultima_aceptacion)));
  }
  e.Cabecera("alertas_enviadas_total", "counter", "Correos de alerta aceptados por el servidor de correo.");
  e.Valor("alertas_enviadas_total", "", Numero(f.alertas_enviadas));
  e.Cabecera("alertas_descartadas_total", "counter", "Correos de alerta que no llegaron al servidor, por motivo.");
  static constexpr const char* kMotivos[] = {"cola_llena", "rechazada"};
  for (size_t i = 0; i < f.alertas_perdidas.size(); ++i)
    e.Valor("alertas_descartadas_total", std::string("motivo=\"") + kMotivos[i] + "\"",
            Numero(f.alertas_perdidas[i]));
  e.Cabecera("diario_lineas_pendientes", "gauge",
             "Llamadas en el diario de contactos que esperan a la base de datos.");
  e.Valor("diario_lineas_pendientes", "", Numero(f.lineas_diario));

  e.Cabecera("puertos_configurados", "gauge", "Módems que el servicio atiende.");
  e.Valor("puertos_configurados", "", Numero(static_cast<uint64_t>(f.puertos.size())));
  struct TCampo {
    const char* nombre;
    const char* ayuda;
    // Captureless lambdas convert to this function pointer, which lets kCampos be a constexpr
    // table.
    double (*valor)(const TMetricas::TPuerto&);
  };
  // cobertura is a percent, so 21 becomes 0.21.
  static constexpr TCampo kCampos[] = {
      {"puerto_conectado", "1 cuando el módem del puerto responde y atiende llamadas.",
       [](const TMetricas::TPuerto& p) { return p.conectado ? 1.0 : 0.0; }},
      {"puerto_estado", "Código de estado del módem (2 en espera, 3 en llamada, 100 esperando SIM ...).",
       [](const TMetricas::TPuerto& p) { return static_cast<double>(p.estado); }},
      {"puerto_cobertura_ratio", "Cobertura medida por el módem, de 0 a 1 (0 sin medir).",
       [](const TMetricas::TPuerto& p) { return p.cobertura / 100.0; }},
      {"sim_estado", "Estado de la SIM (1 lista, 0 sin SIM, -1 falta PIN, -2 falta PUK, -4 bloqueada, 99 sin leer).",
       [](const TMetricas::TPuerto& p) { return static_cast<double>(p.sim); }},
  };
  // One family at a time: each field's header comes once, then one line per port in the map's key
  // order. With no ports, the headers are still written.
  for (const TCampo& c : kCampos) {
    e.Cabecera(c.nombre, "gauge", c.ayuda);
    for (const auto& [puerto, p] : f.puertos)
      e.Valor(c.nombre, "puerto=\"" + Etiqueta(puerto) + "\"", Numero(c.valor(p)));
  }
  return std::move(e).texto();
}

namespace {

std::string Hace(seconds s) {
  // A negative age from a clock set back reads as 0. Ages are truncated to whole units: 250 s
  // gives "hace 4 min", 86400 s gives "hace 24 h" because hours run up to 48 h, and 72 h gives
  // "hace 3 días".
  const int64_t n = std::max<int64_t>(s.count(), 0);
  if (n < 60) return "hace menos de 1 min";
  if (n < 3600) return "hace " + std::to_string(n / 60) + " min";
  if (n < 48 * 3600) return "hace " + std::to_string(n / 3600) + " h";
  return "hace " + std::to_string(n / 86400) + " días";
}

}  // namespace

std::string LineaEstado(const TMetricas::TFoto& f, TInstante ahora) {
  size_t conectados = 0;
  for (const auto& [puerto, p] : f.puertos) conectados += p.conectado ? 1 : 0;
  // llamadas_dia belongs to day f_.dia, so when the last call came on an earlier day, today's
  // count is 0.
  const uint64_t hoy = f.dia == NumeroDia(ahora) ? f.llamadas_dia : 0;
  std::string r = "Módems conectados: " + std::to_string(conectados) + "/" + std::to_string(f.puertos.size());
  r += "; llamadas hoy: " + std::to_string(hoy);
  // -1 (not counted yet) shows as ?.
  r += "; por enviar: " + (f.pendientes >= 0 ? std::to_string(f.pendientes) : std::string("?"));
  r += "; último envío aceptado: ";
  r += f.ultima_aceptacion != TInstante{} ? Hace(duration_cast<seconds>(ahora - f.ultima_aceptacion))
                                          : std::string("ninguno");
  r += "; plataforma: ";
  // Three states: an open failure run with its start, answering after any upload, or no upload
  // seen since the start.
  if (f.fallando_desde != TInstante{})
    r += "falla desde " + FormatearFecha("dd/mm HH:nn", f.fallando_desde);
  else if (f.algun_envio)
    r += "responde";
  else
    r += "sin envíos aún";
  return r;
}

// Anotar is defined in this file, so both histogram sizes TFoto uses are instantiated here for
// other files to link against.
template struct TMetricas::THistograma<kCubosLlamada.size()>;
template struct TMetricas::THistograma<kCubosAceptacion.size()>;

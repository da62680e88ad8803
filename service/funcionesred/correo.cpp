#include "service/funcionesred/correo.h"

#include <filesystem>

#include "common/fechas.h"
#include "common/texto.h"
#include "service/config/config.h"
#include "service/config/despliegue.h"
#include "service/funciones/funciones.h"

TCuentaCorreo LeerCuentaCorreo(TDespliegue& despliegue) {
  TCuentaCorreo c;
  c.servidor = Recortar(despliegue.Obtener("correo", "servidor"));
  c.puerto = despliegue.ObtenerEntero("correo", "puerto", 465, true);
  c.usuario = Recortar(despliegue.Obtener("correo", "usuario"));
  c.password = despliegue.Obtener("correo", "password");
  c.ca = Recortar(despliegue.Obtener("correo", "ca", "", true));
  c.verificar = despliegue.ObtenerEntero("correo", "verificar", 1, true) != 0;
  c.espera = despliegue.ObtenerEntero("correo", "espera", 60, true);
  return c;
}

std::vector<std::string> DireccionesAlerta(const std::string& email) {
  std::vector<std::string> r;
  const size_t arroba = email.find('@');
  if (arroba == std::string::npos || arroba == 0) return r;
  std::string t = email;
  for (char& c : t)
    if (c == ';') c = ',';
  for (const std::string& item : Partir(t, ','))
    if (!item.empty() && item.find('@') != std::string::npos) r.push_back(item);
  return r;
}

std::string DireccionValida(const std::string& item) {
  std::string d = Recortar(item);
  for (unsigned char c : d)
    if (c < ' ' || c == 0x7F) return "";
  // "Nombre <dir>": the envelope takes only what the brackets hold.
  const size_t abre = d.rfind('<');
  if (abre != std::string::npos && !d.empty() && d.back() == '>')
    d = Recortar(d.substr(abre + 1, d.size() - abre - 2));
  const size_t arroba = d.find('@');
  if (arroba == std::string::npos || arroba == 0 || arroba + 1 == d.size()) return "";
  // Anything here would end the SMTP command or the header line early, or
  // change their meaning.
  for (unsigned char c : d)
    if (c <= ' ' || c == 0x7F || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' ||
        c == '(' || c == ')' || c == '\\')
      return "";
  return d;
}

std::vector<std::string> DireccionesCorreo(const std::string& destinatarios) {
  std::string t;
  for (char c : destinatarios) {
    if (c == '"') continue;
    t += c == ';' ? ',' : c;
  }
  std::vector<std::string> r;
  for (const std::string& item : Partir(t, ',')) {
    const std::string d = DireccionValida(item);
    if (!d.empty()) r.push_back(d);
  }
  return r;
}

std::string CuerpoCorreo(const std::string& cuerpo) {
  // After trimming no break is left at the end, so every line is whole.
  const std::vector<std::string> lineas = PartirLineas(Recortar(cuerpo));
  std::string r;
  for (size_t i = 0; i < lineas.size(); ++i) r += (i ? "\r\n" : "") + lineas[i];
  return r;
}

std::string PieCorreo(TInstante ahora, const std::string& equipo) {
  return "\r\n\r\nGenerado a las " + FormatearFechaUTC("dd/mm/yy HH:nn", ahora) + " GMT\r\ndesde " +
         equipo;
}

std::string AsuntoCorreo(const std::string& asunto) {
  std::string r = "Orbanza Nimbo: " + asunto;
  for (char& c : r)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = ' ';
  return r;
}

TAlertasCorreo::TAlertasCorreo(TReloj& reloj, TAlmacenConfig& config, TDespliegue& despliegue,
                               std::function<std::string()> nombre_equipo,
                               std::function<std::string()> nserie,
                               std::unique_ptr<TTransporteCorreo> transporte)
    : reloj_(reloj),
      config_(config),
      despliegue_(despliegue),
      nombre_equipo_(std::move(nombre_equipo)),
      nserie_(std::move(nserie)),
      transporte_(std::move(transporte)) {}

std::string TAlertasCorreo::Pie() {
  return PieCorreo(AhoraUTC(reloj_), nombre_equipo_ ? nombre_equipo_() : std::string());
}

bool TAlertasCorreo::EnviarCorreo(const std::string& destinatarios, const std::string& asunto,
                                  const std::string& cuerpo, const std::string& adjunto) {
  // The alert e-mail is best effort by design: whatever fails here (settings,
  // file system, transport) means "not sent", never an error for the caller,
  // whose own work (a control pass, an upload batch, a modem tick) must go on.
  try {
    const TCuentaCorreo cuenta = LeerCuentaCorreo(despliegue_);
    TMensajeCorreo m;
    m.remitente = DireccionValida(cuenta.usuario);
    m.destinatarios = DireccionesCorreo(destinatarios);
    if (cuenta.servidor.empty() || m.remitente.empty() || m.destinatarios.empty()) return false;
    m.asunto = AsuntoCorreo(asunto);
    m.cuerpo = CuerpoCorreo(cuerpo);
    m.fecha = reloj_.Ahora();
    if (!adjunto.empty()) {
      std::error_code ec;
      // A missing attachment does not hold the message back.
      if (std::filesystem::is_regular_file(adjunto, ec)) m.adjunto = adjunto;
    }
    return transporte_->Enviar(cuenta, m);
  } catch (const std::exception&) {
    return false;  // see above: nothing of this routine reaches its caller
  }
}

void TAlertasCorreo::EnviarAlerta(const std::string& asunto, const std::string& cuerpo,
                                  const std::string& adjunto) {
  try {
    const std::string pie = Pie();
    for (const std::string& d : DireccionesAlerta(config_.LeerEmailAlertas()))
      EnviarCorreo(d, asunto, cuerpo + pie, adjunto);  // never raises: one address does not stop the next
  } catch (const std::exception&) {
    // Settings that cannot be read mean no contacts to tell; the caller's
    // start, stop or alert goes on regardless (alerts are never logged).
  }
}

void TAlertasCorreo::AlertaCliente(const std::string& texto) {
  if (Recortar(texto).empty()) return;
  EnviarAlerta("Alerta de mantenimiento", "Alerta:\r\n" + texto, "");
}

void TAlertasCorreo::AlertaSoporte(const std::string& texto) {
  if (Recortar(texto).empty()) return;
  try {
    const std::string ns = nserie_ ? MinusculasAZ(nserie_()) : std::string();
    EnviarCorreo(despliegue_.Obtener("correo", "soporte"), "Alerta en " + ns, texto + Pie(), "");
  } catch (const std::exception&) {
    // Best effort, as every alert (never logged): the upload batch or control pass goes on.
  }
}

// The main window's link to the service: the connection check, the watchdog,
// the commands sent and the datagrams heard.
#include "monitor/main/principal.h"

#include <arpa/inet.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolTip>

#include <cstdlib>
#include <exception>

#include "common/protocolo.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/datagramas.h"
#include "monitor/funciones/funciones.h"
#include "monitor/funciones/sonda.h"
#include "monitor/main/contactos.h"
#include "monitor/main/escucha_udp.h"
#include "monitor/main/principal_util.h"
#include "monitor/main/terminales.h"
#include "monitor/pregunta/pregunta.h"
#include "monitor/visor/visor.h"

using namespace std::chrono;

namespace {

const char* const kHintSinServidor =
    "No se ha definido el servidor. Revise la configuración...\r\nSi el servicio se está ejecutando en otro "
    "equipo, debe poner su dirección IP o su nombre.\r\nSi el equipo que ejecuta el servicio es este mismo "
    "PC, entonces debe escribir localhost.";
const char* const kHintConectado =
    "Se ha establecido comunicación con el equipo servidor y el servicio de recepción de llamadas\r\nestá en "
    "ejecución.";
const char* const kHintNoAccesible =
    "No se ha podido conectar con el equipo servidor. La dirección IP no es correcta o está apagado.\r\nRevise "
    "la configuración...\r\nSi el servicio se está ejecutando en otro equipo, debe poner su dirección IP o su "
    "nombre.\r\nSi el equipo que ejecuta el servicio es este mismo PC, entonces debe escribir localhost.";
const char* const kHintDetenido =
    "Se ha establecido comunicación con el equipo servidor, pero dicho equipo no está ejecutando el\r\nservicio "
    "de recepción de llamadas.\r\n\r\nCompruebe que en el servidor existe la unidad de systemd "
    "\"OrbServNimbo.service\" (Orbanza Nimbo)\r\ny que está iniciada (systemctl status OrbServNimbo.service).\r\n"
    "Si tiene privilegios administrativos sobre ese servidor, puede activarlo desde la pantalla de\r\n"
    "configuración de esta aplicación.";

}  // namespace

// Keeps the hint and puts the same tooltip on the four status labels; label_servidor is cast to
// QLabel* so that every element of the braced list has one type, which the range-for needs to
// deduce it.
void TFormMain::FijarHint(const QString& hint) {
  hint_ = hint;
  for (QLabel* l : {label_estado_servidor, label_estado_servicio, static_cast<QLabel*>(label_servidor), label_servicio})
    l->setToolTip(TextoPantalla(hint));
}

// False for an empty server without asking EsEquipoLocal; otherwise true only when the named
// server is this computer by IPPropia().
bool TFormMain::EnlacesLocales() const {
  return !servidor.isEmpty() && EsEquipoLocal(servidor, IPPropia());
}

// The labels are set to "buscando..." and the events are processed first, so the window repaints
// before the probe, which can block. A server typed in the configuration window, while that window
// is closed, is taken here, and the state is reset to desconocido so the next answered probe sends
// dame_estado and dame_config again.
void TFormMain::ConectarServidorPublic() {
  const QColor texto_normal = palette().color(QPalette::WindowText);
  label_servidor->setText("buscando...");
  FijarColorTexto(label_servidor, texto_normal);
  label_estado_servicio->clear();
  FijarHint({});
  QCoreApplication::processEvents();

  if (config_ != nullptr && config_->ServidorEscrito() != servidor && !config_->Visible()) {
    servidor = config_->ServidorEscrito();
    estado_servicio = TEstadoServicio::desconocido;
  }
  // Emptied on each check; only a later "version" state item fills it again.
  version_servicio.clear();

  // SinServidor leaves color_hint_ as it was, so with no server the tooltip keeps the colour of
  // the last probe; it is invalid only until a probe has set it.
  const QString hint = servidor.isEmpty() ? SinServidor() : SondearServidor(texto_normal);
  if (color_hint_.isValid()) {
    QPalette p = QToolTip::palette();
    p.setColor(QPalette::ToolTipBase, color_hint_);
    QToolTip::setPalette(p);
  }
  FijarHint(hint);

  // The configuration window mirrors the service label's text and colour, and enables its service
  // links only when the probe found the service answering.
  if (config_ != nullptr) {
    config_->MostrarEstadoServicio(label_estado_servicio->text(), ColorTexto(label_estado_servicio));
    config_->HabilitarEnlacesServicio(estado.servicio);
  }
  // Restarted whatever the outcome, so the watchdog keeps ticking after a failed check too.
  TimerRefresco->start();
}

// No server named: the operator is sent to the configuration window.
QString TFormMain::SinServidor() {
  // Both flags are cleared, so anything waiting on estado.servicio sees no service.
  estado = {};
  estado_servicio = TEstadoServicio::sin_servidor;
  label_servidor->FijarClicable(true);
  label_servidor->setText("No configurado (haga clic para acceder a configuración)");
  FijarColorTexto(label_servidor, kRojo);
  label_servidor->adjustSize();
  label_estado_servicio->clear();
  label_codinst->clear();
  label_nserie->clear();
  Negrita(label_config, true);
  label_config->adjustSize();
  return kHintSinServidor;
}

// The server named is resolved and probed; the labels say what answered.
QString TFormMain::SondearServidor(const QColor& texto_normal) {
  label_servidor->FijarClicable(false);
  FijarColorTexto(label_servidor, texto_normal);
  Negrita(label_config, false);
  label_config->adjustSize();
  ResolverServidor();
  label_servidor->setText("Servidor: " + servidor);
  label_estado_servidor->setText("Interrogando...");
  FijarColorTexto(label_estado_servidor, texto_normal);
  label_estado_servicio->clear();
  FijarColorTexto(label_estado_servicio, texto_normal);
  ColocarEtiquetasEstado();
  QCoreApplication::processEvents();

  QString hint;
  int motivo = kSondaSinMotivo;
  // Three outcomes: an answer gives {true, true}; a silent server (kSondaServidorMudo) gives {}
  // and "no accesible"; any other reason means the server answered without its service, so {true,
  // false} and "Detenido".
  if (entorno_.sonda(servidor, motivo)) {
    estado = {true, true};
    label_estado_servidor->setText("Conectado");
    FijarColorTexto(label_estado_servidor, kVerde);
    label_estado_servicio->setText("Iniciado. El sistema funciona correctamente");
    FijarColorTexto(label_estado_servicio, kVerde);
    // The requests go out only when the state was not already responde, so repeated probes with no
    // state item between them send them once; a state item that arrives afterwards replaces
    // responde through EstadoServicioRecibido.
    if (estado_servicio != TEstadoServicio::responde) {
      estado_servicio = TEstadoServicio::responde;
      PedirEstado(servidor);
      PedirConfig(servidor);
    }
    color_hint_ = QColor(0, 255, 0);
    hint = kHintConectado;
  } else {
    estado_servicio = TEstadoServicio::no_responde;
    if (motivo == kSondaServidorMudo) {
      estado = {};
      label_estado_servidor->setText("Servidor no accesible");
      FijarColorTexto(label_estado_servidor, kRojo);
      label_estado_servicio->clear();
      color_hint_ = QColor(170, 170, 170);
      hint = kHintNoAccesible;
    } else {
      estado = {true, false};
      label_estado_servidor->setText("Conectado");
      FijarColorTexto(label_estado_servidor, kVerde);
      label_estado_servicio->setText("Detenido");
      FijarColorTexto(label_estado_servicio, kRojo);
      color_hint_ = QColor(255, 145, 145);
      hint = kHintDetenido;
    }
    // In both failure cases the installation code and the serial number are cleared, as they came
    // from the service.
    label_codinst->clear();
    label_nserie->clear();
  }
  // Called again because the texts set above change the labels' lengths.
  ColocarEtiquetasEstado();
  return hint;
}

// Opens the UDP listener first; Activar returns at once when it is already open.
void TFormMain::ResolverServidor() {
  QString error;
  if (!UDP_->Activar(error)) MensajeProgramacion("Error en ConectarServidorPublic -> UDP: " + error);
  // A server named by its host name answers from its address: without
  // that address its state items would never be heard.
  ip_servidor.clear();
  // ip_servidor is cleared before this, so a name that does not resolve leaves it empty rather
  // than holding the previous server's address.
  in_addr direccion{};
  if (ResolverIPv4(servidor, direccion)) {
    char texto[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &direccion, texto, sizeof texto);
    ip_servidor = QString::fromLatin1(texto);
  }
}

// Stopped while it works: the check processes events, and a tick delivered during that would run
// this handler again inside itself.
void TFormMain::TimerRefrescoTimer() {
  TimerRefresco->stop();
  const bool iniciado = estado_servicio == TEstadoServicio::iniciado;
  // A running service gets 60 s of silence and any other state 30 s. Example: running, with the
  // last datagram 45 s ago, this tick does nothing; in any other state it checks again.
  const long long limite = iniciado ? 60 : 30;
  // Absolute difference: a clock set back must not hold off the check until
  // it has caught up again.
  const long long transcurrido = std::llabs(duration_cast<seconds>(Reloj().Ahora() - hora_servicio).count());
  // Below the limit a tick does nothing: datagrams keep arriving, and the
  // configuration window's controls stay as the last state item left them.
  if (transcurrido > limite) {
    // Reset before the check, so a server that does not answer is checked again only after a full
    // limit.
    hora_servicio = Reloj().Ahora();
    ConectarServidorPublic();
    const bool ahora_iniciado = estado_servicio == TEstadoServicio::iniciado;
    // The probe alone never sets iniciado; only a state item does, so unless one has arrived the
    // terminals are emptied and the calls closed.
    if (!ahora_iniciado) {
      tabla_terminales_->Vaciar();
      CerrarContactos();
    }
    if (config_ != nullptr) {
      // The two host-only links open folders of this computer: only for a
      // server that is this computer, whatever the service's state.
      config_->HabilitarPanelServicio(ahora_iniciado, EnlacesLocales());
      if (!ahora_iniciado) config_->LimpiarServicio();
    }
  } else if (iniciado && !servidor.isEmpty() &&
             std::llabs(duration_cast<seconds>(Reloj().Ahora() - ultima_orden_).count()) >= 240 &&
             (config_ == nullptr || !config_->Visible())) {
    // The service sends its notices to a monitor for ten minutes after its
    // last command: renewed well before, with the lightest request (not
    // while the configuration window is open, whose fields it would set).
    PedirConfig(servidor);
  }
  // Restarted on every path, matching the stop at the start.
  TimerRefresco->start();
}

void TFormMain::AnotarMemo(const QString& linea) { memo->appendPlainText(TextoPantalla(linea)); }

// Every command is noted in the memo and moves ultima_orden_, so the watchdog's 240 s renewal
// counts from any command, not only from its own.
void TFormMain::EnviarComando(const QString& server, const QString& texto) {
  AnotarMemo("-> " + texto);
  ultima_orden_ = Reloj().Ahora();
  // The key as configured now: the commands carry it, and the answers are
  // checked against it.
  const std::optional<TClaveOrdenes> clave = almacen_.ClaveServicio();
  // The key is read again on each send, so a key changed in the configuration applies to the next
  // command and to the answers checked after it.
  lector_->FijarClave(clave);
  QString error;
  // The socket is opened on demand; a failure to open or to send is only reported, and the command
  // is not retried.
  if (!UDP_->Activar(error) || !UDP_->Enviar(server, kPuertoServicio, CodificarComando(texto, clave), error))
    MensajeProgramacion("Error en EnviarComando: " + error);
}

void TFormMain::PedirEstado(const QString& server) { EnviarComando(server, "dame_estado"); }
void TFormMain::PedirConfig(const QString& server) { EnviarComando(server, "dame_config"); }

QString TFormMain::TextoEstadoServicio() const { return label_estado_servicio->text(); }
QColor TFormMain::ColorEstadoServicio() const { return ColorTexto(label_estado_servicio); }

// Filters in order: an accepted sender, a non-empty datagram, a verified one, non-empty text.
// hora_servicio moves only after verification, so datagrams that fail it do not hold off the
// watchdog.
void TFormMain::UDPUDPRead(const QString& remitente, const QByteArray& recibidos) {
  if (!RemitenteAceptado(remitente, servidor, IPPropia(), ip_servidor)) return;
  if (recibidos.isEmpty()) return;
  QByteArray datos;
  if (!DatagramaDelServicio(remitente, recibidos, datos)) return;
  const QString texto = QString::fromUtf8(datos);
  if (texto.isEmpty()) return;
  hora_servicio = Reloj().Ahora();
  // The memo gets the line only while the right panel is shown.
  if (Panel_derecha->isVisibleTo(this)) AnotarMemo("<- " + texto);
  const auto m = LeerMensajeServicio(datos);
  if (!m) return;
  // A negative count marks a code with no known field count, and the message is dropped, as is one
  // with fewer fields than its code needs.
  const int necesarios = CamposNecesarios(m->codigo);
  if (necesarios < 0 || m->campos < necesarios) return;

  if (m->codigo == kCodServicio) {
    ElementoServicio(m->clave, m->valor);
  } else if (m->codigo == kCodTerminal) {
    // An exception from the terminals' table is reported and does not leave this slot.
    try {
      tabla_terminales_->Actualizar(m->clave, m->valor);
    } catch (const std::exception& e) {
      MensajeProgramacion("Error en UDPUDPRead de tipo 1 para " + m->clave + ":" + "\r" + e.what());
    }
  } else if (m->codigo == kCodRefresco) {
    RefrescarContactos();
  } else if (m->codigo == kCodConfig) {
    // Only keys that ConfigDelServicio accepts reach the configuration window's received values.
    if (config_ != nullptr && ConfigDelServicio(m->clave)) config_->FijarValorRecibido(m->clave, m->valor);
  } else if (m->codigo == kCodEvento) {
    // Events are passed on only while a viewer is open; otherwise they are dropped.
    if (visor_ != nullptr) visor_->Anadir(m->valor);
  } else if (m->codigo == kCodRechazo && m->clave == "clave") {
    // The service runs but will not take this monitor's commands: said in
    // words, not shown as a stopped service.
    label_estado_servicio->setText(TextoRechazo(m->valor));
    FijarColorTexto(label_estado_servicio, kRojo);
    ColocarEtiquetasEstado();
    if (config_ != nullptr) config_->MostrarEstadoServicio(label_estado_servicio->text());
  }
}

// With the key only what the service signed counts, each datagram once:
// anything else claiming its address is said once and changes nothing.
bool TFormMain::DatagramaDelServicio(const QString& remitente, const QByteArray& recibidos, QByteArray& datos) {
  // The current time in seconds since the epoch goes to the reader along with the bytes.
  const TVeredictoOrden v =
      lector_->Abrir(recibidos, duration_cast<seconds>(Reloj().Ahora().time_since_epoch()).count(), datos);
  if (v != TVeredictoOrden::valida) {
    const QString aviso = lector_->Aviso(v, remitente);
    if (!aviso.isEmpty()) {
      AnotarMemo(aviso);
      // The two that this monitor's own settings can mend are shown too.
      if (v == TVeredictoOrden::incorrecta || v == TVeredictoOrden::caducada) {
        label_estado_servicio->setText(aviso);
        FijarColorTexto(label_estado_servicio, kRojo);
        ColocarEtiquetasEstado();
      }
    }
    // On any verdict other than valida, the caller ends there and nothing about the service's
    // state changes.
    return false;
  }
  return true;
}

// Keys other than these five are ignored.
void TFormMain::ElementoServicio(const QString& clave, const QString& valor) {
  if (clave == "version") {
    version_servicio = valor;
    if (config_ != nullptr) config_->MostrarVersionServicio(valor);
  } else if (clave == "servicio") {
    EstadoServicioRecibido(valor);
  } else if (clave == "ruta_datos") {
    // The call list is refreshed as soon as the data path is known.
    ruta = valor;
    RefrescarContactos();
  } else if (clave == "nserie") {
    label_nserie->setText(valor);
    if (config_ != nullptr) config_->MostrarNumeroSerie(valor);
  } else if (clave == "codinst") {
    label_codinst->setText(valor);
  }
}

// On a stop, the path is cleared before the calls are closed, and the rejillas are disabled.
// hora_servicio is set last, so the watchdog counts from this item whichever branch ran.
void TFormMain::EstadoServicioRecibido(const QString& valor) {
  estado_servicio = EstadoDelServicio(valor);
  const bool iniciado = estado_servicio == TEstadoServicio::iniciado;
  if (iniciado) {
    label_estado_servicio->setText("Iniciado");
    FijarColorTexto(label_estado_servicio, kVerde);
    if (config_ != nullptr) config_->HabilitarEnlacesLocales(EnlacesLocales());
    HabilitarRejillas(true);
    tabla_terminales_->Abrir();
    RefrescarContactos();
  } else {
    ruta.clear();
    CerrarContactos();
    OcultarAvisoContactos();
    HabilitarRejillas(false);
    label_codinst->clear();
    label_nserie->clear();
    label_estado_servicio->setText("Detenido");
    FijarColorTexto(label_estado_servicio, kRojo);
    if (config_ != nullptr) config_->LimpiarServicio();
  }
  ColocarEtiquetasEstado();
  if (config_ != nullptr) {
    // The service's own word, as it said it.
    config_->MostrarEstadoServicio(valor.toLower(), ColorTexto(label_estado_servicio));
    config_->HabilitarEnlacesServicio(iniciado);
    config_->HabilitarPanelServicio(iniciado, EnlacesLocales());
    QCoreApplication::processEvents();
  }
  hora_servicio = Reloj().Ahora();
}

// Mostrar says whether the configuration is to be applied. The server names are compared without
// case, so LOCALHOST and localhost count as the same server.
void TFormMain::label_configClick() {
  const bool aplicar = config_ != nullptr && config_->Mostrar();
  // A viewer opened from the configuration window outlives it.
  if (visor_ != nullptr) visor_->FijarDueno(this);
  if (!aplicar) return;
  if (config_->ServidorEscrito().toUpper() != servidor.toUpper()) {
    TimerRefresco->stop();
    for (QLabel* l : {label_codinst, label_nserie, label_estado_servidor, label_estado_servicio}) l->clear();
    QCoreApplication::processEvents();
    servidor = config_->ServidorEscrito();
    estado_servicio = TEstadoServicio::desconocido;
    ruta.clear();
    if (tabla_terminales_->Abierta()) tabla_terminales_->Vaciar();
    CerrarContactos();
    OcultarAvisoContactos();
    // The zero instant puts the elapsed time far past either limit, so the first tick after this
    // check runs another check unless a datagram has arrived first.
    hora_servicio = TInstante{};
    config_->OlvidarRecibidos();
    ConectarServidorPublic();
    return;
  }
  // With the same server, only the commands that ComandosAplicar derives from the current values
  // against those received are sent.
  for (const QString& comando : ComandosAplicar(config_->ValoresActuales(), config_->ValoresRecibidos()))
    EnviarComando(servidor, comando);
}

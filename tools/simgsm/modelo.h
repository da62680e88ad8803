#pragma once
// The simulated modem without any I/O: fed the bytes the DTE writes, it
// returns the bytes the modem would send back; fed the clock, it returns what
// the modem says by itself (RING, +CMTI, ...). The program around it owns the
// pseudo-terminals and the clock; tests drive it directly.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perfiles.h"

namespace simgsm {

using TInstante = std::chrono::steady_clock::time_point;

enum class TEstadoSim { ausente, lista, espera_pin, espera_puk, bloqueada };
enum class TEstadoLlamada { ninguna, sonando, activa };

// Settings the DTE can change; AT&W stores them and ATZ brings the stored
// copy back, AT&F the factory one (V.250 6.1.1, 6.1.2).
struct TAjustes {
  bool eco = true;              // E
  bool resultados_texto = true; // V
  bool sin_resultados = false;  // Q
  int cmee = 0;
  int cmgf = 0;                 // 27.005 starts in PDU mode
  std::string cscs = "IRA";
  bool clip = false;
  bool crc = false;
  bool colp = false;
  int creg = 0;
  int cgreg = 0;
  int cusd = 0;
  int cmms = 0;
  int cnmi_mt = 0;
  bool ccwa = false;
  int formato_cops = 0;
  int ipr = 0;
  int s0 = 0;
  int x = 4;
  bool ciurc = true;
  std::string cpbs = "SM";
};

struct TSms {
  int indice = 0;
  std::string remitente;
  std::string texto;            // UTF-8 as given; converted per +CSCS when listed
  std::string marca_tiempo;     // yy/MM/dd,hh:mm:ss+zz
  bool leido = false;
};

// What one chunk of DTE bytes produces: the echo goes out at once, each
// complete command line produces one answer (the program may delay it).
struct TSalida {
  std::string eco;
  std::vector<std::string> respuestas;
};

class TModeloModem {
 public:
  TModeloModem(const TPerfil& perfil, int numero_puerto);

  TSalida RecibirBytes(std::string_view bytes);
  // Runs one command line as if it had arrived ending in CR ("AT+CGMI").
  std::string EjecutarLinea(std::string_view linea);

  // Network and SIM side, driven by the control socket.
  // Returns an empty text on success, the reason otherwise.
  std::string Llamar(const std::string& numero, bool oculto, TInstante ahora);
  bool AbandonarLlamada();  // the caller gives up
  void FijarSim(TEstadoSim estado);
  void FijarPin(const std::string& pin) { pin_esperado_ = pin; }
  void FijarCobertura(int rssi) { cobertura_ = rssi; }
  void FijarRegistro(int estado);
  void FijarNumeroPropio(const std::string& numero) { numero_propio_ = numero; }
  void FijarOperador(const std::string& operador) { operador_ = operador; }
  void FijarSilencio(bool si) { silencio_ = si; }
  void FijarIntervaloRing(std::chrono::milliseconds ms) { intervalo_ring_ = ms; }
  void FijarTimbresMaximos(int n) { timbres_maximos_ = n; }
  bool GuardarSms(const std::string& remitente, const std::string& texto,
                  std::chrono::system_clock::time_point cuando);
  void EmitirCallReady();
  // Power cycle: settings back to the stored profile, call dropped; SIM,
  // phone book and messages stay (they live on the card).
  void Reiniciar();

  // Unsolicited output that is due at `ahora`.
  std::string Avanzar(TInstante ahora);
  std::optional<TInstante> ProximoEvento() const;

  // Events for the event log ("RING 1", "ATH", "CLCC", ...).
  std::function<void(const std::string&)> al_evento;

  // Inspection, for the control socket and tests.
  const TPerfil& Perfil() const { return perfil_; }
  const TAjustes& Ajustes() const { return ajustes_; }
  TEstadoSim EstadoSim() const { return estado_sim_; }
  TEstadoLlamada EstadoLlamada() const { return llamada_; }
  int Timbres() const { return timbres_; }
  int RegistroEfectivo() const;
  int Cobertura() const { return cobertura_; }
  bool Silencio() const { return silencio_; }
  const std::string& NumeroPropio() const { return numero_propio_; }
  const std::string& NumeroLlamante() const { return numero_llamante_; }
  const std::string& Imei() const { return imei_; }
  const std::string& Iccid() const { return iccid_; }
  size_t MensajesGuardados() const { return sms_.size(); }
  const std::deque<std::string>& UltimosComandos() const { return ultimos_comandos_; }
  int LlamadasRecibidas() const { return llamadas_recibidas_; }

  static constexpr size_t max_comandos_recordados = 64;
  static constexpr size_t capacidad_sms = 30;

 private:
  // What one command answers: its information lines and its final result
  // (OK, ERROR, NO CARRIER, +CME ERROR: n, +CMS ERROR: n).
  struct TResultado {
    std::vector<std::string> info;
    std::string final_ = "OK";
  };
  // One extended command as received: its form and its arguments.
  enum class TForma { ejecutar, consulta, prueba, asignar };
  struct TPeticion {
    std::string nombre;
    TForma forma;
    std::vector<std::string> p;
    bool Entero(size_t i, int& v) const;
  };
  using TManejador = TResultado (TModeloModem::*)(const TPeticion&);

  // Command line intake: each reads one command from `cuerpo` at `i`, runs
  // it and leaves `i` after it.
  TResultado EjecutarNombreExtendido(std::string_view cuerpo, size_t& i);
  TResultado EjecutarParametroS(std::string_view cuerpo, size_t& i);
  TResultado EjecutarNombreBasico(std::string_view cuerpo, size_t& i);
  // "&X" commands are told apart from "X" by their lower-case letter.
  TResultado EjecutarBasico(const std::string& nombre, int valor, bool con_valor);
  TResultado EjecutarExtendido(const std::string& nombre, std::string_view resto);

  // Extended commands (comandos.cpp): one member per command, found by its
  // name in the table there. A maker's own command that this profile lacks
  // answers ERROR, as an unknown one does.
  struct TComando {
    const char* nombre;
    TManejador manejador;
  };
  static const TComando comandos_[];
  static const TManejador* BuscarComando(std::string_view nombre);
  TResultado Identificacion(const TPeticion& q);
  TResultado Cimi(const TPeticion& q);
  TResultado Cmee(const TPeticion& q);
  TResultado Cfun(const TPeticion& q);
  TResultado Cpas(const TPeticion& q);
  TResultado Cpin(const TPeticion& q);
  TResultado Clck(const TPeticion& q);
  TResultado Ccid(const TPeticion& q);
  TResultado Csmins(const TPeticion& q);
  TResultado Qsimstat(const TPeticion& q);
  TResultado Ciurc(const TPeticion& q);
  TResultado Dialmode(const TPeticion& q);
  TResultado Cbst(const TPeticion& q);
  TResultado Cpbs(const TPeticion& q);
  TResultado Cpbr(const TPeticion& q);
  TResultado Cpbw(const TPeticion& q);
  TResultado Cnum(const TPeticion& q);
  TResultado Cspn(const TPeticion& q);
  TResultado Cops(const TPeticion& q);
  TResultado Creg(const TPeticion& q);
  TResultado Cgreg(const TPeticion& q);
  TResultado Cgatt(const TPeticion& q);
  TResultado Cusd(const TPeticion& q);
  TResultado Csq(const TPeticion& q);
  TResultado Ccfc(const TPeticion& q);
  TResultado Clcc(const TPeticion& q);
  TResultado Chup(const TPeticion& q);
  TResultado Clip(const TPeticion& q);
  TResultado Crc(const TPeticion& q);
  TResultado Colp(const TPeticion& q);
  TResultado Ccwa(const TPeticion& q);
  TResultado Ipr(const TPeticion& q);
  TResultado Icf(const TPeticion& q);
  TResultado Ifc(const TPeticion& q);
  TResultado Cmgf(const TPeticion& q);
  TResultado Cmms(const TPeticion& q);
  TResultado Cscs(const TPeticion& q);
  TResultado Csca(const TPeticion& q);
  TResultado Cpms(const TPeticion& q);
  TResultado Cnmi(const TPeticion& q);
  TResultado Cmgl(const TPeticion& q);
  TResultado Cmgr(const TPeticion& q);
  TResultado Cmgd(const TPeticion& q);
  // Shapes several commands share.
  static TResultado Error();
  static TResultado Info(std::string linea);
  static TResultado Ok();
  // Settings whose read and test forms answer fixed texts and whose set form
  // is accepted and forgotten.
  static TResultado AjusteFijo(TForma forma, const std::string& lectura, const std::string& prueba);
  TResultado Interruptor(const TPeticion& q, bool& campo, const std::string& prefijo, const std::string& extra);
  TResultado EstadoRegistro(const TPeticion& q, int& campo, const std::string& prefijo);
  std::optional<TResultado> ExigirSmsEnTexto() const;

  TResultado ErrorCme(int codigo) const;
  TResultado ErrorCms(int codigo) const;
  std::optional<TResultado> ExigirSim(bool sms) const;
  std::string Formatear(const TResultado& r) const;
  std::string Urc(const std::string& linea) const;
  std::string TextoParaDte(const std::string& utf8) const;
  void Anotar(const std::string& evento);
  void TerminarLlamada();

  const TPerfil& perfil_;
  std::string imei_, iccid_, imsi_;

  TAjustes ajustes_, ajustes_guardados_;
  std::string linea_;
  bool silencio_ = false;

  TEstadoSim estado_sim_ = TEstadoSim::lista;
  bool bloqueo_pin_ = false;    // CLCK "SC": the card asks for the PIN at power-on
  std::string pin_esperado_ = "1234";
  std::string puk_ = "12345678";
  int intentos_pin_ = 3, intentos_puk_ = 10;
  std::string numero_propio_;
  std::string etiqueta_propia_;
  std::string centro_sms_ = "+34609090909";

  int registro_ = 1;
  int cobertura_ = 20;
  std::string operador_ = "movistar";
  std::string mcc_mnc_ = "21407";

  std::vector<TSms> sms_;

  TEstadoLlamada llamada_ = TEstadoLlamada::ninguna;
  std::string numero_llamante_;
  bool oculto_ = false;
  int timbres_ = 0;
  int llamadas_recibidas_ = 0;
  TInstante proximo_ring_{};
  std::chrono::milliseconds intervalo_ring_{3000};
  int timbres_maximos_ = 0;

  std::string pendiente_;  // unsolicited lines raised by the control side
  std::deque<std::string> ultimos_comandos_;
};

// Extended-command arguments split at commas outside quotes, quotes removed.
std::vector<std::string> SepararParametros(std::string_view args);

}  // namespace simgsm

#pragma once
// The service's datagram server: UDP 6337, one listener thread per address
// family (IPv4, and IPv6 where the system has it), from its creation to its
// destruction. Each datagram is handed to the main thread and the listener
// waits until it has been handled, so commands run one at a time in arrival
// order; datagrams that arrive meanwhile wait in the socket's buffer.
//
// Commands can redirect alert e-mails and reset every terminal, so only
// monitors of the allowed networks (despliegue.ini, [red] monitores) are
// heard, and of what they send only the presence probe "ACK?" goes without
// the installation's key: every other command must carry a valid, fresh,
// unseen authenticator (common/autenticacion.h). Without a key only
// loopback may command. Each sender is held to a rate (probes apart), and
// probes of senders that have not authenticated lately share one more. Everything refused is dropped
// before the main thread sees it, with one log line per sender, reason and
// minute at most; a refused command is answered "5|clave|<reason>" (at most
// one a second in all, and never more than twice the size of what it
// answers) so a monitor can say its key is wrong: signed when the command
// was, bare otherwise. Nothing that comes from port 6337, another service's
// own port, is ever answered, so two services cannot keep each other busy.
// The senders of valid commands are registered (TRegistroMonitores) for the
// notices; commands signed before this server was made, or not after the
// newest one a former run took, are refused (TOpcionesServidorUDP).
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/autenticacion.h"
#include "common/reloj.h"
#include "service/funcionesred/notificar.h"
#include "service/main/servicio.h"

class TFLog;

// One network in CIDR form. IPv4 addresses use the first 4 bytes.
struct TRedIP {
  int familia = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> direccion{};
  int prefijo = 0;  // bits that must match
};

// "a.b.c.d/n", "a.b.c.d" (one host), "x:y::z/n" or "x:y::z". Host bits
// beyond the prefix are ignored, as routers do.
bool LeerRed(const std::string& texto, TRedIP& red);
// Whether an address (4 or 16 bytes of family) lies in the network.
bool EnRed(const TRedIP& red, int familia, const uint8_t* direccion);
// The peer as monitors and the log name it: dotted text, with an IPv4-mapped
// IPv6 address shown as the IPv4 address it stands for.
std::string TextoDireccion(const sockaddr_storage& a);
uint16_t PuertoDireccion(const sockaddr_storage& a);
// Loopback and the networks of this computer's interfaces (getifaddrs).
std::vector<TRedIP> RedesLocales();

// Who may send commands. Safe to call from both listener threads.
class TFiltroMonitores {
 public:
  // lista: comma-separated networks; empty means loopback and the networks
  // of this computer's interfaces, re-read when an unknown sender appears
  // (an interface may get its address after the service started), at most
  // every 10 seconds. Entries that are not networks go to *invalidas; if
  // none is valid only loopback is allowed, so a typing error never opens
  // the service to everyone.
  TFiltroMonitores(const std::string& lista, TReloj& reloj,
                   std::function<std::vector<TRedIP>()> redes_locales = RedesLocales,
                   std::vector<std::string>* invalidas = nullptr);
  bool Permitido(const sockaddr_storage& a);

 private:
  bool EnAlguna(int familia, const uint8_t* dir) const;  // cerrojo_ held

  TReloj& reloj_;
  std::function<std::vector<TRedIP>()> redes_locales_;
  const bool locales_;  // the list follows the interfaces
  std::mutex cerrojo_;  // guards redes_ and leidas_
  std::vector<TRedIP> redes_;
  TInstante leidas_{};
};

// Decides which drop notices reach the log: one per sender and minute, and
// while more than `max_remitentes` senders are being noticed within a
// minute (spoofed sources), one summary line per minute instead, so a flood
// cannot fill the disk nor grow the memory.
class TLimitadorAvisos {
 public:
  enum class TDecision { Avisar, Callar, AvisarSaturado };
  explicit TLimitadorAvisos(size_t max_remitentes = 256) : max_(max_remitentes) {}
  TDecision Decidir(const std::string& remitente, TInstante ahora);
  size_t Recordados();

 private:
  const size_t max_;
  std::mutex cerrojo_;  // guards ultimos_ and saturado_
  std::map<std::string, TInstante> ultimos_;
  TInstante saturado_{};
};

// Token buckets per key: `por_segundo` datagrams a second with bursts of
// `rafaga`. At most `max_claves` keys are remembered; beyond them every new
// key shares one bucket, so spoofed senders without end cannot grow it.
class TCubetas {
 public:
  TCubetas(double por_segundo, double rafaga, size_t max_claves = 4096)
      : ritmo_(por_segundo), rafaga_(rafaga), max_(max_claves) {}
  bool Admitir(const std::string& clave, TInstante ahora);

 private:
  struct TCubeta {
    double fichas = 0;
    TInstante ultima{};
  };
  const double ritmo_, rafaga_;
  const size_t max_;
  std::mutex cerrojo_;  // guards cubetas_
  std::map<std::string, TCubeta> cubetas_;
};

struct TOpcionesServidorUDP {
  uint16_t puerto = 6337;
  bool ipv6 = true;
  // The installation's key; none: only loopback may send commands.
  std::optional<TClaveOrdenes> clave;
  std::chrono::seconds ventana{30};  // allowed age of an authenticator either way
  double por_remitente = 20, rafaga_remitente = 40;  // commands and the rest, a second per sender
  double sondas_remitente = 50;  // probes a second per sender
  // Probes from senders that never authenticated, all of them together.
  double sondas_anonimas = 200, rafaga_sondas = 400;
  // Where the senders of valid commands are registered (none: nowhere).
  TRegistroMonitores* registro = nullptr;
  // Where the newest time of a valid command is kept across restarts (empty:
  // nowhere). Commands signed before this server was made, or not after the
  // time kept there, are refused: the nonces seen went with the last run.
  std::string fichero_hora;
};

class TServidorUDP final : public TServidorDatagramas {
 public:
  using TManejador = std::function<void(const std::string& ip, uint16_t puerto, const std::string& datos)>;
  // Runs a function on the main thread and returns when it has run. Empty:
  // the listener runs the handler itself, still one datagram at a time.
  using TEjecutor = std::function<void(std::function<void()>)>;

  // Starts listening at once. A port that cannot be bound is logged and
  // that listener is left out: the service's main work (receiving and
  // uploading calls) goes on without its monitors.
  TServidorUDP(TManejador manejador, TEjecutor ejecutor, std::unique_ptr<TFiltroMonitores> filtro,
               TFLog* flog, TReloj& reloj, TOpcionesServidorUDP opciones = {});
  // Stops listening: flag, wake, join. Must not run on the main thread while
  // that thread still takes work from the listeners (the service destroys
  // it after the main loop has ended).
  ~TServidorUDP() override;

  int Escuchas() const { return static_cast<int>(sockets_.size()); }
  uint64_t entregados() const { return entregados_; }
  uint64_t descartados_remitente() const { return descartados_remitente_; }
  uint64_t descartados_largo() const { return descartados_largo_; }
  uint64_t descartados_ritmo() const { return descartados_ritmo_; }
  uint64_t rechazados_clave() const { return rechazados_clave_; }
  uint64_t descartados_puerto() const { return descartados_puerto_; }
  uint64_t rechazos_enviados() const { return rechazos_enviados_; }

 private:
  void Escuchar(int s);
  // A valid command signed at `sello`: kept in fichero_hora when newer.
  void GuardarHora(int64_t sello);
  void Avisar(const std::string& remitente, const std::string& motivo);
  // Whether the datagram may reach the handler; `texto` becomes the bare command.
  bool Admitir(int s, const sockaddr_storage& a, socklen_t la, const std::string& ip, uint16_t puerto,
               std::string& texto);
  // `recibido`: the refused datagram, whose size bounds the answer's; `firmar`:
  // whether the answer carries the authenticator.
  void Rechazar(int s, const sockaddr_storage& a, socklen_t la, const std::string& ip, const char* palabra,
                const std::string& motivo, const std::string& recibido, bool firmar);

  TManejador manejador_;
  TEjecutor ejecutor_;
  std::unique_ptr<TFiltroMonitores> filtro_;
  TFLog* flog_;
  TReloj& reloj_;
  TLimitadorAvisos limitador_;
  TOpcionesServidorUDP opciones_;
  std::unique_ptr<TVerificadorOrdenes> verificador_;  // none without a key
  std::unique_ptr<TFirmante> firmante_;               // of the refusals; none without a key
  TCubetas por_remitente_;
  TCubetas sondas_remitente_;
  TCubetas sondas_anonimas_;
  TCubetas respuestas_rechazo_;
  std::mutex cerrojo_hora_;  // guards hora_guardada_ and the file
  int64_t hora_guardada_ = 0;
  std::mutex cerrojo_autenticados_;  // guards autenticados_
  std::map<std::string, TInstante> autenticados_;  // senders of valid commands, last seen
  std::mutex cerrojo_entrega_;  // one datagram at a time when there is no main-thread executor
  std::atomic<bool> parar_{false};
  int despertador_ = -1;  // eventfd that wakes the listeners at stop
  std::vector<int> sockets_;
  std::vector<std::thread> hilos_;
  std::atomic<uint64_t> entregados_{0}, descartados_remitente_{0}, descartados_largo_{0},
      descartados_ritmo_{0}, rechazados_clave_{0}, descartados_puerto_{0}, rechazos_enviados_{0};
};

// The production server of a service object: port 6337, the networks of
// despliegue.ini ([red] monitores), the main log, and the service's handler
// run through `ejecutor`.
std::unique_ptr<TServidorDatagramas> CrearServidorUDP(TOrbServNimbo& servicio,
                                                      TServidorUDP::TEjecutor ejecutor);

#include "service/main/servidor_udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/protocolo.h"
#include "common/texto.h"
#include "service/log/tflog.h"

using namespace std::chrono;

namespace {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 peer it stands
// for; a dual-stack socket elsewhere would report IPv4 monitors this way.
bool EsMapeadaV4(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// Network and mask of one interface address as a TRedIP.
bool RedDeInterfaz(const sockaddr* dir, const sockaddr* mascara, TRedIP& red) {
  if (!dir || !mascara || dir->sa_family != mascara->sa_family) return false;
  const uint8_t* d;
  const uint8_t* m;
  size_t n;
  if (dir->sa_family == AF_INET) {
    d = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(dir)->sin_addr);
    m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mascara)->sin_addr);
    n = 4;
  } else if (dir->sa_family == AF_INET6) {
    d = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(dir)->sin6_addr);
    m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mascara)->sin6_addr);
    n = 16;
  } else {
    return false;
  }
  red = TRedIP{};
  red.familia = dir->sa_family;
  for (size_t i = 0; i < n; ++i) {
    red.direccion[i] = d[i];
    for (int b = 7; b >= 0; --b) {
      if (!(m[i] & (1u << b))) return true;
      ++red.prefijo;
    }
  }
  return true;
}

TRedIP Red(const char* texto) {
  TRedIP r;
  LeerRed(texto, r);
  return r;
}

}  // namespace

bool LeerRed(const std::string& texto_entrada, TRedIP& red) {
  const std::string texto = Recortar(texto_entrada);
  const size_t barra = texto.find('/');
  const std::string dir = texto.substr(0, barra);
  TRedIP r;
  if (inet_pton(AF_INET, dir.c_str(), r.direccion.data()) == 1) {
    r.familia = AF_INET;
    r.prefijo = 32;
  } else if (inet_pton(AF_INET6, dir.c_str(), r.direccion.data()) == 1) {
    r.familia = AF_INET6;
    r.prefijo = 128;
  } else {
    return false;
  }
  if (barra != std::string::npos) {
    const std::string p = texto.substr(barra + 1);
    // Only plain decimal digits: "24", not "+24", " 24" or "0x18".
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const int v = std::stoi(p);
    if (v > r.prefijo) return false;
    r.prefijo = v;
  }
  red = r;
  return true;
}

bool EnRed(const TRedIP& red, int familia, const uint8_t* direccion) {
  if (red.familia != familia) return false;
  int resto = red.prefijo;
  for (size_t i = 0; resto > 0; ++i, resto -= 8) {
    const uint8_t mascara = resto >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - resto));
    if ((red.direccion[i] & mascara) != (direccion[i] & mascara)) return false;
  }
  return true;
}

std::string TextoDireccion(const sockaddr_storage& a) {
  char b[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, b, sizeof b);
  } else if (a.ss_family == AF_INET6) {
    const in6_addr& d = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    if (EsMapeadaV4(d)) {
      inet_ntop(AF_INET, &d.s6_addr[12], b, sizeof b);
    } else {
      inet_ntop(AF_INET6, &d, b, sizeof b);
      // A link-local peer is reachable only through its interface: the
      // reply needs it.
      const uint32_t ambito = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_scope_id;
      char interfaz[IF_NAMESIZE] = "";
      if (ambito != 0 && if_indextoname(ambito, interfaz))
        return std::string(b) + "%" + interfaz;
    }
  }
  return b;
}

uint16_t PuertoDireccion(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

std::vector<TRedIP> RedesLocales() {
  std::vector<TRedIP> r{Red("127.0.0.0/8"), Red("::1/128")};
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) != 0) return r;
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    TRedIP red;
    if (RedDeInterfaz(i->ifa_addr, i->ifa_netmask, red)) r.push_back(red);
  }
  freeifaddrs(lista);
  return r;
}

TFiltroMonitores::TFiltroMonitores(const std::string& lista, TReloj& reloj,
                                   std::function<std::vector<TRedIP>()> redes_locales,
                                   std::vector<std::string>* invalidas)
    : reloj_(reloj), redes_locales_(std::move(redes_locales)), locales_(Recortar(lista).empty()) {
  if (locales_) {
    redes_ = redes_locales_();
    leidas_ = reloj_.Ahora();
    return;
  }
  for (const std::string& parte : Partir(lista, ',')) {
    if (Recortar(parte).empty()) continue;
    TRedIP red;
    if (LeerRed(parte, red))
      redes_.push_back(red);
    else if (invalidas)
      invalidas->push_back(Recortar(parte));
  }
  if (redes_.empty()) redes_ = {Red("127.0.0.0/8"), Red("::1/128")};
}

bool TFiltroMonitores::EnAlguna(int familia, const uint8_t* dir) const {
  for (const TRedIP& r : redes_)
    if (EnRed(r, familia, dir)) return true;
  return false;
}

bool TFiltroMonitores::Permitido(const sockaddr_storage& a) {
  int familia;
  const uint8_t* dir;
  if (a.ss_family == AF_INET) {
    familia = AF_INET;
    dir = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr);
  } else if (a.ss_family == AF_INET6) {
    const in6_addr& d = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    familia = EsMapeadaV4(d) ? AF_INET : AF_INET6;
    dir = familia == AF_INET ? &d.s6_addr[12] : d.s6_addr;
  } else {
    return false;
  }
  std::lock_guard<std::mutex> l(cerrojo_);
  if (EnAlguna(familia, dir)) return true;
  if (!locales_) return false;
  const TInstante ahora = reloj_.Ahora();
  if (ahora - leidas_ < seconds(10) && ahora >= leidas_) return false;
  redes_ = redes_locales_();
  leidas_ = ahora;
  return EnAlguna(familia, dir);
}

TLimitadorAvisos::TDecision TLimitadorAvisos::Decidir(const std::string& remitente, TInstante ahora) {
  const auto reciente = [&](TInstante t) { return ahora >= t && ahora - t < minutes(1); };
  std::lock_guard<std::mutex> l(cerrojo_);
  auto it = ultimos_.find(remitente);
  if (it != ultimos_.end()) {
    if (reciente(it->second)) return TDecision::Callar;
    it->second = ahora;
    return TDecision::Avisar;
  }
  if (ultimos_.size() >= max_) {
    for (auto j = ultimos_.begin(); j != ultimos_.end();)
      j = reciente(j->second) ? std::next(j) : ultimos_.erase(j);
  }
  if (ultimos_.size() >= max_) {
    if (saturado_ != TInstante{} && reciente(saturado_)) return TDecision::Callar;
    saturado_ = ahora;
    return TDecision::AvisarSaturado;
  }
  ultimos_.emplace(remitente, ahora);
  return TDecision::Avisar;
}

size_t TLimitadorAvisos::Recordados() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return ultimos_.size();
}

bool TCubetas::Admitir(const std::string& clave_pedida, TInstante ahora) {
  std::lock_guard<std::mutex> l(cerrojo_);
  std::string clave = clave_pedida;
  if (!cubetas_.count(clave) && cubetas_.size() >= max_) {
    // Full buckets have nothing to remember.
    for (auto it = cubetas_.begin(); it != cubetas_.end();) {
      const double segundos = duration<double>(ahora - it->second.ultima).count();
      it = segundos * ritmo_ + it->second.fichas >= rafaga_ ? cubetas_.erase(it) : std::next(it);
    }
    if (cubetas_.size() >= max_) clave = "";
  }
  auto [it, nueva] = cubetas_.try_emplace(clave);
  TCubeta& c = it->second;
  if (nueva) {
    c.fichas = rafaga_;
  } else if (ahora > c.ultima) {
    c.fichas = std::min(rafaga_, c.fichas + duration<double>(ahora - c.ultima).count() * ritmo_);
  }
  c.ultima = ahora;
  if (c.fichas < 1) return false;
  c.fichas -= 1;
  return true;
}

namespace {
bool EsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    const in6_addr& d = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&d) || (EsMapeadaV4(d) && d.s6_addr[12] == 127);
  }
  return false;
}
}  // namespace

TServidorUDP::TServidorUDP(TManejador manejador, TEjecutor ejecutor,
                           std::unique_ptr<TFiltroMonitores> filtro, TFLog* flog, TReloj& reloj,
                           TOpcionesServidorUDP opciones)
    : manejador_(std::move(manejador)),
      ejecutor_(std::move(ejecutor)),
      filtro_(std::move(filtro)),
      flog_(flog),
      reloj_(reloj),
      opciones_(opciones),
      verificador_(opciones.clave ? std::make_unique<TVerificadorOrdenes>(*opciones.clave, opciones.ventana)
                                  : nullptr),
      firmante_(opciones.clave ? std::make_unique<TFirmante>(*opciones.clave, TSentidoFirma::aviso) : nullptr),
      por_remitente_(opciones.por_remitente, opciones.rafaga_remitente),
      sondas_remitente_(opciones.sondas_remitente, 2 * opciones.sondas_remitente),
      sondas_anonimas_(opciones.sondas_anonimas, opciones.rafaga_sondas, 1),
      respuestas_rechazo_(1, 1) {
  // The nonces seen die with the process: whatever was signed before this
  // server existed could be a capture of the last run.
  if (verificador_) {
    if (!opciones_.fichero_hora.empty()) {
      std::ifstream f(opciones_.fichero_hora);
      std::string t;
      if (std::getline(f, t) && !t.empty() && t.size() <= 12 && t.find_first_not_of("0123456789") == std::string::npos)
        hora_guardada_ = std::stoll(t);
    }
    const int64_t ahora = duration_cast<seconds>(reloj_.Ahora().time_since_epoch()).count();
    // Within the start's own second only what the last run cannot have taken.
    verificador_->FijarArranque(std::max(ahora - 1, hora_guardada_));
  }
  despertador_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const auto error = [&](const char* familia, const char* paso, int e) {
    if (flog_)
      flog_->AddSeguro("Error en TServidorUDP: no se puede escuchar en UDP " + std::to_string(opciones.puerto) +
                       " (" + familia + ", " + paso + "): " + std::strerror(e));
  };
  const auto abrir = [&](int familia) {
    const char* nombre = familia == AF_INET ? "IPv4" : "IPv6";
    const int s = ::socket(familia, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      // A kernel without IPv6 is a normal system, not an error.
      if (!(familia == AF_INET6 && errno == EAFNOSUPPORT)) error(nombre, "socket", errno);
      return;
    }
    int r;
    if (familia == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(opciones.puerto);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      r = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      // One listener per family: the IPv6 socket must not also take IPv4,
      // or it would steal the port from the IPv4 listener.
      const int si = 1;
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &si, sizeof si);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(opciones.puerto);
      a.sin6_addr = in6addr_any;
      r = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) {
      // IPv6 present but without any address (disabled by sysctl) is not an error either.
      if (!(familia == AF_INET6 && errno == EADDRNOTAVAIL)) error(nombre, "bind", errno);
      ::close(s);
      return;
    }
    // Room for a burst while the main thread is busy with a slow command.
    const int buffer = 1 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockets_.push_back(s);
  };
  abrir(AF_INET);
  if (opciones.ipv6) abrir(AF_INET6);
  for (int s : sockets_) hilos_.emplace_back([this, s] { Escuchar(s); });
}

TServidorUDP::~TServidorUDP() {
  parar_ = true;
  if (despertador_ >= 0) {
    const uint64_t uno = 1;
    [[maybe_unused]] const ssize_t n = ::write(despertador_, &uno, sizeof uno);
  }
  for (auto& h : hilos_) h.join();
  for (int s : sockets_) ::close(s);
  if (despertador_ >= 0) ::close(despertador_);
}

void TServidorUDP::Avisar(const std::string& remitente, const std::string& motivo) {
  if (!flog_) return;
  try {
    switch (limitador_.Decidir(remitente + " " + motivo, reloj_.Ahora())) {
      case TLimitadorAvisos::TDecision::Avisar:
        flog_->Add("Datagrama de " + remitente + " descartado: " + motivo);
        break;
      case TLimitadorAvisos::TDecision::AvisarSaturado:
        flog_->Add("Datagramas descartados de demasiados remitentes: se callan los avisos durante un minuto");
        break;
      case TLimitadorAvisos::TDecision::Callar:
        break;
    }
  } catch (const std::exception&) {
    // The notice is dropped (no memory for the limiter, a log that cannot be
    // written), never the listener.
  }
}

void TServidorUDP::Rechazar(int s, const sockaddr_storage& a, socklen_t la, const std::string& ip,
                            const char* palabra, const std::string& motivo, const std::string& recibido,
                            bool firmar) {
  ++rechazados_clave_;
  Avisar(ip, motivo);
  // The reason and nothing else; signed for a monitor that signs (it trusts
  // nothing else), bare for one without a key.
  std::string r = std::string(kCodRechazo) + "|clave|" + palabra;
  if (firmar && firmante_) r = firmante_->Firmar(r, duration_cast<seconds>(reloj_.Ahora().time_since_epoch()).count());
  // Forged senders must not turn the service into an amplifier: a small
  // datagram gets no answer larger than twice its own size, and all the
  // refusals together go out at one a second.
  if (r.size() > 2 * recibido.size()) return;
  if (!respuestas_rechazo_.Admitir("", reloj_.Ahora())) return;
  ++rechazos_enviados_;
  // Sent from the listening socket to the very address and port of the command.
  [[maybe_unused]] const ssize_t n =
      ::sendto(s, r.data(), r.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), la);
}

bool TServidorUDP::Admitir(int s, const sockaddr_storage& a, socklen_t la, const std::string& ip,
                           uint16_t puerto, std::string& texto) {
  const TInstante ahora = reloj_.Ahora();
  if (texto == "ACK?") {
    // Probes have buckets of their own, so that a flood of other datagrams
    // from the same host does not silence the monitor's probe.
    if (!sondas_remitente_.Admitir(ip, ahora)) {
      ++descartados_ritmo_;
      Avisar(ip, "demasiadas sondas por segundo");
      return false;
    }
    bool conocido = !verificador_ && EsLoopback(a);
    if (!conocido) {
      std::lock_guard<std::mutex> l(cerrojo_autenticados_);
      auto it = autenticados_.find(ip);
      conocido = it != autenticados_.end() && ahora - it->second < minutes(10) && ahora >= it->second;
    }
    // Probes from forged senders without end share one rate; monitors
    // that have authenticated lately are outside it.
    if (!conocido && !sondas_anonimas_.Admitir("", ahora)) {
      ++descartados_ritmo_;
      Avisar(ip, "demasiadas sondas de remitentes sin clave");
      return false;
    }
    return true;
  }
  if (!por_remitente_.Admitir(ip, ahora)) {
    ++descartados_ritmo_;
    Avisar(ip, "demasiados datagramas por segundo");
    return false;
  }
  if (!verificador_) {
    if (EsLoopback(a)) {
      if (opciones_.registro) opciones_.registro->Anotar(ip, puerto, ahora);
      return true;
    }
    Rechazar(s, a, la, ip, "sin_clave_en_servicio",
             "orden no local y el servicio no tiene clave ([red] clave en despliegue.ini)", texto, false);
    return false;
  }
  const bool con_pie = texto.find("=#A1.") != std::string::npos;
  std::string orden;
  const int64_t segundos = duration_cast<seconds>(ahora.time_since_epoch()).count();
  int64_t sello = 0;
  const TVeredictoOrden v = verificador_->Verificar(texto, segundos, orden, &sello);
  switch (v) {
    case TVeredictoOrden::valida: {
      texto = orden;
      GuardarHora(sello);
      std::lock_guard<std::mutex> l(cerrojo_autenticados_);
      if (autenticados_.size() >= 1024 && !autenticados_.count(ip)) autenticados_.clear();
      autenticados_[ip] = ahora;
      if (opciones_.registro) opciones_.registro->Anotar(ip, puerto, ahora);
      return true;
    }
    case TVeredictoOrden::sin_firma:
      Rechazar(s, a, la, ip, TextoVeredicto(v), "orden sin clave", texto, con_pie);
      return false;
    case TVeredictoOrden::incorrecta:
      Rechazar(s, a, la, ip, TextoVeredicto(v), "clave incorrecta", texto, con_pie);
      return false;
    case TVeredictoOrden::caducada:
      Rechazar(s, a, la, ip, TextoVeredicto(v), "orden caducada (relojes desajustados o datagrama antiguo)", texto, con_pie);
      return false;
    case TVeredictoOrden::anterior:
      Rechazar(s, a, la, ip, TextoVeredicto(v), "orden firmada antes del arranque del servicio", texto, con_pie);
      return false;
    case TVeredictoOrden::repetida:
      Rechazar(s, a, la, ip, TextoVeredicto(v), "orden repetida", texto, con_pie);
      return false;
  }
  return false;
}

void TServidorUDP::GuardarHora(int64_t sello) {
  if (opciones_.fichero_hora.empty()) return;
  std::lock_guard<std::mutex> l(cerrojo_hora_);
  if (sello <= hora_guardada_) return;
  hora_guardada_ = sello;
  // Whole or not at all: written beside, then renamed over.
  const std::string nuevo = opciones_.fichero_hora + ".nuevo";
  {
    std::ofstream f(nuevo, std::ios::trunc);
    f << sello << "\n";
    if (!f) return;
  }
  std::error_code e;
  std::filesystem::rename(nuevo, opciones_.fichero_hora, e);
}

void TServidorUDP::Escuchar(int s) {
  // One byte more than the largest datagram handled is not needed: MSG_TRUNC
  // makes recvfrom report the datagram's real length.
  std::vector<char> buffer(kTamMaxDatagrama);
  while (!parar_) {
    pollfd p[2] = {{s, POLLIN, 0}, {despertador_, POLLIN, 0}};
    const int r = ::poll(p, despertador_ >= 0 ? 2 : 1, despertador_ >= 0 ? -1 : 200);
    if (r < 0 && errno != EINTR) {
      // Nothing sensible to wait on any more; avoid a hot loop.
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    if (parar_) break;
    if (r <= 0 || !(p[0].revents & (POLLIN | POLLERR))) continue;
    sockaddr_storage a{};
    socklen_t la = sizeof a;
    const ssize_t n = ::recvfrom(s, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&a), &la);
    if (n < 0) continue;  // EAGAIN, or an ICMP error queued on the socket
    if (!filtro_ || !filtro_->Permitido(a)) {
      ++descartados_remitente_;
      Avisar(TextoDireccion(a), "remitente fuera de las redes de monitores");
      continue;
    }
    if (static_cast<size_t>(n) > buffer.size()) {
      ++descartados_largo_;
      Avisar(TextoDireccion(a), "más de " + std::to_string(kTamMaxDatagrama) + " bytes");
      continue;
    }
    if (n == 0) continue;  // an empty datagram is no command
    const std::string ip = TextoDireccion(a);
    const uint16_t puerto = PuertoDireccion(a);
    if (puerto == kPuertoServicio) {
      // Only a service sends from this port, and only refusals: no monitor
      // is there to read an answer, and answering would start an exchange
      // of refusals between two services that never ends.
      ++descartados_puerto_;
      Avisar(ip, "enviado desde el puerto " + std::to_string(kPuertoServicio) + " (el de un servicio)");
      continue;
    }
    std::string datos(buffer.data(), static_cast<size_t>(n));
    if (!Admitir(s, a, la, ip, puerto, datos)) continue;
    const auto manejar = [&] {
      try {
        manejador_(ip, puerto, datos);
      } catch (const std::exception& e) {
        // The datagram is dropped; the server goes on listening.
        if (flog_) flog_->AddSeguro("Error al tratar el datagrama de " + ip + ": " + e.what());
      }
    };
    ++entregados_;
    try {
      if (ejecutor_) {
        ejecutor_(manejar);
      } else {
        std::lock_guard<std::mutex> l(cerrojo_entrega_);
        manejar();
      }
    } catch (const std::exception& e) {
      // Handing over can only run out of memory: the datagram is dropped.
      if (flog_) flog_->AddSeguro("Error al tratar el datagrama de " + ip + ": " + e.what());
    }
  }
}

std::unique_ptr<TServidorDatagramas> CrearServidorUDP(TOrbServNimbo& servicio,
                                                      TServidorUDP::TEjecutor ejecutor) {
  std::vector<std::string> invalidas;
  TContexto& ctx = servicio.ctx();
  auto filtro = std::make_unique<TFiltroMonitores>(ctx.despliegue.Obtener("red", "monitores", ""),
                                                   ctx.reloj, RedesLocales, &invalidas);
  for (const std::string& i : invalidas)
    ctx.flog.AddSeguro("despliegue.ini: [red] monitores: \"" + i + "\" no es una red; se ignora");
  TOpcionesServidorUDP opciones;
  const std::string clave = ctx.despliegue.Obtener("red", "clave", "", true);
  opciones.clave = LeerClaveOrdenes(clave);
  opciones.registro = &servicio.registro_monitores();
  opciones.fichero_hora = ctx.carpeta + "ordenes.hora";
  if (!opciones.clave)
    ctx.flog.AddSeguro(clave.empty()
                           ? "despliegue.ini: sin [red] clave; solo se atienden órdenes de este equipo"
                           : "despliegue.ini: [red] clave no son 64 cifras hexadecimales; solo se atienden "
                             "órdenes de este equipo");
  TOrbServNimbo* s = &servicio;
  return std::make_unique<TServidorUDP>(
      [s](const std::string& ip, uint16_t puerto, const std::string& datos) {
        s->UDPUDPRead(ip, puerto, datos);
      },
      std::move(ejecutor), std::move(filtro), &ctx.flog, ctx.reloj, opciones);
}
